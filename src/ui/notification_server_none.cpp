#include "ui/notification_server.h"

namespace zd {

// No session bus here: every notification goes to the tray.
NotificationServer::NotificationServer(QObject* parent) : QObject(parent) {}

bool NotificationServer::show(const QString&, const QString&, const QStringList&, const QString&,
                              std::function<void(bool)>) {
  return false;
}

void NotificationServer::on_action(uint, const QString&) {}
void NotificationServer::on_closed(uint, uint) {}

}  // namespace zd

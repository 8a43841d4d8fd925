#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "common/constants.h"
#include "ui/notification_server.h"
#include "ui/qt_text.h"

namespace zd {

namespace {
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
// A missing server fails at once (the bus knows no such name), so the tray's fallback is not held up by this.
// A slow server that only answers after its notification is on screen must not get a second one from the
// tray, nor lose its buttons; the call is asynchronous, so waiting D-Bus's usual time costs the window nothing.
constexpr int NOTIFY_TIMEOUT_MS = 25000;
}  // namespace

NotificationServer::NotificationServer(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  connected_ = true;
  // The server sends these to every client; on_action and on_closed keep to our own ids.
  bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this, SLOT(on_action(uint, QString)));
  bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this, SLOT(on_closed(uint, uint)));
}

bool NotificationServer::show(const QString& title, const QString& text, const QStringList& actions,
                              const QString& context, std::function<void(bool)> done) {
  if (!connected_) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(ZD_APP_ID));
  call << qs(APP_NAME) << uint(0) << QStringLiteral(ZD_APP_ID) << title << text << actions << hints << int(-1);
  // Asynchronous: a slow server must not hold up the window.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, NOTIFY_TIMEOUT_MS), this);
  ++answers_out_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, context, has_actions = !actions.isEmpty(), done = std::move(done)] {
            watcher->deleteLater();
            --answers_out_;
            const QDBusPendingReply<uint> reply = *watcher;
            if (reply.isError()) {
              done(false);
            } else {
              const uint id = reply.value();
              if (has_actions && !early_closes_.count(id)) contexts_[id] = context;
              done(true);
              if (const auto early = early_actions_.find(id); early != early_actions_.end() && has_actions)
                emit action_invoked(early->second, context);
              early_actions_.erase(id);
              early_closes_.erase(id);
            }
            // With no answer out, whatever came early belonged to another program.
            if (answers_out_ == 0) {
              early_actions_.clear();
              early_closes_.clear();
            }
          });
  return true;
}

void NotificationServer::on_action(uint id, const QString& key) {
  const auto found = contexts_.find(id);
  if (found == contexts_.end()) {
    if (answers_out_ > 0) early_actions_.emplace(id, key);
    return;
  }
  // The server closes the notification after a button; the context stays until it says so.
  emit action_invoked(key, found->second);
}

void NotificationServer::on_closed(uint id, uint) {
  if (contexts_.erase(id) == 0 && answers_out_ > 0) early_closes_.insert(id);
}

}  // namespace zd

#pragma once
// The session's notification server (org.freedesktop.Notifications on D-Bus), which can offer buttons in a
// notification. Windows and sessions without one get nothing from here; the tray's own message stands in.
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <set>

namespace zd {

class NotificationServer : public QObject {
  Q_OBJECT
 public:
  explicit NotificationServer(QObject* parent);

  // Hands a notification to the server; `actions` alternates keys and labels, and a pressed one comes back as
  // action_invoked with `context`. `done` learns later, on the UI thread, whether a server took it (when not,
  // the caller shows it another way). False at once when this session has no bus, and nothing was sent.
  bool show(const QString& title, const QString& text, const QStringList& actions, const QString& context,
            std::function<void(bool taken)> done);

 signals:
  void action_invoked(const QString& key, const QString& context);

 private slots:
  void on_action(uint id, const QString& key);
  void on_closed(uint id, uint reason);

 private:
  bool connected_ = false;
  std::map<uint, QString> contexts_;  // our notifications that have buttons and are still open on the server
  // A server's signals can overtake its answer to Notify: a button pressed (or closed) before we know the id
  // waits here until the answers still out tell whether it was ours.
  int answers_out_ = 0;
  std::map<uint, QString> early_actions_;
  std::set<uint> early_closes_;
};

}  // namespace zd

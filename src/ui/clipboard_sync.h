#pragma once
// Clipboard sync with the paired devices: the poll that notices a new copy, the automatic and the manual send,
// and texts that other devices send. No widgets of its own.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/records.h"

namespace zd {

struct AppContext;
class SwitchVar;

class ClipboardSync : public QObject {
  Q_OBJECT
 public:
  using TargetQuery = std::function<std::optional<SeenDevice>()>;
  // `target` is the device a manual send goes to.
  ClipboardSync(AppContext& context, TargetQuery target, QObject* parent);

  // The menu's switch "Zwischenablage automatisch synchronisieren", as stored at start.
  SwitchVar* auto_switch() const { return auto_; }
  // Keeps the switch's new value (the check item has set it already).
  void change_auto();
  void toggle_from_tray();

  // Polls every 700 ms from now until the program quits.
  void poll();
  void send_manual();
  void apply_remote(const std::string& peer_name, const std::string& text);

  const QString& status_text() const { return status_text_; }
  // Completed polls; lets tests wait for one to pass.
  std::uint64_t poll_runs() const { return poll_runs_; }

 signals:
  void auto_changed();

 private:
  std::optional<QString> read_text() const;
  void take_back_own_text();

  AppContext& context_;
  TargetQuery target_;
  SwitchVar* auto_;
  bool initialized_ = false;
  bool reports_changes_ = false;   // the platform tells of every change (see the constructor)
  bool changed_ = true;            // a change was reported since the last read (the first poll always reads)
  bool own_text_pending_ = false;  // a received text was set; the clipboard's form of it is read on the next turn
  QString last_text_;
  QString status_text_ = QStringLiteral("Zwischenablage noch nicht synchronisiert.");
  std::uint64_t poll_runs_ = 0;
};

}  // namespace zd

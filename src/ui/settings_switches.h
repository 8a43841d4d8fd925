#pragma once
// The two switches of the settings menu that are not the clipboard's: receiving on or off, and the start at
// login with its one-time question.
#include <QObject>
#include <QString>

namespace zd {

struct AppContext;
class SwitchVar;

class ServiceSwitch : public QObject {
  Q_OBJECT
 public:
  ServiceSwitch(AppContext& context, QObject* parent);
  SwitchVar* value() const { return value_; }
  // "aktiv" or "pausiert"
  const QString& status_text() const { return status_text_; }

  // The tray's item: the other state than the stored one.
  void toggle();
  // The menu's check item has set the switch; the service follows it.
  void apply_menu_choice();
  // The switch shows the stored state again.
  void update_state();

 signals:
  void changed();

 private:
  void apply(bool enabled);
  AppContext& context_;
  SwitchVar* value_;
  QString status_text_;
};

class AutostartSwitch : public QObject {
  Q_OBJECT
 public:
  // The system's entry and the stored switch agree before the menu shows it (saves; throws when it cannot).
  AutostartSwitch(AppContext& context, QObject* parent);
  SwitchVar* value() const { return value_; }
  // The menu's check item has set the switch; the system's entry follows it.
  void change();
  // Asks once per program generation whether to start at login (armed on Windows only; no platform code of
  // its own, so it builds and is exercised everywhere).
  void maybe_prompt();

 private:
  void store_state(bool actual);  // check item and stored setting; saves (throws)
  AppContext& context_;
  SwitchVar* value_ = nullptr;
};

}  // namespace zd

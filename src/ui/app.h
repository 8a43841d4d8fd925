#pragma once
// The main window as the composition root: it makes the features in order, pumps the service's events to the
// feature that owns each kind, and owns closing, hiding to the tray and quitting. Each feature lives in a
// class of its own (send_panel.h, transfer_run.h, target_panel.h, pairing_dialog.h, pairing_card.h,
// received_panel.h, clipboard_sync.h, tray_controller.h, settings_switches.h, activity_log.h).
#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "ui/app_context.h"
#include "ui/worker.h"

namespace zd {

class AutostartSwitch;
class Clock;
class ClipboardSync;
class ConfigStore;
class FileDialogs;
class OwnCode;
class PairingCard;
class PairingDialog;
class ReceivedPanel;
class Runtime;
class SendPanel;
class ServiceSwitch;
class TargetPanel;
class TransferRun;
class TrayController;
class WindowMemory;

// What the running QApplication needs before the window: names (window class, desktop entry), the window icon
// and the toolkit's own German texts.
void prepare_application();
// Loads the toolkit's German translations (file chooser, context menus, standard buttons); false when the
// translation files are missing.
bool load_toolkit_translations();

// What the window runs on.
struct AppServices {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Runtime> runtime;  // made on `events`, `store` and `clock`; not yet started
  // The window's door to the service; when empty, the App makes it on `runtime`. A fake needs no runtime.
  std::shared_ptr<ServiceLink> link;
  // The real ones. The channel comes first: the service posts its first pair code while it is made.
  static AppServices create();
};

class App;
// Builds the App inside a running QApplication. When the settings cannot be created or written, shows a
// critical box titled Zephyrdrop with the reason and returns nothing (the caller ends with exit code 1).
std::unique_ptr<App> create_app_or_report();

class App : public QMainWindow {
  Q_OBJECT
 public:
  // A pump run handles at most this many events, then lets the window draw and answer before the next.
  static constexpr int PUMP_BATCH = 200;

  App();
  // Starts `services.runtime` once the window stands and stops it when the window goes.
  explicit App(AppServices services);
  ~App() override;

  const AppServices& services() const { return services_; }
  ActivityLog& log() const { return *log_; }
  MessageBoxes& boxes() const { return *boxes_; }
  FileDialogs& files() const { return *files_; }
  TextVar& status() const { return *context_.status; }
  SendPanel& send_panel() const;
  TransferRun& transfer() const { return *transfer_; }
  TargetPanel& target() const { return *target_; }
  OwnCode& own_code() const { return *own_code_; }
  PairingDialog& pairing() const { return *pairing_; }
  ReceivedPanel& received() const { return *received_; }
  ClipboardSync& clipboard() const { return *clipboard_; }
  BackgroundWorker& worker() const { return *worker_; }
  TrayController& tray() const { return *tray_; }
  ServiceSwitch& service_switch() const { return *service_switch_; }
  AutostartSwitch& autostart() const { return *autostart_; }

  void show_window();
  void hide_to_tray();
  // Hides the window at a --background start: no tray notice (the first later close gives it).
  void hide_at_background_start();
  // Stops the service and destroys the window, which ends the main loop; an open box closes first.
  void quit_completely();

 signals:
  // A tray notification was handed to the tray icon.
  void tray_notification_shown(const QString& text, const QString& title);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void build();
  void build_menu();
  void update_mode_view();
  void drain_events();
  bool pump_one(const Event& event);  // false when the pump must end
  void on_ping_received(const ev::PingReceived& event);
  // A notification for a file another device sent, with buttons to open it or its folder.
  void on_file_received(const ReceivedItem& item);
  // Minimises instead of hiding where the desktop has no tray area; true when it did.
  bool minimise_without_tray();

  AppServices services_;
  // Made before and gone after every feature that hands it work; stopped and waited for when the window goes.
  std::unique_ptr<BackgroundWorker> worker_;
  std::unique_ptr<MessageBoxes> boxes_;
  std::unique_ptr<FileDialogs> files_;
  AppContext context_;
  bool draining_ = false;  // a pump run is under way
  bool tray_hint_shown_ = false;
  bool no_tray_notice_logged_ = false;

  ActivityLog* log_ = nullptr;
  QPointer<SendPanel> send_;  // cleared when the card goes, so that no late event reaches it
  TransferRun* transfer_ = nullptr;
  TargetPanel* target_ = nullptr;
  OwnCode* own_code_ = nullptr;
  PairingCard* pairing_card_ = nullptr;
  PairingDialog* pairing_ = nullptr;
  ReceivedPanel* received_ = nullptr;
  ClipboardSync* clipboard_ = nullptr;
  TrayController* tray_ = nullptr;
  ServiceSwitch* service_switch_ = nullptr;
  AutostartSwitch* autostart_ = nullptr;
  WindowMemory* memory_ = nullptr;

  QWidget* mode_host_ = nullptr;
  QWidget* workspace_ = nullptr;
};

}  // namespace zd

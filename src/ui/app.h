#pragma once
// The application object: the main window, its event pump, the activity log and the tray icon.
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event_channel.h"
#include "common/records.h"
#include "desktop/command_line.h"
#include "ui/bound_value.h"
#include "ui/gui_entry.h"
#include "ui/notification_gate.h"

class QAction;
class QComboBox;
class QDialog;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QFrame;
class QImage;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace zd {

class ConfigStore;
class Runtime;
class SegmentedProgressBar;
class Table;

// What the running QApplication needs before the window: names (window class, desktop entry), the window icon
// and the toolkit's own German texts.
void prepare_application();
// Loads the toolkit's German translations (file chooser, context menus, standard buttons); false when the
// translation files are missing.
bool load_toolkit_translations();

class App;
// Builds the App inside a running QApplication. When the settings cannot be created or written, shows a
// critical box titled Zephyrdrop with the reason and returns nothing (the caller ends with exit code 1).
std::unique_ptr<App> create_app_or_report();

// The tray icon's 64 x 64 picture.
QImage tray_icon_image();

// One entry of the send list.
struct QueueItem {
  std::string item_id;
  std::filesystem::path path;
  std::int64_t size = 0;
  std::string status = "pending";
  std::string error;
};
// The text of the file table's "Status" column.
QString status_text(const std::string& status);

class App : public QMainWindow {
  Q_OBJECT
 public:
  App();
  ~App() override;

  // --- window layout, styles, menus and mode view
  void _configure_style();
  void _build();
  void _update_mode_view();
  void _build_menu();
  void _set_service_from_menu();
  // --- pairing dialog
  void _refresh_pair_dialog_devices();
  std::optional<SeenDevice> _selected_pair_candidate();
  void _open_pair_dialog();
  // Forgets and destroys the pairing dialog; the texts of "IP direkt" and "Code" stay.
  void close_dialog();
  void _open_activity_window();
  // --- tray icon, window visibility and service switch
  void _create_tray();
  void show_window();
  void hide_to_tray();
  void quit_completely();
  void toggle_service();
  void _update_service_state();
  // --- autostart
  void _maybe_prompt_autostart();
  void _change_autostart();
  // --- clipboard
  void _change_clipboard_auto();
  void _toggle_clipboard_from_tray();
  // --- pairing, target device
  void _new_pair_code();
  void _refresh_devices();
  // The refresh without touching the periodic schedule (after unpairing, after a pairing).
  void _refresh_devices_on_demand();
  std::optional<SeenDevice> _selected_device();
  std::optional<SeenDevice> _selected_paired_device();
  void _apply_send_button_state();
  void _set_foreground_state(bool active);
  void _preflight_hint_tick();
  void _update_destination_labels();
  void _probe_manual_ip();
  void _pair_selected();
  void _unpair_selected();
  // --- send list and drag-and-drop
  void _accept_external_files(const std::vector<std::string>& raw_paths);
  struct AddCounts {
    int added = 0;
    int folders = 0;
    int duplicates = 0;
  };
  AddCounts _add_paths(const std::vector<std::string>& paths);
  void _add_files();
  void _show_drop_overlay(const QString& text);
  void _update_drop_overlay();
  void _set_drop_visual_active();
  void _clear_drop_visual();
  void _cancel_drop_leave_job();
  void _finish_drop_leave();
  Qt::DropAction _on_drop_enter(QDragEnterEvent* event);
  Qt::DropAction _on_drop_leave(QDragLeaveEvent* event);
  Qt::DropAction _on_drop(QDropEvent* event);
  void _remove_files();
  void _clear_files();
  void _refresh_queue();
  // Redraws the file table once after the current burst of events (the entries are already up to date).
  void _schedule_queue_refresh();
  // --- transfer run
  void _start_send();
  void _begin_transfer_after_preflight(const SeenDevice& device, const std::vector<std::string>& ids);
  // --- clipboard and ping
  std::optional<QString> _read_clipboard_text();
  void _poll_clipboard();
  static void _clipboard_auto_worker(std::shared_ptr<Runtime> runtime, std::vector<SeenDevice> devices,
                                     std::string text);
  void _send_clipboard_manual();
  void _apply_remote_clipboard(const std::string& peer_name, const std::string& text, bool manual);
  void _send_ping();
  // --- received files
  void _refresh_received();
  void _clear_received_history();
  std::optional<ReceivedItem> _selected_received_item();
  void _open_selected_received();
  void _open_receive_dir();
  // --- event pump and activity log
  // The log keeps the newest lines only, so a long run or a flood of pings cannot eat the memory.
  static constexpr int kMaxLogLines = 5000;
  // A pump run handles at most this many events, then lets the window draw and answer before the next.
  static constexpr int kPumpBatch = 200;
  void _drain_events();
  void _log(const QString& text);

  // Reactions of the pump to the kinds that belong to the window's features.
  void _on_pair_done(const ev::PairDone& event);
  void _on_pair_probe_done(const ev::PairProbeDone& event);
  void _on_preflight_hint(const ev::PreflightHint& event);
  void _on_preflight_failed(const ev::PreflightFailed& event);
  void _on_queue_status(const ev::QueueStatus& event);
  void _on_transfer_progress(const ev::TransferProgress& event);
  void _on_send_finished(const ev::SendFinished& event);
  void _on_incoming_start(const ev::IncomingStart& event);
  void _on_incoming_progress(const ev::IncomingProgress& event);
  void _on_ping_received(const ev::PingReceived& event);
  void _on_ping_sent(const ev::PingSent& event);
  void _on_received_file(const ev::ReceivedFile& event);
  void _on_pair_code(const ev::PairCode& event);
  void _on_pair_code_locked(const ev::PairCodeLocked& event);
  void _on_incoming_failed(const ev::IncomingFailed& event);

  // Every message box of the window: titled APP_NAME, window-modal (the main window waits, the tray does not),
  // over `parent` or the main window. Once quitting has begun no box opens, and the answer is NoButton.
  QMessageBox::StandardButton _show_box(QMessageBox::Icon icon, const QString& text, QWidget* parent = nullptr,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

  // Hides the window at a --background start: no tray notice (the first later close gives it).
  void _hide_at_background_start();
  // Minimises instead of hiding where the desktop has no tray area; true when it did.
  bool _minimise_without_tray();
  // Recomputes the tray menu's check marks (the toolkit's menu "rebuild").
  void _rebuild_tray_menu();
  // Shows a tray notification, at most one per title every few seconds (later ones are summed up into one
  // with a count); failures and a missing tray are ignored.
  void _notify(const QString& text, const QString& title);
  // Shows the held-back notifications that are due and waits for the next.
  void _flush_notifications();
  // A double click anywhere on the received table opens the selection (also with nothing selected).
  void _bind_received_double_click();

  // --- state (UI thread only)
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<ConfigStore> config_store;
  std::shared_ptr<Runtime> runtime;
  std::vector<QueueItem> items;
  std::vector<ReceivedItem> received_items;
  bool sending = false;
  bool _drop_active = false;
  QPointer<QTimer> _drop_leave_job;
  QString _drop_restore_text;
  QSystemTrayIcon* tray = nullptr;
  bool _quitting = false;
  bool _tray_hint_shown = false;
  bool _no_tray_notice_logged = false;
  bool _clipboard_initialized = false;
  QString _last_clipboard_text;
  std::vector<std::string> _deferred_external_paths;
  bool _foreground_active = true;
  bool _preflight_probe_running = false;
  bool _target_reachable = true;
  std::map<QString, std::string> _device_label_map;
  QPointer<QDialog> _pair_dialog;
  std::map<QString, std::string> _pair_dialog_map;
  QPointer<QComboBox> _pair_dialog_combo;
  QString service_status_text;  // "aktiv" or "pausiert"
  QString clipboard_status_text = QStringLiteral("Zwischenablage noch nicht synchronisiert.");
  std::uint64_t _clipboard_poll_runs = 0;  // completed clipboard polls; lets tests wait for one to pass
  bool _queue_refresh_scheduled = false;
  NotificationGate notification_gate;
  QTimer* notification_timer = nullptr;  // single shot, runs when the next held-back notification is due
  int manual_probe_port = HTTP_PORT;  // "Finden" asks this port; tests point it at a second device
  int _open_boxes = 0;                // modal boxes and dialogs running their own loop right now
  bool _quit_pending = false;         // quit_completely waits for them to return before the window goes
  int _incoming_active = 0;           // uploads from other devices under way
  QString _run_outcome_text;          // the final status text of the last run; the reachability hint leaves it standing
  QString _unreachable_text;          // the status text of the last negative reachability hint

  // --- bound values
  TextVar* _pair_dialog_var = nullptr;
  TextVar* device_var = nullptr;
  TextVar* code_var = nullptr;
  TextVar* manual_ip_var = nullptr;
  TextVar* own_code_var = nullptr;
  TextVar* own_code_note_var = nullptr;  // empty, or why the own code no longer pairs
  SwitchVar* autostart_var = nullptr;
  SwitchVar* clipboard_auto_var = nullptr;
  SwitchVar* service_enabled_var = nullptr;
  TextVar* current_var = nullptr;
  TextVar* queue_summary_var = nullptr;
  TextVar* pairing_gate_hint_var = nullptr;

  // --- widgets (each carries its field name as objectName)
  QWidget* content_frame = nullptr;
  QWidget* header = nullptr;
  QWidget* mode_host = nullptr;
  QPlainTextEdit* log_text = nullptr;
  QWidget* pairing_gate = nullptr;
  QFrame* gate_card = nullptr;
  QPushButton* gate_pair_button = nullptr;
  QLabel* pairing_hint_label = nullptr;
  QLabel* own_code_label = nullptr;
  QLabel* own_code_note_label = nullptr;
  QPushButton* new_code_button = nullptr;
  QWidget* workspace = nullptr;
  QFrame* device_card = nullptr;
  QComboBox* device_combo = nullptr;
  QLabel* connection_label = nullptr;
  QLabel* address_hint_label = nullptr;
  QPushButton* ping_button = nullptr;
  QPushButton* unpair_button = nullptr;
  QFrame* send_card = nullptr;
  QWidget* send_header = nullptr;
  QLabel* queue_summary_label = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* remove_button = nullptr;
  QPushButton* clear_button = nullptr;
  QWidget* file_area = nullptr;
  Table* file_table = nullptr;
  QLabel* drop_overlay = nullptr;
  SegmentedProgressBar* transfer_progress = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* send_button = nullptr;
  QFrame* receive_card = nullptr;
  QLabel* receive_folder_label = nullptr;
  QPushButton* received_clear_button = nullptr;
  QPushButton* received_open_button = nullptr;
  Table* received_table = nullptr;
  std::vector<QWidget*> drop_targets;  // in the order of registration

  // --- menus
  QAction* clipboard_auto_action = nullptr;
  QAction* service_enabled_action = nullptr;
  QAction* autostart_action = nullptr;
  QMenu* tray_menu = nullptr;
  QAction* tray_service_action = nullptr;
  QAction* tray_clipboard_action = nullptr;

 signals:
  // A tray notification was handed to the tray icon.
  void tray_notification_shown(const QString& text, const QString& title);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _register_drop_target(QWidget* widget);
  bool _reconcile_autostart(bool stored);
  void _store_autostart_state(bool actual);  // check item and stored setting; saves (throws)
  void _apply_service_switch(bool enabled);
  bool _pump_one(const Event& event);  // false when the pump must end
};

}  // namespace zd

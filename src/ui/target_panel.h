#pragma once
// The device card: the chooser of paired devices, the connection badge, the address hint, ping and unpairing,
// and the background check whether the target is reachable that drives the badge and the send button.
#include <QFrame>
#include <QString>
#include <optional>

#include "common/event_channel.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace zd {

struct AppContext;
class DeviceChooser;
class SendPanel;
class TransferRun;

class TargetPanel : public QFrame {
  Q_OBJECT
 public:
  TargetPanel(AppContext& context, QWidget* parent);
  // The send card whose button follows the target, and the run whose final text the hint leaves standing.
  void follow(SendPanel& send, const TransferRun& run);

  DeviceChooser& chooser() const { return *chooser_; }

  // The periodic refresh (every 800 ms while the program runs); a failing run never ends it.
  void refresh_devices();
  // The refresh without touching the periodic schedule (after unpairing, after a pairing).
  void refresh_devices_on_demand();
  std::optional<SeenDevice> selected_device() const;
  // The chosen paired device, or the only paired one.
  std::optional<SeenDevice> selected_paired_device() const;
  void update_destination_labels();

  // Checks run only while the window (not a dialog) has the focus.
  void set_foreground(bool active) { foreground_ = active; }
  bool foreground() const { return foreground_; }
  bool target_reachable() const { return reachable_; }
  // A reachability check is under way.
  bool check_running() const { return probe_running_; }
  // The reachability check, every 3.5 s; at most one in flight.
  void preflight_hint_tick();
  void on_preflight_hint(const ev::PreflightHint& event);

  void send_ping();
  void on_ping_sent(const ev::PingSent& event);
  void unpair_selected();

 signals:
  // The device list was read again; the pairing dialog and the window's mode follow it.
  void devices_refreshed();

 private:
  void update_send_button();
  void update_encryption_label(const std::optional<SeenDevice>& target);
  void forget_stale_pairings(std::vector<SeenDevice>& devices);

  AppContext& context_;
  SendPanel* send_ = nullptr;
  const TransferRun* run_ = nullptr;
  DeviceChooser* chooser_;
  bool foreground_ = true;
  bool probe_running_ = false;
  bool reachable_ = true;
  QString unreachable_text_;  // the status text of the last negative reachability hint

  QComboBox* combo_ = nullptr;
  QLabel* connection_label_ = nullptr;
  QLabel* address_hint_label_ = nullptr;
  QLabel* encryption_label_ = nullptr;  // a paired desktop: whether the pair is encrypted
  QPushButton* ping_button_ = nullptr;
  QPushButton* unpair_button_ = nullptr;
};

}  // namespace zd

#pragma once
// The pairing dialog: devices found on the network, the search by address, the other device's code, the
// pairing request and this device's own code. At most one is open; the texts of "IP direkt" and "Code" stay
// when it closes.
#include <QObject>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <optional>

#include "common/constants.h"
#include "common/event_channel.h"

class QDialog;
class QFrame;
class QGridLayout;

namespace zd {

struct AppContext;
class DeviceChooser;
class OwnCode;
class TextVar;

class PairingDialog : public QObject {
  Q_OBJECT
 public:
  using TargetQuery = std::function<std::optional<SeenDevice>()>;
  // `fallback` is the device paired with when the dialog lists none (the target card's choice).
  PairingDialog(AppContext& context, OwnCode& own_code, TargetQuery fallback, QObject* parent);

  void open();
  // Forgets and destroys the dialog.
  void close();
  QDialog* dialog() const { return dialog_; }
  DeviceChooser& chooser() const { return *chooser_; }
  TextVar* code() const { return code_; }
  TextVar* manual_ip() const { return manual_ip_; }
  // "Finden" asks this port; tests point it at a second device.
  void set_probe_port(int port) { probe_port_ = port; }

  void refresh_devices();
  std::optional<SeenDevice> selected_candidate() const;
  void probe_manual_ip();
  void pair_selected();
  void on_pair_done(const ev::PairDone& event);
  void on_pair_probe_done(const ev::PairProbeDone& event);

 signals:
  void paired();

 private:
  void add_pairing_rows(QFrame* frame, QGridLayout* grid);
  void add_own_code_rows(QFrame* frame, QGridLayout* grid);
  static void place_and_show(QDialog* dialog, QWidget* window);

  AppContext& context_;
  OwnCode& own_code_;
  TargetQuery fallback_;
  DeviceChooser* chooser_;
  TextVar* code_;
  TextVar* manual_ip_;
  int probe_port_ = HTTP_PORT;
  QPointer<QDialog> dialog_;
};

}  // namespace zd

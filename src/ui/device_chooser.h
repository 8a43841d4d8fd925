#pragma once
// A chooser of devices, shared by the target card and the pairing dialog: readable labels for the devices and a
// selection that follows the device, not its label. The rules work without a widget; a chooser widget can be
// attached to show them.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"

class QComboBox;

namespace zd {

class TextVar;

struct DeviceChoice {
  QString label;
  std::string device_id;
};

// The paired devices as "name · Platform · ip" ("IP unbekannt" without an address).
std::vector<DeviceChoice> target_choices(const std::vector<SeenDevice>& devices);
// The unpaired devices as "name · Platform · ip"; of several with the same name and platform, the one heard from
// last is marked "NEU". First the paired devices heard at a new address, as "name · Platform · gekoppelt, neue
// Adresse · new ip": pairing one of them again goes there.
std::vector<DeviceChoice> pair_choices(const std::vector<SeenDevice>& devices);

class DeviceChooser : public QObject {
  Q_OBJECT
 public:
  explicit DeviceChooser(QObject* parent = nullptr);

  // The chosen label (bound to the attached widget, if any).
  TextVar* value() const { return value_; }
  void attach(QComboBox* combo);

  // New entries; a label taken twice gets the end of its device id. The chosen device stays chosen when it is
  // still there, otherwise the first entry is.
  void set_choices(const std::vector<DeviceChoice>& choices);
  QStringList labels() const;
  std::optional<std::string> selected_id() const;
  // Chooses the first entry of the device; false when it is not listed.
  bool select(const std::string& device_id);
  // No choice; the entries stay.
  void clear_selection();
  // No entries and no choice.
  void reset();

 private:
  TextVar* value_;
  QPointer<QComboBox> combo_;
  std::vector<DeviceChoice> choices_;  // labels unique, in the order shown
};

}  // namespace zd

#include "ui/device_chooser.h"

#include <QComboBox>
#include <map>
#include <utility>

#include "common/constants.h"
#include "common/labels.h"
#include "ui/bound_value.h"
#include "ui/qt_text.h"

namespace zd {

namespace {

QString address_text(const SeenDevice& device) {
  return device.ip.empty() ? QStringLiteral("IP unbekannt") : qs(device.ip);
}

}  // namespace

std::vector<DeviceChoice> target_choices(const std::vector<SeenDevice>& devices) {
  const QString sep = qs(LABEL_SEPARATOR);
  std::vector<DeviceChoice> choices;
  for (const SeenDevice& device : devices) {
    if (!device.paired) continue;
    choices.push_back(
        {qs(device.name) + sep + qs(platform_label(device.platform)) + sep + address_text(device), device.device_id});
  }
  return choices;
}

std::vector<DeviceChoice> pair_choices(const std::vector<SeenDevice>& all) {
  std::vector<SeenDevice> devices = all;
  const QString sep = qs(LABEL_SEPARATOR);
  // A paired device heard at a new address is listed there: pairing it again with its code moves it.
  std::vector<DeviceChoice> moved;
  for (const SeenDevice& device : devices) {
    const SeenDevice::Sighting* sighting = device.moved_to();
    // One that forgot the pair is offered for a new one at its stored address.
    if (!sighting && device.paired && device.refused && !device.ip.empty()) {
      moved.push_back({qs(device.name) + sep + qs(platform_label(device.platform)) + sep +
                           QStringLiteral("dort nicht mehr gekoppelt") + sep + address_text(device),
                       device.device_id});
      continue;
    }
    if (!sighting) continue;
    QString address = qs(sighting->ip);
    if (sighting->port != HTTP_PORT) address += QStringLiteral(":%1").arg(sighting->port);
    moved.push_back({qs(device.name) + sep + qs(platform_label(device.platform)) + sep +
                         QStringLiteral("gekoppelt, neue Adresse") + sep + address,
                     device.device_id});
  }
  std::erase_if(devices, [](const SeenDevice& device) { return device.paired; });

  // A device that came back under a new id is the newest of its name and platform.
  std::map<std::pair<std::string, std::string>, std::size_t> newest;  // group -> index of its newest member
  std::map<std::pair<std::string, std::string>, int> group_size;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto key = std::make_pair(devices[i].name, devices[i].platform);
    ++group_size[key];
    const auto it = newest.find(key);
    if (it == newest.end()) {
      newest.emplace(key, i);
    } else {
      const double current = devices[it->second].last_seen.value_or(-1e300);
      if (devices[i].last_seen.value_or(-1e300) > current) it->second = i;
    }
  }

  std::vector<DeviceChoice> choices = std::move(moved);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const SeenDevice& device = devices[i];
    const auto key = std::make_pair(device.name, device.platform);
    QString label = qs(device.name) + sep + qs(platform_label(device.platform));
    if (group_size[key] >= 2 && newest[key] == i) label += sep + QStringLiteral("NEU");
    label += sep + address_text(device);
    choices.push_back({label, device.device_id});
  }
  return choices;
}

DeviceChooser::DeviceChooser(QObject* parent) : QObject(parent), value_(new TextVar({}, this)) {}

void DeviceChooser::attach(QComboBox* combo) {
  combo_ = combo;
  bind(combo, value_);
}

void DeviceChooser::set_choices(const std::vector<DeviceChoice>& choices) {
  // Must be read before choices_ is cleared, since selected_id finds the id through the old
  // labels. The id is what survives a refresh: the label changes when the device gets another
  // address.
  const std::optional<std::string> previous_id = selected_id();
  const QString sep = qs(LABEL_SEPARATOR);
  std::map<QString, std::string> taken;
  choices_.clear();
  for (const DeviceChoice& choice : choices) {
    QString label = choice.label;
    if (taken.count(label)) label += sep + qs(choice.device_id).right(6);
    taken.emplace(label, choice.device_id);
    choices_.push_back({label, choice.device_id});
  }
  // The zd:: prefix is needed: inside the class the plain name finds this member function, not the
  // free one that fills a combo box.
  if (combo_) zd::set_choices(combo_, value_, labels());

  // The first entry is the fallback when nothing was chosen or the chosen device is gone; an empty
  // list gives an empty label.
  QString selection = choices_.empty() ? QString() : choices_.front().label;
  if (previous_id) {
    for (const DeviceChoice& choice : choices_) {
      if (choice.device_id == *previous_id) {
        selection = choice.label;
        break;
      }
    }
  }
  value_->set(selection);
}

QStringList DeviceChooser::labels() const {
  QStringList labels;
  for (const DeviceChoice& choice : choices_) labels << choice.label;
  return labels;
}

std::optional<std::string> DeviceChooser::selected_id() const {
  for (const DeviceChoice& choice : choices_)
    if (choice.label == value_->get()) return choice.device_id;
  return std::nullopt;
}

bool DeviceChooser::select(const std::string& device_id) {
  for (const DeviceChoice& choice : choices_) {
    if (choice.device_id != device_id) continue;
    value_->set(choice.label);
    return true;
  }
  return false;
}

void DeviceChooser::clear_selection() { value_->set(QString()); }

void DeviceChooser::reset() {
  choices_.clear();
  value_->set(QString());
}

}  // namespace zd

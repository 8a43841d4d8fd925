// The target device: the chooser of paired devices, the connection badge, the send button's state, the
// background reachability hint and unpairing.
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "common/constants.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "ui/style.h"

namespace zd {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool has_sendable_entry(const std::vector<QueueItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const QueueItem& item) {
    return (item.status == "pending" || item.status == "failed") && file_exists(item.path);
  });
}

// "name · Platform · ip", with "IP unbekannt" for a device without an address.
QString chooser_label(const SeenDevice& device) {
  return qs(device.name) + qs(LABEL_SEPARATOR) + qs(platform_label(device.platform)) + qs(LABEL_SEPARATOR) +
         (device.ip.empty() ? QStringLiteral("IP unbekannt") : qs(device.ip));
}

std::optional<SeenDevice> find_device(const std::vector<SeenDevice>& devices, const std::string& device_id) {
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const SeenDevice& device) { return device.device_id == device_id; });
  if (it == devices.end()) return std::nullopt;
  return *it;
}

const QString kSettingsNotSaved = QStringLiteral("Die Einstellungen konnten nicht gespeichert werden:\n%1");

}  // namespace

void App::_refresh_devices() {
  if (_quitting) return;
  // Armed first, so that a failing run never ends the periodic refresh.
  QTimer::singleShot(800, this, &App::_refresh_devices);
  try {
    _refresh_devices_on_demand();
  } catch (const std::exception& error) {
    _log(QStringLiteral("Geräteliste konnte nicht aktualisiert werden: %1")
             .arg(QString::fromStdString(failure_text(error))));
  }
}

void App::_refresh_devices_on_demand() {
  // 1.
  std::vector<SeenDevice> devices = runtime->registry().visible_devices();

  // 2. A paired device that came back under a new id leaves its old, silent entry behind; when exactly one
  // member of such a group is alive, the others are that device's past and are forgotten.
  const double now = runtime->clock->monotonic();
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const SeenDevice*>> groups;
  for (const SeenDevice& device : devices)
    if (device.paired && !device.ip.empty()) groups[{device.name, device.platform, device.ip}].push_back(&device);
  std::vector<std::string> stale;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const auto online = std::count_if(members.begin(), members.end(),
                                      [now](const SeenDevice* device) { return device->online(now); });
    if (online != 1) continue;
    for (const SeenDevice* member : members)
      if (!member->online(now)) stale.push_back(member->device_id);
  }
  for (const std::string& device_id : stale) {
    try {
      config_store->remove_peer(device_id);
    } catch (const std::exception& error) {
      // The entry is gone for this run already; the file keeps it until the next successful save.
      _log(kSettingsNotSaved.arg(QString::fromStdString(failure_text(error))));
    }
    runtime->registry().drop_seen(device_id);
  }
  // 3.
  if (!stale.empty()) devices = runtime->registry().visible_devices();

  // 4.
  std::optional<std::string> previous_id;
  if (const auto it = _device_label_map.find(device_var->get()); it != _device_label_map.end())
    previous_id = it->second;

  // 5.
  std::map<QString, std::string> map;
  QStringList labels;
  for (const SeenDevice& device : devices) {
    if (!device.paired) continue;
    QString label = chooser_label(device);
    if (map.count(label)) label += qs(LABEL_SEPARATOR) + qs(device.device_id).right(6);
    map.emplace(label, device.device_id);
    labels << label;
  }
  _device_label_map = std::move(map);
  set_choices(device_combo, device_var, labels);

  // 6. The selection follows the device, not its text.
  QString selection = labels.isEmpty() ? QString() : labels.front();
  if (previous_id) {
    for (const QString& label : labels) {
      if (_device_label_map.at(label) == *previous_id) {
        selection = label;
        break;
      }
    }
  }
  device_var->set(selection);

  // 7.
  _update_destination_labels();
  _refresh_pair_dialog_devices();
  _update_mode_view();
}

std::optional<SeenDevice> App::_selected_device() {
  const auto it = _device_label_map.find(device_var->get());
  if (it == _device_label_map.end()) return std::nullopt;
  return find_device(runtime->registry().visible_devices(), it->second);
}

std::optional<SeenDevice> App::_selected_paired_device() {
  std::optional<SeenDevice> chosen = _selected_device();
  if (chosen && chosen->paired) return chosen;
  std::vector<SeenDevice> paired = runtime->registry().paired_devices();
  if (paired.size() == 1) return paired.front();
  return std::nullopt;
}

void App::_apply_send_button_state() {
  const bool has_target = _selected_paired_device().has_value();
  const bool enabled = !sending && has_sendable_entry(items) && has_target && _target_reachable;
  send_button->setEnabled(enabled);
  // The sheet is only replaced when the look changes; re-polishing every 800 ms would be wasted work.
  const QVariant look = send_button->property("zdEnabledLook");
  if (!look.isValid() || look.toBool() != enabled) {
    const QString background = enabled ? QStringLiteral("#1f6feb") : QStringLiteral("#95a5c6");
    const QString active = enabled ? QStringLiteral("#165ac4") : QStringLiteral("#95a5c6");
    apply_flat_look(send_button, {background, QStringLiteral("white"), active, QStringLiteral("white"),
                                  QStringLiteral("#eef4ff"), 22, 9});
    send_button->setProperty("zdEnabledLook", enabled);
  }
  unpair_button->setEnabled(has_target);
}

void App::_set_foreground_state(bool active) { _foreground_active = active; }

void App::_preflight_hint_tick() {
  // 1.
  if (_quitting) return;
  // 2.
  const std::optional<SeenDevice> target = _selected_paired_device();
  if (!_foreground_active || sending || !has_sendable_entry(items) || !target) {
    _target_reachable = true;
    _apply_send_button_state();
    QTimer::singleShot(3500, this, &App::_preflight_hint_tick);
    return;
  }
  // 3. At most one check in flight.
  if (_preflight_probe_running) {
    QTimer::singleShot(3500, this, &App::_preflight_hint_tick);
    return;
  }
  // 4.-5. The worker owns copies; it reaches the window only through the channel.
  _preflight_probe_running = true;
  std::thread([runtime = runtime, events = events, device = *target] {
    bool reachable = false;
    try {
      runtime->client().preflight(device);
      reachable = true;
    } catch (...) {
      // Any failure is the verdict "not reachable"; the reason is shown only by a real send.
    }
    events->post(ev::PreflightHint{reachable, device.device_id, device.name});
  }).detach();
  QTimer::singleShot(3500, this, &App::_preflight_hint_tick);
}

void App::_on_preflight_hint(const ev::PreflightHint& event) {
  _preflight_probe_running = false;
  const std::optional<SeenDevice> target = _selected_paired_device();
  if (!target || target->device_id != event.device_id) return;
  _target_reachable = event.reachable;
  // The final text of a run stays: it says what became of the files, and the badge tells the rest.
  const bool run_text_showing = !_run_outcome_text.isEmpty() && current_var->get() == _run_outcome_text;
  if (!event.reachable && !run_text_showing) {
    _unreachable_text = QStringLiteral("Zielgerät derzeit nicht erreichbar: %1").arg(qs(event.device_name));
    current_var->set(_unreachable_text);
  }
  _apply_send_button_state();
}

void App::_update_destination_labels() {
  const std::optional<SeenDevice> chosen = _selected_device();
  const QString name = (chosen && chosen->paired) ? qs(chosen->name) : QStringLiteral("Gerät");
  send_button->setText(QStringLiteral("An %1 senden").arg(name));
  ping_button->setText(QStringLiteral("🔔 Ping"));

  QString text, background, foreground;
  if (!chosen) {
    text = QStringLiteral("○ Kein Ziel");
    background = QStringLiteral("#f1f3f5");
    foreground = QStringLiteral("#6a737d");
  } else if (!chosen->paired) {
    text = QStringLiteral("○ Nicht gekoppelt");
    background = QStringLiteral("#fff4d6");
    foreground = QStringLiteral("#845c00");
  } else if (!_target_reachable || !chosen->online(runtime->clock->monotonic())) {
    text = QStringLiteral("● Nicht erreichbar");
    background = QStringLiteral("#fdebec");
    foreground = QStringLiteral("#a2282d");
  } else {
    text = QStringLiteral("● Verbunden");
    background = QStringLiteral("#e7f5ec");
    foreground = QStringLiteral("#1e6c39");
  }
  connection_label->setText(text);
  // The hint's text is stale once the badge shows the target connected again.
  if (text == QStringLiteral("● Verbunden") && !_unreachable_text.isEmpty() && current_var->get() == _unreachable_text)
    current_var->set(QString());
  if (connection_label->property("zdBadge").toString() != text) {
    set_label_colors(connection_label, foreground, background, 10, 5);
    connection_label->setProperty("zdBadge", text);
  }

  const std::optional<SeenDevice> target = _selected_paired_device();
  QString hint;
  if (target && target->unconfirmed) {
    QString address = qs(target->unconfirmed->ip);
    if (target->unconfirmed->port != HTTP_PORT) address += QStringLiteral(":%1").arg(target->unconfirmed->port);
    hint = QStringLiteral("Unter neuer, unbestätigter Adresse %1 gesehen · dorthin wird nichts gesendet").arg(address);
  }
  if (address_hint_label->text() != hint) address_hint_label->setText(hint);
  address_hint_label->setVisible(!hint.isEmpty());
  _apply_send_button_state();
}

void App::_unpair_selected() {
  const std::optional<SeenDevice> chosen = _selected_device();
  if (!chosen) return;
  const std::optional<Peer> stored = config_store->peer(chosen->device_id);
  if (!stored) return;
  std::optional<QString> save_failure;
  try {
    config_store->remove_peer(chosen->device_id);
  } catch (const std::exception& error) {
    // The token is gone for this run; the user learns that the file still holds the device.
    save_failure = QString::fromStdString(failure_text(error));
  }
  runtime->registry().drop_seen(chosen->device_id);
  device_var->set(QString());
  const QString text = QStringLiteral("Entkoppelt: %1").arg(qs(stored->name));
  _log(text);
  current_var->set(text);
  _refresh_devices_on_demand();
  if (save_failure) _show_box(QMessageBox::Critical, kSettingsNotSaved.arg(*save_failure));
}

}  // namespace zd

// The pairing dialog: devices found on the network, the search by address, the code of the other device, the
// pairing request and this device's own code.
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <thread>

#include "common/constants.h"
#include "common/labels.h"
#include "service/netaddr.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "ui/bound_value.h"
#include "ui/style.h"

namespace zd {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The dialog's close request (window manager, Escape) goes through the App, which forgets and destroys it.
class PairDialog : public QDialog {
 public:
  PairDialog(QWidget* parent, std::function<void()> on_close) : QDialog(parent), on_close_(std::move(on_close)) {}
  void reject() override { on_close_(); }

 private:
  std::function<void()> on_close_;
};

// A grid cell with outer space around its widget; `fill` stretches the widget over the cell's width.
QWidget* cell(QWidget* parent, QWidget* widget, int left, int top, int right, int bottom) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  layout->addWidget(widget);
  return box;
}

const QString kOwnCodeLocked =
    QStringLiteral("Code gesperrt (zu viele Fehlversuche) – „Neuer Code“ erzeugt einen neuen.");

int char_width(const QWidget* widget, int chars) { return widget->fontMetrics().averageCharWidth() * chars; }

QLabel* section_label(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setProperty("zdStyle", QStringLiteral("Section"));
  return label;
}

// Dotted decimal, strictly: four parts of one to three ASCII digits, no leading zero, each at most 255.
std::optional<std::uint32_t> strict_ipv4(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (const QString& part : parts) {
    if (part.isEmpty() || part.size() > 3) return std::nullopt;
    for (const QChar c : part)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    if (part.size() > 1 && part.front() == QLatin1Char('0')) return std::nullopt;
    const int value = part.toInt();
    if (value > 255) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(value);
  }
  return address;
}

}  // namespace

void App::_open_pair_dialog() {
  // 1. There is at most one dialog.
  if (_pair_dialog) {
    _pair_dialog->raise();
    _pair_dialog->activateWindow();
    return;
  }

  // 2.
  auto* dialog = new PairDialog(this, [this] { close_dialog(); });
  dialog->setObjectName(QStringLiteral("pair_dialog"));
  dialog->setWindowTitle(QStringLiteral("Gerät koppeln"));
  _pair_dialog = dialog;

  // 3. A frame with 16 px of padding and a grid of three columns; column 1 takes the extra width.
  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(0, 0, 0, 0);
  // Neither direction is resizable: the dialog keeps its natural size.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* frame = new QFrame(dialog);
  frame->setObjectName(QStringLiteral("pair_dialog_frame"));
  outer->addWidget(frame);
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  auto button = [frame](const QString& name, const QString& text, const QString& style = {}) {
    auto* b = new QPushButton(text, frame);
    b->setObjectName(name);
    b->setAutoDefault(false);
    set_button_style(b, style);
    return b;
  };
  // A row's caption, which screen readers announce for the field it is the buddy of.
  auto left_label = [frame](const QString& text, QWidget* buddy = nullptr) {
    auto* label = new QLabel(text, frame);
    if (buddy) label->setBuddy(buddy);
    return label;
  };

  // Row 0.
  grid->addWidget(section_label(frame, QStringLiteral("Gerät koppeln")), 0, 0, 1, 3, Qt::AlignLeft);

  // Row 1: the devices.
  auto* combo = new QComboBox(frame);
  combo->setObjectName(QStringLiteral("pair_dialog_combo"));
  combo->setAccessibleName(QStringLiteral("Verfügbare Geräte"));
  grid->addWidget(cell(frame, left_label(QStringLiteral("Verfügbare Geräte"), combo), 0, 12, 0, 0), 1, 0,
                  Qt::AlignLeft);
  combo->setEditable(false);
  combo->setMinimumContentsLength(48);
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  bind(combo, _pair_dialog_var);
  _pair_dialog_combo = combo;
  grid->addWidget(cell(frame, combo, 9, 12, 7, 0), 1, 1);
  QPushButton* refresh = button(QStringLiteral("pair_refresh_button"), QStringLiteral("Aktualisieren"));
  connect(refresh, &QPushButton::clicked, this, &App::_refresh_pair_dialog_devices);
  grid->addWidget(cell(frame, refresh, 0, 12, 0, 0), 1, 2, Qt::AlignHCenter);

  // Row 2: search by address.
  auto* ip_entry = new QLineEdit(frame);
  ip_entry->setObjectName(QStringLiteral("manual_ip_entry"));
  ip_entry->setAccessibleName(QStringLiteral("IP direkt"));
  ip_entry->setAccessibleDescription(QStringLiteral("Private IPv4-Adresse des anderen Geräts"));
  grid->addWidget(cell(frame, left_label(QStringLiteral("IP direkt"), ip_entry), 0, 9, 0, 0), 2, 0, Qt::AlignLeft);
  ip_entry->setMinimumWidth(char_width(ip_entry, 24));
  bind(ip_entry, manual_ip_var);
  grid->addWidget(cell(frame, ip_entry, 9, 9, 7, 0), 2, 1);
  QPushButton* find = button(QStringLiteral("pair_find_button"), QStringLiteral("Finden"));
  connect(find, &QPushButton::clicked, this, &App::_probe_manual_ip);
  connect(ip_entry, &QLineEdit::returnPressed, this, &App::_probe_manual_ip);
  grid->addWidget(cell(frame, find, 0, 9, 0, 0), 2, 2, Qt::AlignHCenter);

  // Row 3: the other device's code.
  auto* code_entry = new QLineEdit(frame);
  code_entry->setObjectName(QStringLiteral("code_entry"));
  code_entry->setAccessibleName(QStringLiteral("Code"));
  code_entry->setAccessibleDescription(QStringLiteral("Sechsstelliger Code, den das andere Gerät anzeigt"));
  grid->addWidget(cell(frame, left_label(QStringLiteral("Code"), code_entry), 0, 9, 0, 0), 3, 0, Qt::AlignLeft);
  code_entry->setFixedWidth(char_width(code_entry, 12) + 12);
  bind(code_entry, code_var);
  grid->addWidget(cell(frame, code_entry, 9, 9, 7, 0), 3, 1, Qt::AlignLeft);
  QPushButton* pair = button(QStringLiteral("pair_button"), QStringLiteral("Koppeln"), QStringLiteral("Primary"));
  connect(pair, &QPushButton::clicked, this, &App::_pair_selected);
  // Enter in the code field pairs, as the button does.
  connect(code_entry, &QLineEdit::returnPressed, this, &App::_pair_selected);
  grid->addWidget(cell(frame, pair, 0, 9, 0, 0), 3, 2, Qt::AlignHCenter);

  // Row 4.
  auto* separator = new QFrame(frame);
  separator->setObjectName(QStringLiteral("pair_dialog_separator"));
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  grid->addWidget(cell(frame, separator, 0, 14, 0, 14), 4, 0, 1, 3);

  // Rows 5-7: this device's own code.
  grid->addWidget(new QLabel(QStringLiteral("Eigener Kopplungscode"), frame), 5, 0, 1, 2, Qt::AlignLeft);
  auto* own_code_row = new QWidget(frame);
  auto* own_code_line = new QHBoxLayout(own_code_row);
  own_code_line->setContentsMargins(0, 4, 0, 0);
  own_code_line->setSpacing(10);
  QLabel* own_code = section_label(own_code_row, {});
  own_code->setObjectName(QStringLiteral("pair_own_code_label"));
  own_code->setAccessibleName(QStringLiteral("Eigener Kopplungscode"));
  bind(own_code, own_code_var);
  own_code_line->addWidget(own_code);
  own_code_line->addWidget(
      make_code_note_label(own_code_row, QStringLiteral("pair_own_code_note_label"), own_code_note_var));
  grid->addWidget(own_code_row, 6, 0, 1, 2, Qt::AlignLeft);
  QPushButton* new_code = button(QStringLiteral("pair_new_code_button"), QStringLiteral("Neuer Code"));
  connect(new_code, &QPushButton::clicked, this, &App::_new_pair_code);
  grid->addWidget(new_code, 6, 2, Qt::AlignRight);
  QPushButton* close = button(QStringLiteral("pair_close_button"), QStringLiteral("Schließen"));
  connect(close, &QPushButton::clicked, this, &App::close_dialog);
  grid->addWidget(cell(frame, close, 0, 16, 0, 0), 7, 2, Qt::AlignRight);

  // 4.
  _refresh_pair_dialog_devices();

  // 5. Natural size; only the position is chosen, relative to the main window's content.
  dialog->adjustSize();
  const QSize natural = dialog->sizeHint().expandedTo(dialog->size());
  const QPoint origin = mapToGlobal(QPoint(0, 0));
  const int x = origin.x() + std::max(30, (width() - natural.width()) / 2);
  const int y = origin.y() + std::max(30, (height() - natural.height()) / 3);
  dialog->move(x, y);

  // 6. The input grab holds the main window only: it ignores mouse and keyboard until the dialog is closed,
  // while the tray icon and its menu keep working.
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void App::close_dialog() {
  QPointer<QDialog> dialog = _pair_dialog;
  _pair_dialog = nullptr;
  _pair_dialog_combo = nullptr;
  _pair_dialog_map.clear();
  _pair_dialog_var->set(QString());
  if (dialog) {
    // Hiding releases the grab at once; the object goes when control is back in the event loop.
    dialog->hide();
    dialog->deleteLater();
  }
}

void App::_refresh_pair_dialog_devices() {
  // 1.
  if (!_pair_dialog || !_pair_dialog_combo) {
    _pair_dialog = nullptr;
    _pair_dialog_combo = nullptr;
    return;
  }

  // 2. Unpaired devices in the registry's order.
  std::vector<SeenDevice> devices = runtime->registry().visible_devices();
  std::erase_if(devices, [](const SeenDevice& device) { return device.paired; });

  // 3.-4. Of several devices with the same name and platform, the one heard from last is the new one.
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

  // 5.
  std::optional<std::string> previous_id;
  if (const auto it = _pair_dialog_map.find(_pair_dialog_var->get()); it != _pair_dialog_map.end())
    previous_id = it->second;

  // 6.
  const QString sep = qs(LABEL_SEPARATOR);
  std::map<QString, std::string> map;
  QStringList labels;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const SeenDevice& device = devices[i];
    const auto key = std::make_pair(device.name, device.platform);
    QString label = qs(device.name) + sep + qs(platform_label(device.platform));
    if (group_size[key] >= 2 && newest[key] == i) label += sep + QStringLiteral("NEU");
    label += sep + (device.ip.empty() ? QStringLiteral("IP unbekannt") : qs(device.ip));
    if (map.count(label)) label += sep + qs(device.device_id).right(6);
    map.emplace(label, device.device_id);
    labels << label;
  }

  // 7.
  _pair_dialog_map = std::move(map);
  set_choices(_pair_dialog_combo, _pair_dialog_var, labels);

  // 8. The selection stays with the device.
  QString selection = labels.isEmpty() ? QString() : labels.front();
  if (previous_id) {
    for (const QString& label : labels) {
      if (_pair_dialog_map.at(label) == *previous_id) {
        selection = label;
        break;
      }
    }
  }
  _pair_dialog_var->set(selection);
}

std::optional<SeenDevice> App::_selected_pair_candidate() {
  const auto it = _pair_dialog_map.find(_pair_dialog_var->get());
  if (it == _pair_dialog_map.end()) return std::nullopt;
  for (const SeenDevice& device : runtime->registry().visible_devices())
    if (device.device_id == it->second) return device;
  return std::nullopt;
}

void App::_new_pair_code() {
  own_code_var->set(QString::fromStdString(runtime->pair_codes().renew()));
  own_code_note_var->set(QString());
}

void App::_on_pair_code(const ev::PairCode& event) {
  own_code_var->set(QString::fromStdString(event.code));
  own_code_note_var->set(QString());
}

void App::_on_pair_code_locked(const ev::PairCodeLocked& event) {
  // A lock of a code that has been replaced meanwhile says nothing about the one on display.
  if (own_code_var->get() != QString::fromStdString(event.code)) return;
  own_code_note_var->set(kOwnCodeLocked);
}

void App::_probe_manual_ip() {
  // 1.-2.
  const QString ip = manual_ip_var->get().trimmed();
  const std::optional<std::uint32_t> address = strict_ipv4(ip);
  if (!address || !is_private_ipv4(*address)) {
    _show_box(QMessageBox::Information, QStringLiteral("Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."),
              _pair_dialog);
    return;
  }
  // 3.
  current_var->set(QStringLiteral("Prüfe %1 …").arg(ip));
  // 4. The worker owns its inputs and reports only through the channel.
  std::thread([runtime = runtime, events = events, ip = ip.toStdString(), port = manual_probe_port] {
    try {
      const SeenDevice device = runtime->client().probe_status(ip, port, 2.0);
      events->post(ev::PairProbeDone{device.device_id});
      events->post(ev::Current{"Gefunden: " + device.name + std::string(LABEL_SEPARATOR) +
                               platform_label(device.platform)});
    } catch (const std::exception& error) {
      events->post(ev::Error{std::string("Direkte Verbindung fehlgeschlagen: ") + error.what()});
    } catch (...) {
      events->post(ev::Error{"Direkte Verbindung fehlgeschlagen: unbekannter Fehler"});
    }
  }).detach();
}

void App::_on_pair_probe_done(const ev::PairProbeDone& event) {
  _refresh_pair_dialog_devices();
  if (!_pair_dialog || !_pair_dialog_combo) return;
  // The first label in the chooser's order; a paired device is not listed, so nothing changes for it.
  for (int i = 0; i < _pair_dialog_combo->count(); ++i) {
    const QString text = _pair_dialog_combo->itemText(i);
    const auto it = _pair_dialog_map.find(text);
    if (it != _pair_dialog_map.end() && it->second == event.device_id) {
      _pair_dialog_var->set(text);
      return;
    }
  }
}

void App::_pair_selected() {
  QWidget* parent = _pair_dialog ? static_cast<QWidget*>(_pair_dialog.data()) : this;
  // 1.-2. The device is checked before the code.
  std::optional<SeenDevice> device = _selected_pair_candidate();
  if (!device) device = _selected_device();
  if (!device) {
    _show_box(QMessageBox::Information, QStringLiteral("Kein verfügbares Zielgerät ausgewählt."), parent);
    return;
  }
  // 3. Blanks, hyphens and anything else between the digits fall away.
  std::string code;
  for (const QChar c : code_var->get())
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) code += static_cast<char>(c.unicode());
  if (code.size() != 6) {
    _show_box(QMessageBox::Information, QStringLiteral("Gib den sechsstelligen Code des Zielgeräts ein."), parent);
    return;
  }
  // 4.
  std::thread([runtime = runtime, events = events, device = *device, code] {
    try {
      const Peer peer = runtime->client().pair(device, code);
      events->post(ev::PairDone{peer.name});
    } catch (const std::exception& error) {
      events->post(ev::Error{std::string("Kopplung fehlgeschlagen: ") + error.what()});
    } catch (...) {
      events->post(ev::Error{"Kopplung fehlgeschlagen: unbekannter Fehler"});
    }
  }).detach();
}

void App::_on_pair_done(const ev::PairDone& event) {
  const QString name = qs(event.name);
  code_var->set(QString());
  current_var->set(QStringLiteral("Gekoppelt mit %1").arg(name));
  _log(QStringLiteral("Kopplung erfolgreich: %1").arg(name));
  if (_pair_dialog) close_dialog();
  _refresh_devices_on_demand();
}

}  // namespace zd

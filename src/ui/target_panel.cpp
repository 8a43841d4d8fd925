#include "ui/target_panel.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <map>
#include <tuple>

#include "common/constants.h"
#include "common/system_text.h"
#include "ui/activity_log.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/device_chooser.h"
#include "ui/message_boxes.h"
#include "ui/qt_text.h"
#include "ui/send_panel.h"
#include "ui/style.h"
#include "ui/transfer_run.h"
#include "ui/worker.h"

namespace zd {

namespace {

const QString SETTINGS_NOT_SAVED = QStringLiteral("Die Einstellungen konnten nicht gespeichert werden:\n%1");
const QString CONNECTED = QStringLiteral("● Verbunden");
const QString ENCRYPTED_COLOR = QStringLiteral("#1e6c39");
const QString PLAIN_COLOR = QStringLiteral("#845c00");

// The badge's circle is decoration; a screen reader says what the badge is about and its state.
QString badge_spoken_name(const QString& text) {
  return spoken_name(QStringLiteral("Verbindung"), text.section(QLatin1Char(' '), 1));
}
const QString NEW_ADDRESS_TIP = QStringLiteral(
    "Die Adresse wird übernommen, sobald sich das Gerät von dort meldet (etwa mit einem Ping) oder neu gekoppelt "
    "wird.");
const QString REFUSED_TIP = QStringLiteral(
    "Das Gerät hat die letzte Anfrage mit „Gerät ist nicht gekoppelt.“ abgelehnt. Die Kopplung bleibt hier "
    "gespeichert, bis sie erneuert oder entkoppelt wird.");

// Returns a copy, so the result stays valid when the list passed in is a temporary, as in
// selected_device.
std::optional<SeenDevice> find_device(const std::vector<SeenDevice>& devices, const std::string& device_id) {
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const SeenDevice& device) { return device.device_id == device_id; });
  if (it == devices.end()) return std::nullopt;
  return *it;
}

}  // namespace

TargetPanel::TargetPanel(AppContext& context, QWidget* parent)
    : QFrame(parent), context_(context), chooser_(new DeviceChooser(this)) {
  setObjectName(QStringLiteral("device_card"));
  make_card(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* device_row = new QHBoxLayout(this);
  device_row->setContentsMargins(14, 11, 14, 11);
  device_row->setSpacing(0);
  QWidget* target_block = make_frame(this, QStringLiteral("target_block"));
  auto* target_stack = new QVBoxLayout(target_block);
  target_stack->setContentsMargins(0, 0, 0, 0);
  target_stack->setSpacing(0);
  target_stack->addWidget(make_label(target_block, QStringLiteral("target_caption"), QStringLiteral("Zielgerät"), 8,
                                     false, QStringLiteral("#747c85")),
                          0, Qt::AlignLeft);
  target_stack->addSpacing(3);
  combo_ = new QComboBox(target_block);
  combo_->setObjectName(QStringLiteral("device_combo"));
  combo_->setAccessibleName(QStringLiteral("Zielgerät"));
  combo_->setEditable(false);
  combo_->setMinimumContentsLength(56);
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  chooser_->attach(combo_);
  connect(combo_, &QComboBox::activated, this, [this](int) { update_destination_labels(); });
  target_stack->addWidget(combo_);
  // Shown only while the target was heard at an address that nothing is sent to yet, or refuses the pair.
  address_hint_label_ =
      make_label(target_block, QStringLiteral("address_hint_label"), {}, 8, false, QStringLiteral("#845c00"));
  address_hint_label_->setWordWrap(true);
  address_hint_label_->hide();
  target_stack->addWidget(address_hint_label_);
  encryption_label_ = make_label(target_block, QStringLiteral("encryption_label"), {}, 8, false, ENCRYPTED_COLOR);
  encryption_label_->hide();
  target_stack->addWidget(encryption_label_);
  device_row->addWidget(target_block, 1);
  device_row->addSpacing(12);
  connection_label_ = new QLabel(QStringLiteral("○ Kein Ziel"), this);
  connection_label_->setObjectName(QStringLiteral("connection_label"));
  connection_label_->setFont(ui_font(9, true));
  set_label_colors(connection_label_, QStringLiteral("#6a737d"), QStringLiteral("#f1f3f5"), 10, 5);
  connection_label_->setAccessibleName(badge_spoken_name(connection_label_->text()));
  device_row->addWidget(connection_label_);
  device_row->addSpacing(8);
  ping_button_ = make_themed_button(this, QStringLiteral("ping_button"), QStringLiteral("🔔 Ping"), "Compact");
  connect(ping_button_, &QPushButton::clicked, this, &TargetPanel::send_ping);
  device_row->addWidget(ping_button_);
  device_row->addSpacing(8);
  unpair_button_ = make_themed_button(this, QStringLiteral("unpair_button"), QStringLiteral("Entkoppeln"), "Compact");
  connect(unpair_button_, &QPushButton::clicked, this, &TargetPanel::unpair_selected);
  device_row->addWidget(unpair_button_);
}

void TargetPanel::follow(SendPanel& send, const TransferRun& run) {
  // Neither object is owned; both must live as long as the timers and handlers of this panel can
  // run.
  send_ = &send;
  run_ = &run;
}

void TargetPanel::refresh_devices() {
  if (context_.boxes->quitting()) return;
  // Armed first, so that a failing run never ends the periodic refresh.
  QTimer::singleShot(800, this, &TargetPanel::refresh_devices);
  try {
    refresh_devices_on_demand();
  } catch (const std::exception& error) {
    context_.log->add(QStringLiteral("Geräteliste konnte nicht aktualisiert werden: %1").arg(qs(failure_text(error))));
  }
}

void TargetPanel::forget_stale_pairings(std::vector<SeenDevice>& devices) {
  // A paired device that came back under a new id leaves its old, silent entry behind; when exactly one
  // member of such a group is alive, the others are that device's past and are forgotten.
  const double now = context_.service->monotonic_now();
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const SeenDevice*>> groups;
  for (const SeenDevice& device : devices)
    if (device.paired && !device.ip.empty()) groups[{device.name, device.platform, device.ip}].push_back(&device);
  std::vector<std::string> stale;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const auto online =
        std::count_if(members.begin(), members.end(), [now](const SeenDevice* device) { return device->online(now); });
    if (online != 1) continue;
    for (const SeenDevice* member : members)
      if (!member->online(now)) stale.push_back(member->device_id);
  }
  for (const std::string& device_id : stale) {
    try {
      context_.settings.remove_peer(device_id);
    } catch (const std::exception& error) {
      // The entry is gone for this run already; the file keeps it until the next successful save.
      context_.log->add(SETTINGS_NOT_SAVED.arg(qs(failure_text(error))));
    }
    context_.service->drop_seen(device_id);
  }
  if (!stale.empty()) devices = context_.service->visible_devices();
}

void TargetPanel::refresh_devices_on_demand() {
  std::vector<SeenDevice> devices = context_.service->visible_devices();
  forget_stale_pairings(devices);
  chooser_->set_choices(target_choices(devices));
  update_destination_labels();
  emit devices_refreshed();
}

std::optional<SeenDevice> TargetPanel::selected_device() const {
  const std::optional<std::string> id = chooser_->selected_id();
  if (!id) return std::nullopt;
  return find_device(context_.service->visible_devices(), *id);
}

std::optional<SeenDevice> TargetPanel::selected_paired_device() const {
  std::optional<SeenDevice> chosen = selected_device();
  if (chosen && chosen->paired) return chosen;
  std::vector<SeenDevice> paired = context_.service->paired_devices();
  if (paired.size() == 1) return paired.front();
  return std::nullopt;
}

void TargetPanel::update_send_button() {
  const bool has_target = selected_paired_device().has_value();
  send_->update_send_button(has_target && reachable_);
  // Unpairing needs no reachable device, so this button ignores reachable_.
  unpair_button_->setEnabled(has_target);
}

void TargetPanel::preflight_hint_tick() {
  if (context_.boxes->quitting()) return;
  QTimer::singleShot(3500, this, &TargetPanel::preflight_hint_tick);
  const std::optional<SeenDevice> target = selected_paired_device();
  if (!foreground_ || send_->running() || !send_->list().has_sendable() || !target) {
    reachable_ = true;
    update_send_button();
    return;
  }
  if (probe_running_) return;
  probe_running_ = true;
  // The worker owns copies; it reaches the window only through the channel.
  const bool started =
      run_worker(*context_.worker, [service = context_.service, events = context_.events, device = *target] {
        bool reachable = false;
        try {
          service->preflight(device);
          reachable = true;
        } catch (...) {
          // Any failure is the verdict "not reachable"; the reason is shown only by a real send.
        }
        events->post(ev::PreflightHint{reachable, device.device_id, device.name});
      });
  // Without a thread there is no verdict; the next tick tries again.
  if (!started) probe_running_ = false;
}

void TargetPanel::on_preflight_hint(const ev::PreflightHint& event) {
  // Cleared before the verdict is examined, since an outdated verdict also means that the worker
  // is done.
  probe_running_ = false;
  const std::optional<SeenDevice> target = selected_paired_device();
  // If the user switched from one device to another during the check, the verdict belongs to the
  // former and must not mark the new target.
  if (!target || target->device_id != event.device_id) return;
  reachable_ = event.reachable;
  // The final text of a run stays: it says what became of the files, and the badge tells the rest.
  const QString& outcome = run_->outcome_text();
  // An empty outcome does not count; it would equal an empty status line and suppress the hint.
  const bool run_text_showing = !outcome.isEmpty() && context_.status->get() == outcome;
  if (!event.reachable && !run_text_showing) {
    // Remembered so that update_destination_labels can later remove exactly this text and leave
    // any other status alone.
    unreachable_text_ = QStringLiteral("Zielgerät derzeit nicht erreichbar: %1").arg(qs(event.device_name));
    context_.status->set(unreachable_text_);
  }
  // Only the buttons change at once; the badge takes up the verdict at the next label update,
  // normally the periodic refresh.
  update_send_button();
}

void TargetPanel::update_encryption_label(const std::optional<SeenDevice>& target) {
  // Only between desktops: a phone's pair is never encrypted, and pairing again would not change that.
  QString text;
  const bool encrypted = target && target->role == ROLE && context_.service->encrypted(target->device_id);
  if (target && target->role == ROLE)
    text = encrypted ? QStringLiteral("verschlüsselt")
                     : QStringLiteral("unverschlüsselt – neu koppeln, um zu verschlüsseln");
  if (encryption_label_->text() != text) {
    encryption_label_->setText(text);
    // Screen readers hear a label's name, not its text.
    encryption_label_->setAccessibleName(text);
    set_label_colors(encryption_label_, encrypted ? ENCRYPTED_COLOR : PLAIN_COLOR);
  }
  encryption_label_->setVisible(!text.isEmpty());
}

void TargetPanel::update_destination_labels() {
  const std::optional<SeenDevice> chosen = selected_device();
  send_->set_target_name((chosen && chosen->paired) ? qs(chosen->name) : QStringLiteral("Gerät"));
  ping_button_->setText(QStringLiteral("🔔 Ping"));

  QString text, background, foreground;
  if (!chosen) {
    text = QStringLiteral("○ Kein Ziel");
    background = QStringLiteral("#f1f3f5");
    foreground = QStringLiteral("#6a737d");
  } else if (!chosen->paired || chosen->refused) {
    // A device that answered the pair's token with "not paired" is shown as it sees itself, and offered a pairing.
    text = QStringLiteral("○ Nicht gekoppelt");
    background = QStringLiteral("#fff4d6");
    foreground = QStringLiteral("#845c00");
  } else if (!reachable_ || !chosen->online(context_.service->monotonic_now())) {
    text = QStringLiteral("● Nicht erreichbar");
    background = QStringLiteral("#fdebec");
    foreground = QStringLiteral("#a2282d");
  } else {
    text = CONNECTED;
    background = QStringLiteral("#e7f5ec");
    foreground = QStringLiteral("#1e6c39");
  }
  connection_label_->setText(text);
  connection_label_->setAccessibleName(badge_spoken_name(text));
  // The hint's text is stale once the badge shows the target connected again.
  if (text == CONNECTED && !unreachable_text_.isEmpty() && context_.status->get() == unreachable_text_)
    context_.status->set(QString());
  if (connection_label_->property("zdBadge").toString() != text) {
    set_label_colors(connection_label_, foreground, background, 10, 5);
    connection_label_->setProperty("zdBadge", text);
  }

  const std::optional<SeenDevice> target = selected_paired_device();
  QString hint;
  if (target && target->refused) {
    hint =
        QStringLiteral("%1 kennt diese Kopplung nicht mehr · über „Gerät koppeln…“ neu koppeln").arg(qs(target->name));
  } else if (target && target->unconfirmed) {
    QString address = qs(target->unconfirmed->ip);
    if (target->unconfirmed->port != HTTP_PORT) address += QStringLiteral(":%1").arg(target->unconfirmed->port);
    hint = QStringLiteral("Unter neuer, unbestätigter Adresse %1 gesehen · dorthin wird nichts gesendet").arg(address);
  }
  if (address_hint_label_->text() != hint) address_hint_label_->setText(hint);
  address_hint_label_->setToolTip(target && target->refused ? REFUSED_TIP : NEW_ADDRESS_TIP);
  address_hint_label_->setVisible(!hint.isEmpty());
  update_encryption_label(target);
  update_send_button();
}

void TargetPanel::send_ping() {
  std::optional<SeenDevice> target = selected_paired_device();
  if (!target) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Kein gekoppeltes Zielgerät ausgewählt."));
    return;
  }
  context_.status->set(QStringLiteral("Ping an %1 …").arg(qs(target->name)));
  const bool started =
      run_worker(*context_.worker, [service = context_.service, events = context_.events, device = std::move(*target)] {
        try {
          const std::int64_t milliseconds = service->send_ping(device);
          events->post(ev::PingSent{device.name, milliseconds});
        } catch (const std::exception& error) {
          events->post(ev::Error{std::string("Ping fehlgeschlagen: ") + error.what()});
        } catch (...) {
          events->post(ev::Error{"Ping fehlgeschlagen: Unbekannter Fehler."});
        }
      });
  if (!started) context_.events->post(ev::Error{"Ping fehlgeschlagen: " + std::string(NO_WORKER_TEXT)});
}

void TargetPanel::on_ping_sent(const ev::PingSent& event) {
  context_.status->set(
      QStringLiteral("Ping an %1: %2 ms").arg(qs(event.device_name), QString::number(event.milliseconds)));
}

void TargetPanel::unpair_selected() {
  const std::optional<SeenDevice> chosen = selected_device();
  if (!chosen) return;
  if (!context_.settings.peer(chosen->device_id)) return;
  const QString question =
      QStringLiteral(
          "Kopplung mit %1 aufheben?\n\nDanach tauschen die beiden Geräte erst nach erneutem Koppeln wieder "
          "Dateien und Zwischenablage aus.")
          .arg(qs(chosen->name));
  if (context_.boxes->show(QMessageBox::Question, question, nullptr, QMessageBox::Yes | QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  // The device may have ended the pairing itself while the question was open.
  const std::optional<Peer> stored = context_.settings.peer(chosen->device_id);
  if (!stored) return;
  std::optional<QString> save_failure;
  try {
    context_.settings.remove_peer(chosen->device_id);
  } catch (const std::exception& error) {
    // The token is gone for this run; the user learns that the file still holds the device.
    save_failure = qs(failure_text(error));
  }
  context_.service->drop_seen(chosen->device_id);
  chooser_->clear_selection();
  const QString text = QStringLiteral("Entkoppelt: %1").arg(qs(stored->name));
  context_.log->add(text);
  context_.status->set(text);
  refresh_devices_on_demand();
  // A desktop is told, so that it stops showing the pair as connected; the worker holds the token for it.
  static_cast<void>(run_worker(*context_.worker, [service = context_.service, peer = *stored] {
    try {
      service->notify_unpaired(peer);
    } catch (...) {
      // Not reached now: its next request is refused, and it shows that instead.
    }
  }));
  if (save_failure) context_.boxes->show(QMessageBox::Critical, SETTINGS_NOT_SAVED.arg(*save_failure));
}

}  // namespace zd

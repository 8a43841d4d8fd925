#include "ui/settings_switches.h"

#include <QMessageBox>
#include <exception>
#include <stdexcept>

#include "common/system_text.h"
#include "desktop/autostart.h"
#include "ui/activity_log.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/message_boxes.h"
#include "ui/qt_text.h"

namespace zd {

ServiceSwitch::ServiceSwitch(AppContext& context, QObject* parent)
    : QObject(parent), context_(context), value_(new SwitchVar(context.settings.service_enabled(), this)) {}

void ServiceSwitch::toggle() {
  apply(!context_.settings.service_enabled());
  update_state();
  emit changed();
}

void ServiceSwitch::apply_menu_choice() {
  const bool wanted = value_->get();
  if (wanted != context_.settings.service_enabled()) apply(wanted);
  update_state();
  emit changed();
}

void ServiceSwitch::apply(bool enabled) {
  try {
    context_.service->set_enabled(enabled);
  } catch (const std::exception& error) {
    // The switch stays as stored; the check marks follow the store right after.
    const QString text = qs(failure_text(error));
    context_.log->add(text);
    context_.boxes->show(QMessageBox::Critical, text);
  }
}

void ServiceSwitch::update_state() {
  const bool enabled = context_.settings.service_enabled();
  value_->set(enabled);
  status_text_ = enabled ? QStringLiteral("aktiv") : QStringLiteral("pausiert");
}

namespace {

bool reconcile_autostart(bool stored) {
  try {
    return repair_autostart_if_needed(stored);
  } catch (const std::exception&) {
    // At start a failed repair is silent: the system's actual entry is the state.
    return get_autostart_state();
  }
}

}  // namespace

AutostartSwitch::AutostartSwitch(AppContext& context, QObject* parent) : QObject(parent), context_(context) {
  const bool autostart = reconcile_autostart(context_.settings.autostart());
  context_.settings.set_autostart(autostart);
  value_ = new SwitchVar(autostart, this);
}

void AutostartSwitch::store_state(bool actual) {
  value_->set(actual);
  context_.settings.set_autostart(actual);
}

void AutostartSwitch::change() {
  const bool requested = value_->get();
  try {
    set_autostart(requested);
    const bool actual = get_autostart_state();
    store_state(actual);
    if (actual != requested) throw std::runtime_error("Der Betriebssystem-Autostart entspricht nicht der Auswahl.");
    context_.status->set(
        requested ? QStringLiteral("Autostart aktiviert. Zephyrdrop startet bei der nächsten Anmeldung im Tray.")
                  : QStringLiteral("Autostart deaktiviert."));
  } catch (const std::exception& error) {
    // The system's entry stays the truth, whatever the request was.
    try {
      store_state(get_autostart_state());
    } catch (const std::exception&) {
      // The box below already reports a failure; the check item shows the actual state either way.
    }
    context_.boxes->show(QMessageBox::Critical,
                         QStringLiteral("Autostart konnte nicht geändert werden:\n") + qs(failure_text(error)));
  }
}

void AutostartSwitch::maybe_prompt() {
  if (context_.settings.autostart_prompt_done()) return;
  // An existing entry answers the question.
  const bool present = get_autostart_state();
  if (present) value_->set(true);
  try {
    // Marked before asking: a program that ends while the box is open never asks again.
    context_.settings.mark_autostart_prompted(present);
  } catch (const std::exception& error) {
    // The marks stay in memory for this run; the question itself is still worth asking.
    context_.log->add(
        QStringLiteral("Die Einstellungen konnten nicht gespeichert werden: %1").arg(qs(failure_text(error))));
  }
  if (present) return;
  const QMessageBox::StandardButton answer = context_.boxes->show(
      QMessageBox::Question,
      QStringLiteral("Zephyrdrop mit Windows starten?\n\n"
                     "Dann läuft der Hintergrunddienst nach der Anmeldung automatisch im Tray und Geräte können "
                     "sofort Dateien senden.\n\n"
                     "Du kannst das später unter „Einstellungen“ jederzeit ändern."),
      nullptr, QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::NoButton) return;  // quitting: no answer was given
  value_->set(answer == QMessageBox::Yes);
  change();
}

}  // namespace zd

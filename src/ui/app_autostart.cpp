// The window's side of the start at login: the settings menu's check item and the one-time question.
#include <QMessageBox>
#include <exception>
#include <stdexcept>

#include "common/constants.h"
#include "common/system_text.h"
#include "desktop/autostart.h"
#include "storage/config_store.h"
#include "ui/app.h"

namespace zd {

void App::_store_autostart_state(bool actual) {
  autostart_var->set(actual);
  config_store->update([actual](Settings& settings) { settings.autostart = actual; },
                       ConfigStore::OnSaveFailure::keep_for_this_run);
}

void App::_change_autostart() {
  // 1.
  const bool requested = autostart_var->get();
  try {
    // 2.-4.
    set_autostart(requested);
    const bool actual = get_autostart_state();
    _store_autostart_state(actual);
    if (actual != requested) throw std::runtime_error("Der Betriebssystem-Autostart entspricht nicht der Auswahl.");
    // 5.
    current_var->set(requested
                         ? QStringLiteral("Autostart aktiviert. Zephyrdrop startet bei der nächsten Anmeldung im Tray.")
                         : QStringLiteral("Autostart deaktiviert."));
  } catch (const std::exception& error) {
    // 6. The system's entry stays the truth, whatever the request was.
    try {
      _store_autostart_state(get_autostart_state());
    } catch (const std::exception&) {
      // The box below already reports a failure; the check item shows the actual state either way.
    }
    _show_box(QMessageBox::Critical, QStringLiteral("Autostart konnte nicht geändert werden:\n") +
                                         QString::fromStdString(failure_text(error)));
  }
}

// Armed on Windows only; it has no platform code of its own, so it builds and is exercised everywhere.
void App::_maybe_prompt_autostart() {
  // 1.
  if (config_store->snapshot().autostart_prompt_generation == AUTOSTART_PROMPT_GENERATION) return;
  // 2. An existing entry answers the question.
  const bool present = get_autostart_state();
  if (present) autostart_var->set(true);
  try {
    // 3. Marked before asking: a program that ends while the box is open never asks again.
    config_store->update(
        [present](Settings& settings) {
          if (present) settings.autostart = true;
          settings.autostart_prompted = true;
          settings.autostart_prompt_generation = AUTOSTART_PROMPT_GENERATION;
        },
        ConfigStore::OnSaveFailure::keep_for_this_run);
  } catch (const std::exception& error) {
    // The marks stay in memory for this run; the question itself is still worth asking.
    _log(QStringLiteral("Die Einstellungen konnten nicht gespeichert werden: %1")
             .arg(QString::fromStdString(failure_text(error))));
  }
  if (present) return;
  // 4.
  const QMessageBox::StandardButton answer = _show_box(
      QMessageBox::Question,
      QStringLiteral("Zephyrdrop mit Windows starten?\n\n"
                     "Dann läuft der Hintergrunddienst nach der Anmeldung automatisch im Tray und Geräte können "
                     "sofort Dateien senden.\n\n"
                     "Du kannst das später unter „Einstellungen“ jederzeit ändern."),
      nullptr, QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::NoButton) return;  // quitting: no answer was given
  // 5.
  autostart_var->set(answer == QMessageBox::Yes);
  _change_autostart();
}

}  // namespace zd

// Clipboard sync with the paired devices (the poll, the automatic and the manual send, received texts) and the
// ping in both directions.
#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/constants.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"

namespace zd {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const QString kNoTarget = QStringLiteral("Kein gekoppeltes Zielgerät ausgewählt.");

bool stored_clipboard_auto(ConfigStore& store) { return store.snapshot().clipboard_auto; }

// A worker must never end the process: whatever escapes becomes the failure text.
template <typename Body, typename OnFailure>
void run_guarded(Body&& body, OnFailure&& on_failure) {
  try {
    body();
  } catch (const std::exception& error) {
    on_failure(std::string(error.what()));
  } catch (...) {
    on_failure(std::string("Unbekannter Fehler."));
  }
}

}  // namespace

void App::_change_clipboard_auto() {
  const bool on = clipboard_auto_var->get();
  try {
    config_store->update([on](Settings& settings) { settings.clipboard_auto = on; },
                         ConfigStore::OnSaveFailure::keep_for_this_run);
  } catch (const std::exception& error) {
    // The switch holds for this run; the user learns that it was not kept.
    _log(QString::fromUtf8(error.what()));
  }
  clipboard_status_text =
      on ? QStringLiteral("Automatische Zwischenablage aktiviert.")
         : QStringLiteral("Automatische Zwischenablage deaktiviert; manuelles Senden bleibt möglich.");
  if (tray) _rebuild_tray_menu();
}

void App::_toggle_clipboard_from_tray() {
  clipboard_auto_var->set(!stored_clipboard_auto(*config_store));
  _change_clipboard_auto();
}

std::optional<QString> App::_read_clipboard_text() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return std::nullopt;
  // An image, files or nothing at all count as no text; only real text content is a text.
  const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return std::nullopt;
  return clipboard->text(QClipboard::Clipboard);
}

void App::_poll_clipboard() {
  if (_quitting) return;
  std::optional<QString> text;
  try {
    text = _read_clipboard_text();
  } catch (...) {
    // An unreadable clipboard is no text this time; the next poll tries again.
    text.reset();
  }
  if (text) {
    if (!_clipboard_initialized) {
      // What was there at start is the user's old content, never a new copy.
      _last_clipboard_text = *text;
      _clipboard_initialized = true;
    } else if (*text != _last_clipboard_text) {
      // Remembered whatever happens next: a text too long, empty or copied while the mode is off stays unsent.
      _last_clipboard_text = *text;
      const QByteArray utf8 = text->toUtf8();
      if (stored_clipboard_auto(*config_store) && !utf8.isEmpty() &&
          static_cast<std::uint64_t>(utf8.size()) <= MAX_CLIPBOARD_BYTES) {
        const double now = runtime->clock->monotonic();
        std::vector<SeenDevice> online;
        for (const SeenDevice& device : runtime->registry().paired_devices())
          if (device.online(now)) online.push_back(device);
        if (!online.empty())
          std::thread(&App::_clipboard_auto_worker, runtime, std::move(online), utf8.toStdString()).detach();
      }
    }
  }
  ++_clipboard_poll_runs;
  QTimer::singleShot(700, this, &App::_poll_clipboard);
}

void App::_clipboard_auto_worker(std::shared_ptr<Runtime> runtime, std::vector<SeenDevice> devices, std::string text) {
  for (const SeenDevice& device : devices) {
    // One device that is away or refuses must not keep the text from the others.
    run_guarded([&] { runtime->client().send_clipboard(device, text, false); }, [](const std::string&) {});
  }
}

void App::_send_clipboard_manual() {
  std::optional<SeenDevice> target = _selected_paired_device();
  if (!target) {
    _show_box(QMessageBox::Information, kNoTarget);
    return;
  }
  std::optional<QString> text = _read_clipboard_text();
  if (!text || text->isEmpty()) {
    _show_box(QMessageBox::Information, QStringLiteral("Die Zwischenablage enthält keinen Text."));
    return;
  }
  std::thread([runtime = runtime, events = events, device = std::move(*target), utf8 = text->toStdString()] {
    run_guarded([&] { runtime->client().send_clipboard(device, utf8, true); },
                [&](const std::string& message) {
                  events->post(ev::Error{"Zwischenablage konnte nicht gesendet werden: " + message});
                });
  }).detach();
}

void App::_apply_remote_clipboard(const std::string& peer_name, const std::string& text, bool /*manual*/) {
  try {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) throw std::runtime_error("Keine Zwischenablage verfügbar.");
    const QString value = QString::fromStdString(text);
    clipboard->setText(value, QClipboard::Clipboard);
    // Remembered before anything else runs, so the poll sees no change and nothing goes back.
    _last_clipboard_text = value;
    _clipboard_initialized = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // The clipboard may hand the text back slightly changed (line ends); that form is the one the poll sees.
    if (std::optional<QString> now = _read_clipboard_text()) _last_clipboard_text = *now;
    clipboard_status_text = QStringLiteral("Zwischenablage von %1 übernommen.").arg(qs(peer_name));
  } catch (const std::exception& error) {
    _log(QStringLiteral("Zwischenablage konnte nicht gesetzt werden: %1").arg(QString::fromUtf8(error.what())));
  }
}

void App::_send_ping() {
  std::optional<SeenDevice> target = _selected_paired_device();
  if (!target) {
    _show_box(QMessageBox::Information, kNoTarget);
    return;
  }
  current_var->set(QStringLiteral("Ping an %1 …").arg(qs(target->name)));
  std::thread([runtime = runtime, events = events, device = std::move(*target)] {
    run_guarded(
        [&] {
          const std::int64_t milliseconds = runtime->client().send_ping(device);
          events->post(ev::PingSent{device.name, milliseconds});
        },
        [&](const std::string& message) { events->post(ev::Error{"Ping fehlgeschlagen: " + message}); });
  }).detach();
}

void App::_on_ping_sent(const ev::PingSent& event) {
  current_var->set(QStringLiteral("Ping an %1: %2 ms").arg(qs(event.device_name), QString::number(event.milliseconds)));
}

void App::_on_ping_received(const ev::PingReceived& event) {
  const QString peer = qs(event.sender);
  const QString message = qs(event.message);
  _log(QStringLiteral("Ping von %1: %2").arg(peer, message));
  if (tray) _notify(QStringLiteral("%1 · von %2").arg(message, peer), QStringLiteral("Zephyrdrop Ping"));
}

}  // namespace zd

#include "ui/clipboard_sync.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "ui/activity_log.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/message_boxes.h"
#include "ui/qt_text.h"
#include "ui/worker.h"

namespace zd {

ClipboardSync::ClipboardSync(AppContext& context, TargetQuery target, QObject* parent)
    : QObject(parent),
      context_(context),
      target_(std::move(target)),
      auto_(new SwitchVar(context.settings.clipboard_auto(), this)) {
  // Where the platform reports every new owner of the clipboard (X11 through XFixes, Windows, the in-process
  // clipboard of offscreen), a poll without a report since the last read has nothing new to find: it skips the
  // read, which on X11 costs three round trips to the display server and as many wake-ups of the program.
  const QString platform = QGuiApplication::platformName();
  reports_changes_ = platform == QLatin1String("xcb") || platform == QLatin1String("windows") ||
                     platform == QLatin1String("offscreen");
  if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && reports_changes_) {
    connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
      if (mode == QClipboard::Clipboard) changed_ = true;
    });
  }
}

void ClipboardSync::change_auto() {
  const bool on = auto_->get();
  try {
    context_.settings.set_clipboard_auto(on);
  } catch (const std::exception& error) {
    // The switch holds for this run; the user learns that it was not kept.
    context_.log->add(QString::fromUtf8(error.what()));
  }
  status_text_ = on ? QStringLiteral("Automatische Zwischenablage aktiviert.")
                    : QStringLiteral("Automatische Zwischenablage deaktiviert; manuelles Senden bleibt möglich.");
  emit auto_changed();
}

void ClipboardSync::toggle_from_tray() {
  auto_->set(!context_.settings.clipboard_auto());
  change_auto();
}

std::optional<QString> ClipboardSync::read_text() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return std::nullopt;
  // An image, files or nothing at all count as no text; only real text content is a text.
  const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return std::nullopt;
  return clipboard->text(QClipboard::Clipboard);
}

void ClipboardSync::poll() {
  if (context_.boxes->quitting()) return;
  if (reports_changes_ && !changed_ && !own_text_pending_) {
    ++poll_runs_;
    QTimer::singleShot(700, this, &ClipboardSync::poll);
    return;
  }
  changed_ = false;
  std::optional<QString> text;
  bool readable = true;
  try {
    text = read_text();
  } catch (...) {
    // An unreadable clipboard is no text this time; the next poll tries again.
    text.reset();
    readable = false;
    changed_ = true;
  }
  if (own_text_pending_) {
    // A text from another device was just set; what the clipboard holds now is that text, not a new copy.
    own_text_pending_ = false;
    if (text) last_text_ = *text;
    initialized_ = initialized_ || readable;
  } else if (!initialized_) {
    // What was there at start (text or nothing) is the user's old content, never a new copy; so the first copy
    // after a start with an empty clipboard is a change like any later one.
    if (text) last_text_ = *text;
    initialized_ = readable;
  } else if (text && *text != last_text_) {
    // Remembered whatever happens next: a text too long, empty or copied while the mode is off stays unsent.
    last_text_ = *text;
    const QByteArray utf8 = text->toUtf8();
    if (context_.settings.clipboard_auto() && !utf8.isEmpty() &&
        static_cast<std::uint64_t>(utf8.size()) <= MAX_CLIPBOARD_BYTES) {
      const double now = context_.service->monotonic_now();
      std::vector<SeenDevice> online;
      for (const SeenDevice& device : context_.service->paired_devices())
        if (device.online(now)) online.push_back(device);
      if (!online.empty()) {
        run_worker(*context_.worker,
                   [service = context_.service, devices = std::move(online), body = utf8.toStdString()] {
                     for (const SeenDevice& device : devices) {
                       try {
                         service->send_clipboard(device, body, false);
                       } catch (...) {
                         // One device that is away or refuses must not keep the text from the others.
                       }
                     }
                   });
      }
    }
  }
  ++poll_runs_;
  QTimer::singleShot(700, this, &ClipboardSync::poll);
}

void ClipboardSync::send_manual() {
  std::optional<SeenDevice> target = target_();
  if (!target) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Kein gekoppeltes Zielgerät ausgewählt."));
    return;
  }
  std::optional<QString> text = read_text();
  if (!text || text->isEmpty()) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Die Zwischenablage enthält keinen Text."));
    return;
  }
  const std::string prefix = "Zwischenablage konnte nicht gesendet werden: ";
  const bool started = run_worker(*context_.worker, [service = context_.service, events = context_.events,
                                                     device = std::move(*target), utf8 = text->toStdString(), prefix] {
    try {
      service->send_clipboard(device, utf8, true);
    } catch (const std::exception& error) {
      events->post(ev::Error{prefix + error.what()});
    } catch (...) {
      events->post(ev::Error{prefix + "Unbekannter Fehler."});
    }
  });
  if (!started) context_.events->post(ev::Error{prefix + NO_WORKER_TEXT});
}

void ClipboardSync::apply_remote(const std::string& peer_name, const std::string& text) {
  try {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) throw std::runtime_error("Keine Zwischenablage verfügbar.");
    const QString value = QString::fromStdString(text);
    clipboard->setText(value, QClipboard::Clipboard);
    // Remembered before anything else runs, so the poll sees no change and nothing goes back.
    last_text_ = value;
    initialized_ = true;
    // The clipboard may hand the text back slightly changed (line ends) once the system has taken it; the
    // next turn reads that form, and until then the poll takes whatever it sees as this text.
    own_text_pending_ = true;
    QTimer::singleShot(0, this, &ClipboardSync::take_back_own_text);
    status_text_ = QStringLiteral("Zwischenablage von %1 übernommen.").arg(qs(peer_name));
  } catch (const std::exception& error) {
    context_.log->add(
        QStringLiteral("Zwischenablage konnte nicht gesetzt werden: %1").arg(QString::fromUtf8(error.what())));
  }
}

void ClipboardSync::take_back_own_text() {
  if (!own_text_pending_) return;
  own_text_pending_ = false;
  if (std::optional<QString> now = read_text()) last_text_ = *now;
}

}  // namespace zd

#include "desktop/headless.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#endif

#include "common/constants.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "common/utf8.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"

namespace zd {

namespace {

// How often the event channel is emptied, as the window's pump does it when idle; until the server listens,
// more often, so that "Bereit" comes as soon as it does (many devices may be started at once).
constexpr long PUMP_PAUSE_MS = 100;
constexpr long START_PAUSE_MS = 5;

void write_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

template <typename... Reactions>
struct Overloaded : Reactions... {
  using Reactions::operator()...;
};
template <typename... Reactions>
Overloaded(Reactions...) -> Overloaded<Reactions...>;

#ifdef _WIN32

std::atomic<bool> quit_requested{false};
std::atomic<bool> quit_done{false};

BOOL WINAPI on_console_event(DWORD type) {
  quit_requested = true;
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: give the clean quit its time (the system allows 5 s).
    for (int i = 0; i < 45 && !quit_done; ++i) Sleep(100);
  }
  return TRUE;
}

class QuitSignals {
 public:
  QuitSignals() { SetConsoleCtrlHandler(on_console_event, TRUE); }
  ~QuitSignals() { quit_done = true; }
  // Waits up to `pause_ms`; true once a quit was asked for.
  bool wait(long pause_ms) {
    if (!quit_requested) Sleep(static_cast<DWORD>(pause_ms));
    return quit_requested;
  }
};

#else

// The quit signals are blocked in every thread (the service threads inherit the mask, so none of them is
// interrupted) and taken synchronously by the pump: no handler, nothing async-signal-unsafe.
class QuitSignals {
 public:
  QuitSignals() {
    sigemptyset(&set_);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, signal_number);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~QuitSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  bool wait(long pause_ms) {
    const timespec pause{0, pause_ms * 1000000L};
    return sigtimedwait(&set_, nullptr, &pause) > 0;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

#endif

}  // namespace

std::string headless_line(const Event& event) {
  const auto lines = Overloaded{
      [](const ev::Log& e) { return e.text; },
      [](const ev::Error& e) { return e.text; },
      [](const ev::PairDone& e) { return "Kopplung erfolgreich: " + e.name; },
      [](const ev::PairCodeLocked&) { return std::string("Neuen Kopplungscode erzeugen: „zephyrdrop code --new“."); },
      [](const ev::PingReceived& e) { return "Ping von " + e.sender + ": " + e.message; },
      [](const ev::IncomingFailed& e) {
        // Kept bytes that proved wrong: the sender starts over at once, and the new upload reports itself.
        if (e.resent) return std::string();
        std::string text = "Empfang von " + e.sender + " abgebrochen: " + e.file_name + " wurde nicht gespeichert.";
        if (!e.cause.empty()) text += " " + e.cause;
        return text;
      },
      [](const ev::ServiceState& e) { return std::string(e.enabled ? "Empfang eingeschaltet." : "Empfang pausiert."); },
      [](const auto&) { return std::string(); },
  };
  return printable_line(std::visit(lines, event));
}

int run_headless(const HeadlessOptions& options) {
  // Before the first service thread exists, so that every thread has the quit signals blocked.
  QuitSignals signals;
  std::shared_ptr<Runtime> runtime;
  auto events = std::make_shared<EventChannel>();
  try {
    RuntimeOptions runtime_options = options.runtime;
    runtime_options.has_window = false;
    runtime = Runtime::create(std::make_shared<ConfigStore>(), events, system_clock(), runtime_options);
    runtime->start();
  } catch (const std::exception& error) {
    write_line(std::string(APP_NAME) + ": " + failure_text(error));
    return 1;
  }
  std::string folder;
  try {
    folder = " Empfangsordner: " + path_to_utf8(receive_dir_path());
  } catch (const std::exception&) {
    // No home folder known: receiving reports that itself.
  }
  write_line(platform_label(PLATFORM) + "-Hintergrunddienst ohne Fenster gestartet." + folder);
  if (!runtime->enabled()) write_line("Empfang ist pausiert (im Fenster eingestellt).");

  bool quit = false;
  bool listening = false;
  while (!quit) {
    // Once: scripts and the journal learn when the device can be reached.
    if (!listening && runtime->http_port() != 0) {
      listening = true;
      write_line("Bereit auf Port " + std::to_string(runtime->http_port()) + ".");
    }
    if (signals.wait(listening ? PUMP_PAUSE_MS : START_PAUSE_MS)) break;
    while (std::optional<Event> event = events->try_take()) {
      if (std::holds_alternative<ev::ExternalQuit>(*event)) {
        quit = true;
        break;
      }
      const std::string line = headless_line(*event);
      if (!line.empty()) write_line(line);
    }
  }
  write_line("Zephyrdrop wird beendet.");
  try {
    runtime->stop();
  } catch (const std::exception& error) {
    write_line("Dienst konnte nicht sauber beendet werden: " + failure_text(error));
  }
  return 0;
}

}  // namespace zd

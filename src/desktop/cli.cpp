#include "desktop/cli.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/clock.h"
#include "common/event_channel.h"
#include "common/json_text.h"
#include "common/labels.h"
#include "common/utf8.h"
#include "desktop/cli_parse.h"
#include "service/control.h"
#include "service/control_pairing.h"
#include "service/control_secret.h"
#include "service/http_client.h"
#include "service/runtime.h"
#include "service/transfer_job.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/random.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

const char* const LOOPBACK = "127.0.0.1";
constexpr double HELLO_TIMEOUT = 1.5;
// Long enough for the instance's own reachability check plus the device's longest answer.
constexpr double COMMAND_TIMEOUT = PREFLIGHT_TIMEOUT + CLIPBOARD_TIMEOUT + 5.0;
// How long one request for a send's state may wait for the run's end: a progress line's step on a terminal,
// else long (the instance answers within 10 s whatever is asked, well inside COMMAND_TIMEOUT).
constexpr int PROGRESS_STEP_MS = 250;
constexpr int LONG_WAIT_MS = 10000;

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) != 0;
#endif
}

// Characters on the terminal, near enough: code points (continuation bytes do not count).
std::size_t utf8_length(const std::string& text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where the commands run: the running instance, or this process's own service objects.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual json call(const json& request) = 0;
  // The pairing requests (control_pairing.h): `path` is CODE_PATH or PAIR_PATH.
  virtual json pairing(const char* path, const json& request) = 0;
  virtual bool is_instance() const = 0;
  // This process does the work although a program holds the instance's port: it did not answer as Zephyrdrop.
  virtual bool port_taken() const { return false; }
};

// What answered the greeting on the instance's port.
enum class Greeting {
  instance,       // this user's instance, proven by the secret
  nothing,        // nothing listens there
  no_zephyrdrop,  // something took the connection but gave no answer of Zephyrdrop's (none, none in time, no JSON)
};

class InstanceBackend : public Backend {
 public:
  InstanceBackend(std::string secret, std::uint16_t port) : secret_(std::move(secret)), port_(port) {}

  // Whether this user's instance answers the signed greeting; when anything else holds the port, nothing but
  // the greeting has left. Throws CommandError (DENIED) when one answers as Zephyrdrop does but refuses or
  // cannot prove the secret.
  Greeting greet() {
    const std::string nonce = random_hex_id();
    HttpAnswer answer;
    bool connected = false;
    try {
      answer = send({{"command", "hello"}}, nonce, HELLO_TIMEOUT, &connected);
    } catch (const std::exception&) {
      return connected ? Greeting::no_zephyrdrop : Greeting::nothing;
    }
    const json data = json::parse(answer.body, nullptr, false);
    const json* ok = data.is_object() ? find_key(data, "ok") : nullptr;
    if (ok == nullptr || !ok->is_boolean()) return Greeting::no_zephyrdrop;
    if (proven(data, nonce)) return Greeting::instance;
    const json* error = find_key(data, "error");
    if (!ok->get<bool>() && error != nullptr && error->is_string())
      throw CommandError("Das laufende Zephyrdrop lehnt den Befehl ab: " + error->get<std::string>(),
                         control_kind::DENIED);
    throw CommandError(
        "Das Programm auf Port " + std::to_string(port_) + " hat sich nicht als das eigene Zephyrdrop ausgewiesen.",
        control_kind::DENIED);
  }

  json call(const json& request) override {
    try {
      const std::string nonce = random_hex_id();
      json data = parse_json_text(send(request, nonce, COMMAND_TIMEOUT).body);
      // Only the holder of the secret can sign the nonce; anything else on the port is not this user's instance.
      if (!proven(data, nonce)) throw std::runtime_error("Keine Antwort des eigenen Zephyrdrop.");
      data.erase("proof");
      return data;
    } catch (const std::exception& error) {
      throw CommandError(std::string("Verbindung zum laufenden Zephyrdrop unterbrochen: ") + error.what(),
                         control_kind::FAILED);
    }
  }
  json pairing(const char* path, const json& request) override {
    const std::string body = dump_spaced(request);
    const std::string signature = local_signature_value(secret_, "POST", path, body, system_clock()->wall());
    // "{time} {nonce} {signature}": the answer proves itself with the nonce.
    const std::string nonce = signature.substr(signature.find(' ') + 1, signature.rfind(' ') - signature.find(' ') - 1);
    const HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"},
                                {"Content-Length", std::to_string(body.size())},
                                {LOCAL_SIGNATURE_HEADER, signature},
                                {"Connection", "close"}};
    HttpAnswer answer;
    try {
      answer = http_request(LOOPBACK, port_, "POST", path, headers, body, PAIR_REQUEST_TIMEOUT);
    } catch (const std::exception& error) {
      throw CommandError(std::string("Verbindung zum laufenden Zephyrdrop unterbrochen: ") + error.what(),
                         control_kind::FAILED);
    }
    json data = json::parse(answer.body, nullptr, false);
    if (proven(data, nonce)) {
      data.erase("proof");
      return data;
    }
    const json* error = data.is_object() ? find_key(data, "error") : nullptr;
    throw CommandError(std::string("Das laufende Zephyrdrop lehnt den Befehl ab: ") +
                           (error != nullptr && error->is_string() ? error->get<std::string>()
                                                                   : "HTTP " + std::to_string(answer.status)),
                       control_kind::DENIED);
  }
  bool is_instance() const override { return true; }

 private:
  // `connected` is set once something has taken the connection.
  HttpAnswer send(json request, const std::string& nonce, double timeout, bool* connected = nullptr) {
    request["nonce"] = nonce;
    request["time"] = static_cast<std::int64_t>(system_clock()->wall() * 1000.0);
    const std::string body = dump_spaced(request);
    const HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"},
                                {"Content-Length", std::to_string(body.size())},
                                {CONTROL_SIGNATURE_HEADER, control_signature(secret_, body)},
                                {"Connection", "close"}};
    ClientConnection connection(LOOPBACK, port_, timeout);
    if (connected) *connected = true;
    connection.send_head("POST", CONTROL_PATH, headers);
    connection.send_body(body);
    return connection.read_answer();
  }
  bool proven(const json& data, const std::string& nonce) const {
    const json* proof = data.is_object() ? find_key(data, "proof") : nullptr;
    return proof != nullptr && proof->is_string() &&
           control_signature_matches(secret_, control_proof_text(nonce), proof->get_ref<const std::string&>());
  }

  std::string secret_;
  std::uint16_t port_;
};

class OwnBackend : public Backend {
 public:
  explicit OwnBackend(bool port_taken = false)
      : runtime_(Runtime::create(std::make_shared<ConfigStore>(), std::make_shared<EventChannel>())),
        port_taken_(port_taken) {}
  // The process ends right after the command: its send must be over, not cut by the end of main.
  ~OwnBackend() override {
    for (std::thread& worker : workers_) worker.join();
  }
  // Without the service loops nobody listens for announcements: devices asks each paired device itself.
  json call(const json& request) override {
    return run_control_command(runtime_, request, true,
                               [this](std::function<void()> work) { workers_.emplace_back(std::move(work)); });
  }
  // Pairing needs no running instance; a code does: only a running one answers pairing requests with it.
  json pairing(const char* path, const json& request) override {
    if (std::string_view(path) == PAIR_PATH)
      return pair_by_target(*runtime_, request.value("target", std::string()), request.value("code", std::string()));
    return {{"ok", false},
            {"error", std::string(port_taken_ ? "Zephyrdrop läuft nicht auf seinem Port" : "Zephyrdrop läuft nicht") +
                          ", also gibt es keinen gültigen Kopplungscode. Starte es (mit dem Fenster oder mit "
                          "„zephyrdrop --headless“) und frage dann erneut."},
            {"kind", control_kind::FAILED}};
  }
  bool is_instance() const override { return false; }
  bool port_taken() const override { return port_taken_; }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::vector<std::thread> workers_;
  bool port_taken_;
};

// The running instance when one of this user answers, else this process itself: where nothing listens, or
// where what holds the port gives no answer of Zephyrdrop's (said on standard error: the user should not think
// that Zephyrdrop could start). A refused greeting ends the command (CommandError). This process never takes
// the single-instance guard nor the HTTP port: a window started meanwhile starts as usual.
std::unique_ptr<Backend> connect(std::uint16_t port) {
  std::string secret;
  try {
    secret = load_or_create_control_secret(app_data_dir());
  } catch (const std::exception& error) {
    // The work gets done all the same; the user learns why the running program was not asked.
    write_out(stderr, std::string("zephyrdrop: ") + error.what() + " Der Befehl läuft ohne das laufende Zephyrdrop.\n");
    return std::make_unique<OwnBackend>();
  }
  auto instance = std::make_unique<InstanceBackend>(std::move(secret), port);
  switch (instance->greet()) {
    case Greeting::instance:
      return instance;
    case Greeting::no_zephyrdrop:
      write_out(stderr, "zephyrdrop: Das Programm auf Port " + std::to_string(port) +
                            " antwortet nicht als Zephyrdrop. Der Befehl läuft ohne das laufende Zephyrdrop.\n");
      return std::make_unique<OwnBackend>(true);
    case Greeting::nothing:
      break;
  }
  return std::make_unique<OwnBackend>();
}

// NOLINTNEXTLINE(bugprone-exception-escape): moving a json value does not throw
struct Outcome {
  json answer;
  int code = cli_exit::OK;
};

Outcome failure_outcome(const json& answer) {
  return {answer, exit_code_of_kind(answer.value("kind", std::string(control_kind::FAILED)))};
}

std::string read_all_input() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string text;
  char buffer[65536];
  std::size_t n;
  // One byte past the limit is enough to know that it is too much.
  while (text.size() <= static_cast<std::size_t>(MAX_CLIPBOARD_BYTES) &&
         (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
    text.append(buffer, n);
  return text;
}

std::string device_line(const json& device) {
  std::string line = device.value("name", std::string());
  for (const std::string& part : {platform_label(device.value("platform", std::string())),
                                  device.value("ip", std::string()) + ":" + std::to_string(device.value("port", 0)),
                                  std::string(device.value("paired", false) ? "gekoppelt" : "nicht gekoppelt"),
                                  std::string(device.value("reachable", false) ? "erreichbar" : "nicht erreichbar")}) {
    line += LABEL_SEPARATOR;
    line += part;
  }
  return line + "\n";
}

// Ctrl-C during a send stops the run where it runs, the running instance included, instead of ending only this
// process while the instance sends on. The handler only wakes a thread of this process, which asks for the
// cancel while the main thread waits for the run's end as before.
volatile std::sig_atomic_t interrupted = 0;
#ifndef _WIN32
int wake_pipe[2] = {-1, -1};
#endif

extern "C" void on_interrupt(int) {
  interrupted = 1;
#ifndef _WIN32
  const char byte = 'i';
  [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &byte, 1);
#endif
  // A second Ctrl-C ends the process as usual, should the instance not answer.
  std::signal(SIGINT, SIG_DFL);
}

class InterruptCatch {
 public:
  InterruptCatch() {
    interrupted = 0;
#ifndef _WIN32
    if (::pipe(wake_pipe) != 0) return;  // without it, Ctrl-C ends the process as before
    for (int fd : wake_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    previous_ = std::signal(SIGINT, on_interrupt);
  }
  ~InterruptCatch() {
    if (previous_ != SIG_ERR) std::signal(SIGINT, previous_);
#ifndef _WIN32
    for (int& fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
#endif
  }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

  // Blocks until Ctrl-C (true) or stop (false).
  bool wait() const {
#ifndef _WIN32
    char byte = 0;
    while (wake_pipe[0] >= 0) {
      const ssize_t n = ::read(wake_pipe[0], &byte, 1);
      if (n == 1) return byte == 'i';
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return false;
#else
    // The console runs the handler on a thread of its own; this one looks at its mark.
    while (!stopped_ && interrupted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return interrupted != 0;
#endif
  }
  void stop() {
#ifndef _WIN32
    const char byte = 'q';
    if (wake_pipe[1] >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &byte, 1);
    }
#else
    stopped_ = true;
#endif
  }

 private:
  void (*previous_)(int) = SIG_ERR;
#ifdef _WIN32
  std::atomic<bool> stopped_{false};
#endif
};

// Asks for the cancel of run `id` once Ctrl-C comes, as long as it lives.
class CancelOnInterrupt {
 public:
  CancelOnInterrupt(InterruptCatch& interrupt, Backend& backend, std::string id)
      : interrupt_(interrupt), watcher_([this, &backend, run = std::move(id)] {
          if (!interrupt_.wait()) return;
          try {
            backend.call({{"command", "cancel"}, {"job", run}});
          } catch (const std::exception&) {
            // The run's end, or the broken connection, reaches the main thread's wait all the same.
          }
        }) {}
  ~CancelOnInterrupt() {
    interrupt_.stop();
    watcher_.join();
  }
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

 private:
  InterruptCatch& interrupt_;
  std::thread watcher_;
};

bool is_state(const json& state, JobState which) {
  return state.value("state", std::string()) == job_state_name(which);
}

// Follows a send run until it ends, with a progress line on a terminal. Each request waits for the end of the
// run, or on a terminal for one progress step, so a short send costs one request, not a whole step.
json follow_send(Backend& backend, const json& started, bool show_progress, InterruptCatch& interrupt) {
  const std::string id = started.value("job", std::string());
  const CancelOnInterrupt cancel(interrupt, backend, id);
  const json wait_request = {
      {"command", "job"}, {"job", id}, {"wait_ms", show_progress ? PROGRESS_STEP_MS : LONG_WAIT_MS}};
  std::unique_ptr<ProgressMeter> meter;
  std::size_t shown = 0;
  const double begin = monotonic_seconds();
  for (;;) {
    json state = backend.call(wait_request);
    if (!state.value("ok", false)) return state;
    // The last line shows the end too, so that even a run shorter than one step leaves its line.
    if (show_progress && (is_state(state, JobState::sending) || is_state(state, JobState::done)) &&
        state["files"].is_array()) {
      std::int64_t total = 0, sent = 0;
      std::size_t index = 0, count = state["files"].size();
      std::string name;
      for (std::size_t i = 0; i < count; ++i) {
        const json& file = state["files"][i];
        total += file.value("size", std::int64_t{0});
        sent += file.value("sent", std::int64_t{0});
        // The file in work: the last one that is no longer waiting.
        if (file.value("status", std::string()) != file_state_name(FileState::pending)) {
          index = i;
          name = file.value("name", std::string());
        }
      }
      if (!meter) meter = std::make_unique<ProgressMeter>(total);
      std::string line = meter->line(monotonic_seconds() - begin, sent,
                                     std::to_string(index + 1) + "/" + std::to_string(count) + " " + name);
      const std::size_t width = utf8_length(line);
      if (width < shown) line += std::string(shown - width, ' ');
      shown = std::max(shown, width);
      write_out(stderr, "\r" + line);
    }
    if (is_state(state, JobState::done) || is_state(state, JobState::failed) || is_state(state, JobState::cancelled)) {
      if (shown > 0) write_out(stderr, "\n");
      return state;
    }
  }
}

Outcome run(const CliCommand& command, Backend& backend) {
  if (command.name == "devices") {
    json answer = backend.call({{"command", "devices"}});
    return answer.value("ok", false) ? Outcome{answer, cli_exit::OK} : failure_outcome(answer);
  }
  if (command.name == "code") {
    json answer = backend.pairing(CODE_PATH, {{"new", command.renew}});
    return answer.value("ok", false) ? Outcome{answer, cli_exit::OK} : failure_outcome(answer);
  }
  if (command.name == "pair") {
    std::string code;
    for (std::size_t i = 1; i < command.operands.size(); ++i) code += command.operands[i];
    json answer = backend.pairing(PAIR_PATH, {{"target", command.operands.front()}, {"code", code}});
    if (answer.value("ok", false)) return {answer, cli_exit::OK};
    // By itself this process has heard nobody on the network.
    if (!backend.is_instance() && answer.value("kind", std::string()) == control_kind::TARGET)
      answer["error"] = answer.value("error", std::string()) +
                        " Zephyrdrop läuft nicht: ohne das laufende Programm kennt der Befehl nur Adressen und "
                        "gekoppelte Geräte.";
    return failure_outcome(answer);
  }
  json request = {{"command", command.name}};
  if (command.to) request["to"] = *command.to;
  if (command.name == "send") {
    json files = json::array();
    for (const std::string& operand : command.operands) {
      // The names travel as JSON text, which cannot carry bytes that are not UTF-8.
      if (!is_valid_utf8(operand))
        return failure_outcome({{"ok", false},
                                {"error", "Der Dateiname ist kein gültiges UTF-8: " + utf8_with_replacement(operand)},
                                {"kind", control_kind::INPUT}});
      std::error_code error;
      // Not normalised: "link/../x" is not "x" when "link" is a symbolic link.
      const fs::path absolute = fs::absolute(path_from_utf8(operand), error);
      if (error)
        return failure_outcome(
            {{"ok", false}, {"error", "Datei nicht gefunden: " + operand}, {"kind", control_kind::INPUT}});
      files.push_back(path_to_utf8(absolute));
    }
    request["files"] = files;
    InterruptCatch interrupt;
    json started = backend.call(request);
    if (!started.value("ok", false)) return failure_outcome(started);
    json state = follow_send(backend, started, is_terminal(stderr), interrupt);
    if (!state.value("ok", false) || !is_state(state, JobState::done)) return failure_outcome(state);
    return {state, cli_exit::OK};
  }
  if (command.name == "clip") {
    std::string text = command.operands.empty() ? read_all_input() : command.operands.front();
    if (command.operands.empty()) {
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
      else if (!text.empty() && text.back() == '\n')
        text.pop_back();
    }
    const char* problem = nullptr;
    if (text.empty())
      problem = "Kein Text angegeben.";
    else if (static_cast<std::int64_t>(text.size()) > MAX_CLIPBOARD_BYTES)
      problem = "Der Text ist größer als 1 MiB.";
    else if (!is_valid_utf8(text))
      problem = "Der Text ist kein gültiges UTF-8.";
    if (problem) return failure_outcome({{"ok", false}, {"error", problem}, {"kind", control_kind::DATA}});
    request["text"] = text;
  }
  json answer = backend.call(request);
  return answer.value("ok", false) ? Outcome{answer, cli_exit::OK} : failure_outcome(answer);
}

// "Eigener Kopplungscode: 123456 (gültig noch 9:58)", or why it no longer pairs.
std::string own_code_text(const json& answer) {
  std::string line = "Eigener Kopplungscode: " + answer.value("code", std::string());
  if (answer.value("locked", false))
    line += " – Code gesperrt (zu viele Fehlversuche) – „zephyrdrop code --new“ erzeugt einen neuen.";
  else if (answer.value("expired", false))
    line += " – Code abgelaufen – „zephyrdrop code --new“ erzeugt einen neuen.";
  else
    line += " (gültig noch " + duration_text(static_cast<double>(answer.value("seconds_left", 0))) + ")";
  return line + "\n";
}

// The human-readable result of a successful command.
std::string result_text(const CliCommand& command, const json& answer) {
  const std::string device = answer.contains("device") ? answer["device"].value("name", std::string()) : "";
  if (command.name == "devices") {
    std::string out;
    for (const json& entry : answer["devices"]) out += device_line(entry);
    return out.empty() ? "Keine Geräte bekannt.\n" : out;
  }
  if (command.name == "code") return own_code_text(answer);
  if (command.name == "pair") return "Gekoppelt mit " + device + "\n";
  if (command.name == "ping")
    return "Antwort von " + device + " in " + std::to_string(answer.value("milliseconds", 0)) + " ms.\n";
  if (command.name == "clip")
    return answer.value("applied", false) ? "Text an " + device + " gesendet.\n"
                                          : "Text an " + device + " gesendet; dort nicht übernommen.\n";
  const std::size_t count = answer["files"].size();
  return (count == 1 ? std::string("1 Datei") : std::to_string(count) + " Dateien") + " an " + device + " gesendet.\n";
}

// The one line of a failure: the failed file's name in front of its own message.
json printable_strings(const json& value) {
  if (value.is_string()) return printable_line(value.get_ref<const std::string&>());
  if (!value.is_structured()) return value;
  json out = value;
  for (auto& element : out) element = printable_strings(element);
  return out;
}

std::string failure_text(const json& answer) {
  std::string message = answer.value("error", std::string("Unbekannter Fehler."));
  if (answer.contains("files") && answer["files"].is_array())
    for (const json& file : answer["files"])
      if (const std::string status = file.value("status", std::string());
          status == file_state_name(FileState::failed) || status == file_state_name(FileState::cancelled))
        return file.value("name", std::string()) + " nicht gesendet: " + file.value("error", message);
  return message;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, const CliOptions& options) {
  const CliParse parsed = parse_command_line(args);
  if (!parsed.command) {
    write_out(stderr, parsed.error + "\n");
    return cli_exit::USAGE;
  }
  const CliCommand& command = *parsed.command;
  if (command.name == "help" || command.help) {
    const std::string topic = command.help ? (command.name == "help" ? "" : command.name)
                                           : (command.operands.empty() ? "" : command.operands[0]);
    write_out(stdout, *usage_text(topic == "help" ? "help" : topic));
    return cli_exit::OK;
  }
  Outcome outcome;
  bool via_instance = false;
  bool port_taken = false;
  // main's thread boundary for the command line: whatever escapes becomes its one line and exit code 1.
  try {
    std::unique_ptr<Backend> backend = connect(options.http_port);
    via_instance = backend->is_instance();
    port_taken = backend->port_taken();
    outcome = run(command, *backend);
  } catch (const CommandError& error) {
    // A refused greeting: what holds the instance's port answered, nothing ran here.
    if (error.kind == control_kind::DENIED) via_instance = true;
    outcome = failure_outcome({{"ok", false}, {"error", error.what()}, {"kind", error.kind}});
  } catch (const std::exception& error) {
    outcome = failure_outcome({{"ok", false}, {"error", error.what()}, {"kind", control_kind::FAILED}});
  }
  outcome.answer["via"] = via_instance ? "instance" : "self";
  // Names in the answer may come from any host on the network; the JSON form escapes them itself.
  const json shown = printable_strings(outcome.answer);
  if (outcome.code != cli_exit::OK) write_out(stderr, "zephyrdrop " + command.name + ": " + failure_text(shown) + "\n");
  if (command.json) {
    write_out(stdout, dump_spaced(outcome.answer) + "\n");
  } else if (outcome.code == cli_exit::OK) {
    write_out(stdout, result_text(command, shown));
    // With the port taken, the note above has said already that the instance was not asked.
    if (command.name == "devices" && !via_instance)
      write_out(stderr, port_taken ? "Nur gekoppelte Geräte, ohne die im Netz gesehenen.\n"
                                   : "Zephyrdrop läuft nicht: nur gekoppelte Geräte, ohne die im Netz gesehenen.\n");
  }
  return outcome.code;
}

}  // namespace zd

/*
 * Carries out signed control requests that reach a running instance. handle_control checks the
 * signature over the raw body, then parses it, checks time and nonce, and only then lets
 * run_control_command act; errors thrown below become failure answers with a kind. A "send" starts
 * a background run and returns its id at once, and later "job" and "cancel" requests find the run
 * by that id. ControlState holds what the requests of one Runtime share: the secret, the used
 * nonces and the runs. Requests that carry time and nonce in their signature header go through
 * local_signature and signed_by_owner, with the same secret and nonce store.
 */
#include "service/control.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/json_text.h"
#include "common/threads.h"
#include "common/utf8.h"
#include "service/control_secret.h"
#include "service/handler.h"
#include "service/http_server.h"
#include "service/runtime.h"
#include "service/transfer_run.h"
#include "storage/files.h"
#include "storage/random.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

// The longest a waiting "job" request holds its answer back while the run goes; well below the command line's
// time-out for an answer.
constexpr std::int64_t MOST_JOB_WAIT_MS = 10000;

json failure(const std::string& message, const std::string& kind) {
  return {{"ok", false}, {"error", message}, {"kind", kind}};
}

json device_json(const SeenDevice& device, bool reachable) {
  return {{"id", device.device_id}, {"name", device.name},     {"platform", device.platform}, {"ip", device.ip},
          {"port", device.port},    {"paired", device.paired}, {"reachable", reachable}};
}

json device_brief(const SeenDevice& device) { return {{"id", device.device_id}, {"name", device.name}}; }

// A missing member and a JSON null both give nullptr; a member of another type is a usage error.
// The pointer leads into `request`, so it is good only while that object lives unchanged.
const std::string* text_member(const json& request, const char* key) {
  const json* value = find_key(request, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_string()) throw CommandError(std::string("„") + key + "“ muss ein Text sein.", control_kind::USAGE);
  return &value->get_ref<const std::string&>();
}

// A missing "to" becomes an empty string, which choose_target reads as "the one paired device".
std::string to_of(const json& request) {
  const std::string* to = text_member(request, "to");
  return to ? *to : std::string();
}

// Without `probe`, reachability comes from what the registry already knows and no connection is
// made. With it, a device counts as reachable only if the answer carries its own id, so another
// device that now has the same address does not pass for it.
json list_devices(Runtime& runtime, bool probe) {
  std::vector<SeenDevice> devices = runtime.registry().visible_devices();
  std::vector<char> reachable(devices.size(), 0);
  if (probe) {
    // All at once: a script waits for the slowest device, not for the sum of their time-outs.
    std::vector<std::future<bool>> answers;
    answers.reserve(devices.size());
    for (const SeenDevice& device : devices) {
      // The device is copied into each task, while the runtime is only referenced. That holds
      // because get() below waits for the tasks, and the futures of std::async also wait in their
      // destructors if this function leaves early.
      answers.push_back(std::async(std::launch::async, [&runtime, device] {
        if (device.ip.empty()) return false;
        try {
          return runtime.client().probe_status(device.ip, device.port, PEER_PROBE_TIMEOUT).device_id ==
                 device.device_id;
        } catch (const std::exception&) {
          // Caught inside the task, because get() would otherwise rethrow it and one silent device
          // would cost the caller the whole list.
          return false;
        }
      }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) reachable[i] = answers[i].get();
  } else {
    const double now = runtime.clock->monotonic();
    for (std::size_t i = 0; i < devices.size(); ++i) reachable[i] = devices[i].online(now);
  }
  json list = json::array();
  for (std::size_t i = 0; i < devices.size(); ++i) list.push_back(device_json(devices[i], reachable[i] != 0));
  return {{"ok", true}, {"devices", list}};
}

// One send run in the background; "job" requests read its state while it goes, "cancel" ends it.
class SendJob {
 public:
  SendJob(std::vector<std::string> paths, const SeenDevice& device)
      : job_(std::move(paths)), device_(device_brief(device)) {}

  void run(Runtime& runtime, const SeenDevice& device) {
    TransferObserver observer;
    // `runtime` and `device` are the copies held by the work closure in start_send, which stays
    // alive for the length of the run.
    observer.done = [this, &runtime, &device](std::size_t i) {
      const JobFile file = job_.snapshot().files.at(i);
      // The window's activity log lists these sends like its own.
      runtime.events->post(
          ev::Log{sent_line(device.name, path_to_utf8(path_from_utf8(file.path).filename()), file.size)});
    };
    // The observer must be in place before the run begins, or a file that finishes early would be
    // missing from the log.
    job_.observe(std::move(observer));
    run_job(runtime, device, job_, true);
  }

  bool cancel() { return job_.cancel(); }

  // At once, or with `wait`, when the run has ended or after `wait`, whichever comes first: the command line
  // follows a run with one request per progress step, or one for the whole run, instead of polling.
  json state(std::chrono::milliseconds wait) const {
    // The whole answer is built from this one snapshot, so the state and the file list belong to
    // the same moment.
    const JobSnapshot now = wait.count() > 0 ? job_.wait_end(wait) : job_.snapshot();
    json files = json::array();
    for (const JobFile& file : now.files) {
      json entry = {{"path", file.path},
                    {"name", path_to_utf8(path_from_utf8(file.path).filename())},
                    {"size", file.size},
                    {"sent", file.sent},
                    {"status", file_state_name(file.state)}};
      if (!file.error.empty()) entry["error"] = file.error;
      files.push_back(entry);
    }
    // "ok" says that the request was answered, not that the send succeeded: a failed run also
    // reports true here, with "state", "error" and "kind" telling the outcome.
    json answer = {{"ok", true}, {"state", job_state_name(now.state)}, {"device", device_}, {"files", files}};
    std::string error = now.error;
    // A cancelled run without an error text of its own still gets one, so the caller has something
    // to print.
    if (now.state == JobState::cancelled && error.empty()) error = CANCELLED_TEXT;
    if (!error.empty()) answer["error"] = error;
    // Only failed and cancelled runs carry a kind. A failed one distinguishes a device that could
    // not be reached from an error later on.
    if (now.state == JobState::failed)
      answer["kind"] = now.unreachable ? control_kind::UNREACHABLE : control_kind::FAILED;
    if (now.state == JobState::cancelled) answer["kind"] = control_kind::CANCELLED;
    return answer;
  }

  // Ended before `cutoff`: long enough ago that nobody asks any more.
  bool ended_before(std::chrono::steady_clock::time_point cutoff) const {
    // A run that is still going has no end time and therefore never counts as old, however long it
    // takes.
    const auto ended = job_.ended_at();
    return ended && *ended < cutoff;
  }

 private:
  TransferJob job_;
  const json device_;
};

}  // namespace

// The send runs of one Runtime by id. Finished runs are kept a while so that a late "job" request still learns the end.
class ControlJobs {
 public:
  // The limit counts the runs in the map, including ended ones that are still kept. A run that
  // ended nine minutes ago still takes one of the 64 places; after more than ten minutes the next
  // add or find drops it.
  static constexpr std::size_t MOST = 64;
  static constexpr std::chrono::minutes KEEP{10};

  std::string add(std::shared_ptr<SendJob> job) {
    std::lock_guard lock(mutex_);
    // Old runs go first, so that they do not count against the limit checked next.
    prune();
    if (jobs_.size() >= MOST) throw CommandError("Zu viele laufende Übertragungen.", control_kind::FAILED);
    std::string id = random_hex_id();
    jobs_[id] = std::move(job);
    return id;
  }
  // A run that never started: it would wait in "preflight" for ever and count against MOST.
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    jobs_.erase(id);
  }
  // The shared pointer keeps the run alive after the lock is released, even if a later prune drops
  // it from the map. A "job" request can thus wait on the run without holding up other requests at
  // the mutex.
  std::shared_ptr<SendJob> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    prune();
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
  }

 private:
  // The caller must already hold mutex_. It is not recursive, so locking it here again would hang.
  void prune() {
    const auto cutoff = std::chrono::steady_clock::now() - KEEP;
    std::erase_if(jobs_, [&](const auto& entry) { return entry.second->ended_before(cutoff); });
  }
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SendJob>> jobs_;
};

namespace {

// Comparing with std::errc goes by the portable condition, so a code from the system category
// matches too when it maps to one of these two.
bool is_denial(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// False only when the system refuses to open the file for this user; other failures are the send's to report.
bool may_read(const fs::path& file) {
#ifdef _WIN32
  const int fd = ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY);
  if (fd >= 0) ::_close(fd);
#else
  // O_NONBLOCK keeps the open from hanging should the path have become a pipe without a writer
  // since its type was looked up.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
#endif
  // errno is read only when the open failed, so the close above cannot have overwritten it.
  return fd >= 0 || !is_denial(std::error_code(errno, std::generic_category()));
}

// All or nothing: the first bad entry throws, before a target is chosen or a run exists. The paths
// that come back are the caller's strings, unchanged and in their order.
std::vector<std::string> checked_files(const json& request) {
  const json* files = find_key(request, "files");
  if (files == nullptr || !files->is_array() || files->empty())
    throw CommandError("Keine Datei angegeben.", control_kind::USAGE);
  std::vector<std::string> paths;
  for (const json& element : *files) {
    if (!element.is_string()) throw CommandError("Dateinamen müssen Texte sein.", control_kind::USAGE);
    const std::string& path = element.get_ref<const std::string&>();
    const fs::path file = path_from_utf8(path);
    // Relative names would be taken from the running instance's working folder, not the caller's.
    if (!file.is_absolute()) throw CommandError("Kein absoluter Pfad: " + path, control_kind::USAGE);
    std::error_code error;
    // Follows symbolic links: a link to a regular file is accepted, a link to a folder is refused
    // below.
    const auto status = fs::status(file, error);
    // Denial is tested before absence, because a folder that may not be searched sets `error` too
    // and its file would otherwise be reported as not found.
    if (is_denial(error) || (fs::is_regular_file(status) && !may_read(file)))
      throw CommandError("Zugriff verweigert: " + path, control_kind::INPUT);
    if (error || !fs::exists(status)) throw CommandError("Datei nicht gefunden: " + path, control_kind::INPUT);
    if (!fs::is_regular_file(status)) throw CommandError("Keine Datei: " + path, control_kind::INPUT);
    paths.push_back(path);
  }
  return paths;
}

json start_send(const std::shared_ptr<Runtime>& runtime, const json& request, const BackgroundStart& start) {
  std::vector<std::string> paths = checked_files(request);
  const SeenDevice device = choose_target(*runtime, to_of(request));
  auto job = std::make_shared<SendJob>(std::move(paths), device);
  // Registered before the work starts, so that the id in the answer can be looked up at once, even
  // when the run ends very quickly.
  const std::string id = runtime->control().jobs().add(job);
  try {
    auto work = [runtime, device, job] { job->run(*runtime, device); };
    bool started = true;
    // A caller that passes `start` decides where the work runs. An exception from it counts as a
    // start that failed.
    if (start)
      start(work);
    else
      // Detached like the window's workers: it owns what it touches, and a quit does not wait for it.
      started = start_detached_thread("zd-control-send", work);
    // Thrown only to reach the handler below, so that both ways of starting share the removal of
    // the job and the message.
    if (!started) throw std::runtime_error("no thread");
  } catch (const std::exception&) {
    runtime->control().jobs().remove(id);
    throw CommandError("Hintergrundaufgabe konnte nicht gestartet werden.", control_kind::FAILED);
  }
  return {{"ok", true}, {"job", id}, {"device", device_brief(device)}};
}

// Carries out one command and returns its success answer; failures leave as exceptions for
// run_control_command to translate. `probe` matters only to "devices".
json run_command(const std::shared_ptr<Runtime>& runtime, const json& request, bool probe,
                 const BackgroundStart& start) {
  const std::string* command = text_member(request, "command");
  if (command == nullptr) throw CommandError("Befehl fehlt.", control_kind::USAGE);
  if (*command == "hello") return {{"ok", true}};
  if (*command == "devices") return list_devices(*runtime, probe);
  if (*command == "send") return start_send(runtime, request, start);
  if (*command == "job" || *command == "cancel") {
    const std::string* id = text_member(request, "job");
    // A missing id and an unknown or expired one get the same error.
    auto job = id ? runtime->control().jobs().find(*id) : nullptr;
    if (!job) throw CommandError("Unbekannte Übertragung.", control_kind::USAGE);
    // "ok" is true whether or not the run could still be stopped; "cancelled" carries what the run
    // itself said.
    if (*command == "cancel") return {{"ok", true}, {"cancelled", job->cancel()}};
    const json* wait = find_key(request, "wait_ms");
    // The wait is kept between 0 and 10000 ms: 60000 becomes 10000, -5 becomes 0, and a missing
    // value or one that is not a number means an answer at once.
    const std::int64_t wait_ms = wait != nullptr && wait->is_number()
                                     ? std::clamp<std::int64_t>(wait->get<std::int64_t>(), 0, MOST_JOB_WAIT_MS)
                                     : 0;
    return job->state(std::chrono::milliseconds(wait_ms));
  }
  if (*command == "ping") {
    const SeenDevice device = choose_target(*runtime, to_of(request));
    std::int64_t milliseconds = 0;
    // Two separate steps, so that a failed preflight is reported as unreachable and a failure
    // after it as a failed command. "clip" below does the same.
    try {
      runtime->client().preflight(device);
    } catch (const std::exception& error) {
      throw CommandError(error.what(), control_kind::UNREACHABLE);
    }
    try {
      milliseconds = runtime->client().send_ping(device);
    } catch (const std::exception& error) {
      throw CommandError(error.what(), control_kind::FAILED);
    }
    return {{"ok", true}, {"device", device_brief(device)}, {"milliseconds", milliseconds}};
  }
  if (*command == "clip") {
    const std::string* text = text_member(request, "text");
    if (text == nullptr) throw CommandError("Text fehlt.", control_kind::USAGE);
    // Counts UTF-8 bytes, not characters: "ä" takes two. The check comes before any connection to
    // the device.
    if (static_cast<std::int64_t>(text->size()) > MAX_CLIPBOARD_BYTES)
      throw CommandError("Die Zwischenablage ist größer als 1 MiB.", control_kind::DATA);
    const SeenDevice device = choose_target(*runtime, to_of(request));
    try {
      runtime->client().preflight(device);
    } catch (const std::exception& error) {
      throw CommandError(error.what(), control_kind::UNREACHABLE);
    }
    bool applied = false;
    try {
      applied = runtime->client().send_clipboard(device, *text, true);
    } catch (const std::exception& error) {
      throw CommandError(error.what(), control_kind::FAILED);
    }
    // "applied" passes on the result of send_clipboard; false there is still a successful command.
    return {{"ok", true}, {"device", device_brief(device)}, {"applied", applied}};
  }
  throw CommandError("Unbekannter Befehl: " + *command, control_kind::USAGE);
}

// The raw body (its signature covers exactly these bytes), or nothing when it is not a plain sized body.
std::optional<std::string> read_body(Exchange& exchange) {
  BodyFraming framing;
  try {
    framing = body_framing(exchange);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // refused like any other body that is not a plain sized one
  }
  const std::optional<std::int64_t> length = framing.length;
  // Decided before the buffer is allocated, so an announced length above the limit costs no
  // memory.
  if (framing.chunked || !length || *length > CONTROL_MAX_BODY) return std::nullopt;
  std::string body(static_cast<std::size_t>(*length), '\0');
  std::size_t have = 0;
  while (have < body.size()) {
    // A read may bring fewer bytes than asked for, hence the loop. Zero before the announced
    // length means that the body broke off, and a partial body is never returned. An announced
    // length of 0 gives an empty string without reading.
    const std::size_t n = exchange.read_some(body.data() + have, body.size() - have);
    if (n == 0) return std::nullopt;
    have += n;
  }
  return body;
}

}  // namespace

// Picks the paired device that `to` names, or throws with a message that helps to choose. An id is
// tried first, then the exact name, then the name without regard to ASCII case. With "Laptop" and
// "laptop" both paired, "Laptop" finds the first in the exact round, while "LAPTOP" matches none
// there and both in the next round, which is refused as ambiguous.
SeenDevice choose_target(Runtime& runtime, const std::string& to) {
  const std::vector<SeenDevice> known = runtime.registry().visible_devices();
  std::vector<SeenDevice> paired;
  for (const SeenDevice& device : known)
    if (device.paired) paired.push_back(device);
  if (to.empty()) {
    if (paired.size() == 1) return paired.front();
    if (paired.empty())
      throw CommandError("Kein Gerät gekoppelt. Kopple zuerst ein Gerät, im Fenster oder mit „zephyrdrop pair“.",
                         control_kind::TARGET);
    throw CommandError("Mehrere Geräte gekoppelt; wähle eines mit --to: " + choices_of(paired) + ".",
                       control_kind::TARGET);
  }
  for (const SeenDevice& device : paired)
    if (device.device_id == to) return device;
  // The unary plus turns both lambdas into plain function pointers of one type, which the braced
  // list needs.
  for (const auto& same : {+[](const std::string&a, const std::string&b) { return a == b; },
                           +[](const std::string&a, const std::string&b) { return equal_ignoring_ascii_case(a, b); }}) {
    std::vector<SeenDevice> named;
    for (const SeenDevice& device : paired)
      if (same(device.name, to)) named.push_back(device);
    if (named.size() == 1) return named.front();
    if (named.size() > 1)
      throw CommandError(
          "Mehrere gekoppelte Geräte heißen „" + to + "“; wähle eines mit --to ID: " + choices_of(named) + ".",
          control_kind::TARGET);
  }
  // Reached only when no paired device matched. An unpaired one is never chosen; it only makes the
  // message more exact.
  for (const SeenDevice& device : known)
    if (!device.paired && (device.device_id == to || equal_ignoring_ascii_case(device.name, to)))
      throw CommandError("„" + to + "“ ist nicht gekoppelt. Kopple es zuerst im Fenster.", control_kind::TARGET);
  throw CommandError(
      "Kein gekoppeltes Gerät „" + to + "“. " +
          (paired.empty() ? std::string("Es ist kein Gerät gekoppelt.") : "Gekoppelt: " + choices_of(paired) + "."),
      control_kind::TARGET);
}

// Turns each outcome into an answer: a CommandError keeps its own kind, and other standard
// exceptions are reported as failed.
json run_control_command(const std::shared_ptr<Runtime>& runtime, const json& request, bool probe,
                         const BackgroundStart& start) {
  try {
    return run_command(runtime, request, probe, start);
  } catch (const CommandError& error) {
    return failure(error.what(), error.kind);
  } catch (const std::exception& error) {
    return failure(error.what(), control_kind::FAILED);
  }
}

// The text signed for the "proof" of an answer. The leading word sets it apart from a signature
// over the bare nonce.
std::string control_proof_text(const std::string& nonce) { return "answer\n" + nonce; }

ControlState::ControlState(const fs::path& folder)
    : folder_(folder),
      nonces_(folder / CONTROL_NONCE_FILE, CONTROL_MAX_SKEW_SECONDS + 5),
      jobs_(std::make_unique<ControlJobs>()) {}

// Defined here because the unique_ptr can delete a ControlJobs only where that class is complete.
ControlState::~ControlState() = default;

// Loads the secret at first need and then keeps it. The result is a copy, so callers use it
// without the lock; it is empty while the secret cannot be loaded.
std::optional<std::string> ControlState::secret() {
  std::lock_guard lock(secret_mutex_);
  if (!secret_) {
    try {
      secret_ = load_or_create_control_secret(folder_);
    } catch (const std::exception&) {
      // Asked again with the next request: the owner may mend the file meanwhile.
    }
  }
  return secret_;
}

// Tries the kept secret first and loads it again only on a mismatch, so that a secret replaced
// while the program runs is accepted without a restart.
bool ControlState::signs(std::string_view message, std::string_view signature) {
  const std::optional<std::string> kept = secret();
  if (kept && control_signature_matches(*kept, message, signature)) return true;
  std::optional<std::string> now;
  try {
    now = load_or_create_control_secret(folder_);
  } catch (const std::exception&) {
    return false;  // the file is not usable now; the one kept stays
  }
  // The same secret has already failed to match above.
  if (now == kept) return false;
  {
    std::lock_guard lock(secret_mutex_);
    // Replaced before the comparison below, so that handle_control, which asks secret() again,
    // makes its proof with the secret that the caller used.
    secret_ = now;
  }
  return control_signature_matches(*now, message, signature);
}

// `time_ms` is in milliseconds and `now` in seconds: 1500 becomes 1.5. A time exactly at the
// permitted skew, early or late, still passes.
bool ControlState::fresh(double time_ms, const std::string& nonce, double now) {
  const double time = time_ms / 1000.0;
  if (time - now > CONTROL_MAX_SKEW_SECONDS || now - time > CONTROL_MAX_SKEW_SECONDS) return false;
  // Asked last, because it uses the nonce up: a request outside the time window leaves no entry.
  return nonces_.first_use(nonce, time, now);
}

// Splits a header of the form "time nonce signature" at its first two spaces. For "1700
// 0123456789abcdef sig" the spaces are at 4 and 21, so the nonce starts at 5 and has 21 - 4 - 1 =
// 16 characters. Anything malformed gives nothing; whether the signature is right is for
// signed_by_owner to decide.
std::optional<LocalSignature> local_signature(const Exchange& exchange) {
  const auto value = exchange.header(LOCAL_SIGNATURE_HEADER);
  if (!value) return std::nullopt;
  const std::string& text = *value;
  const auto first = text.find(' ');
  const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
  if (second == std::string::npos) return std::nullopt;
  LocalSignature signature;
  const std::string time = text.substr(0, first);
  signature.nonce = text.substr(first + 1, second - first - 1);
  signature.signature = text.substr(second + 1);
  // Digits only and at most 15 of them, so that std::stoll below can neither throw nor overflow.
  const bool digits = !time.empty() && time.size() <= 15 && time.find_first_not_of("0123456789") == std::string::npos;
  const bool nonce_ok = signature.nonce.size() >= 16 && signature.nonce.size() <= 128 &&
                        signature.nonce.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!digits || !nonce_ok || signature.signature.empty()) return std::nullopt;
  signature.time_ms = std::stoll(time);
  return signature;
}

// Method and path go into the signed text along with time, nonce and body. An exception from the
// nonce store is not caught here and reaches the caller.
bool signed_by_owner(Runtime& runtime, const LocalSignature& signature, std::string_view method, std::string_view path,
                     std::string_view body) {
  const std::string text = local_request_text(method, path, signature.time_ms, signature.nonce, body);
  // The signature comes before the nonce, so a request that is not the owner's cannot use one up.
  if (!runtime.control().signs(text, signature.signature)) return false;
  return runtime.control().fresh(static_cast<double>(signature.time_ms), signature.nonce, runtime.clock->wall());
}

void handle_control(const std::shared_ptr<Runtime>& runtime, Exchange& exchange) {
  const auto signature = exchange.header(CONTROL_SIGNATURE_HEADER);
  // Without a signature header the body is not even read.
  const std::optional<std::string> body = signature ? read_body(exchange) : std::nullopt;
  // A missing signature, an unusable body and a wrong signature get the same answer, which does
  // not say which it was.
  if (!signature || !body || !runtime->control().signs(*body, *signature)) {
    exchange.send_json(403, failure(CONTROL_REFUSED, control_kind::DENIED));
    return;
  }
  json request;
  try {
    request = json::parse(*body);
  } catch (const json::exception&) {
    // Not JSON: it has no nonce either, and is answered as an invalid request just below.
  }
  const json* nonce = request.is_object() ? find_key(request, "nonce") : nullptr;
  const json* time = request.is_object() ? find_key(request, "time") : nullptr;
  // The nonce needs 16 to 128 characters and the time must be a number. A request refused here has
  // not used up its nonce.
  if (nonce == nullptr || !nonce->is_string() || nonce->get_ref<const std::string&>().size() < 16 ||
      nonce->get_ref<const std::string&>().size() > 128 || time == nullptr || !time->is_number()) {
    exchange.send_json(400, failure("Ungültige Anfrage.", control_kind::USAGE));
    return;
  }
  bool fresh = false;
  try {
    // Must come before the command runs: a nonce that cannot be recorded stops the request, since
    // a repeat of it could not be recognised later.
    fresh = runtime->control().fresh(time->get<double>(), nonce->get<std::string>(), runtime->clock->wall());
  } catch (const std::exception& error) {
    // Signed by the owner, but not to be written down: the owner gets the cause.
    exchange.send_json(503, failure(error.what(), control_kind::FAILED));
    return;
  }
  if (!fresh) {
    exchange.send_json(403, failure(CONTROL_REFUSED, control_kind::DENIED));
    return;
  }
  // Runs without probing, so "devices" answers from the registry and does not wait for other
  // devices.
  json answer = run_control_command(runtime, request, false);
  // Signing the caller's own nonce shows that the answer comes from a holder of the secret. Failed
  // commands get the proof as well; the refusals above do not.
  answer["proof"] = control_signature(runtime->control().secret().value_or(std::string()),
                                      control_proof_text(nonce->get<std::string>()));
  // A failed command is sent with 400, and its body still holds the error and kind. An answer
  // without "ok" would count as failed.
  exchange.send_json(answer.value("ok", false) ? 200 : 400, answer);
}

namespace {
// Changes only A to Z; 'C' is 2 after 'A' and becomes 'c'. The bytes of UTF-8 letters beyond ASCII
// stay as they are, so "Ä" and "ä" remain different.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Lists devices for the messages of choose_target, for example "Laptop (ab12), Tablet (cd34)". The
// ids are included because names may repeat and "to" accepts either.
std::string choices_of(const std::vector<SeenDevice>& devices) {
  std::string out;
  for (const SeenDevice& device : devices) {
    if (!out.empty()) out += ", ";
    out += device.name + " (" + device.device_id + ")";
  }
  return out;
}

}  // namespace zd

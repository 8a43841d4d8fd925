#pragma once
// The commands of the command line, run against a Runtime: either this process's own or, through the control
// route, the running instance's. Requests and answers are JSON objects, the same in both cases.
//
// Request: {"command": "devices" | "ping" | "clip" | "send" | "job" | "cancel" | "hello",
//           "to": "name or id" (optional), "text": "..." (clip), "files": ["absolute path", ...] (send),
//           "job": "id" (job, cancel), "wait_ms": N (job: answer when the run ends or after N ms, at most 10 s)}
// Answer:  {"ok": true, ...} or {"ok": false, "error": "German message", "kind": one of the kinds below}.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "service/control_secret.h"

namespace zd {

class Runtime;
class Exchange;

// What went wrong, for the command line's exit code.
namespace control_kind {
inline constexpr const char* USAGE = "usage";              // a malformed request
inline constexpr const char* INPUT = "input";              // a file that is missing or not a plain file
inline constexpr const char* DATA = "data";                // a text that cannot be sent
inline constexpr const char* TARGET = "target";            // no such paired device, or not clear which one
inline constexpr const char* UNREACHABLE = "unreachable";  // the reachability check failed, nothing was sent
inline constexpr const char* DENIED = "denied";            // the running instance refused the request
inline constexpr const char* FAILED = "failed";            // the device refused or the connection broke
inline constexpr const char* CANCELLED = "cancelled";      // the user stopped the send
}  // namespace control_kind

struct SeenDevice;

// How the command line names devices: a name matches without regard to ASCII case; a list of choices reads
// "Name (id), …".
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b);
std::string choices_of(const std::vector<SeenDevice>& devices);

class CommandError : public std::runtime_error {
 public:
  CommandError(const std::string& message, std::string which) : std::runtime_error(message), kind(std::move(which)) {}
  const std::string kind;
};

// The paired device that `to` names: its id, else its name (exact, then without regard to ASCII case). Without
// `to`, the one paired device. Throws CommandError (TARGET) naming the choices.
SeenDevice choose_target(Runtime& runtime, const std::string& to);

// Runs one command. A send starts in the background and answers {"job": id}; "job" answers its state so far
// (the names of JobState and FileState, transfer_job.h): {"state": "preflight" | "sending" | "done" | "failed" |
// "cancelled", "device": {...}, "files": [{"path", "name", "size", "sent", "status", "error"?}], "error"?,
// "kind"?}; "cancel" stops it and answers {"cancelled": false} when it had ended already. Never throws: failures are
// answers with "ok": false. `probe`: devices asks each paired device itself instead of trusting what the service loops
// last heard (a process without them). `start` runs a send's work in the background; empty: a detached thread (the
// running instance, which does not wait for it at quit). A process that ends after the send passes one that it joins.
using BackgroundStart = std::function<void(std::function<void()> work)>;
nlohmann::ordered_json run_control_command(const std::shared_ptr<Runtime>& runtime,
                                           const nlohmann::ordered_json& request, bool probe,
                                           const BackgroundStart& start = {});

// The route POST /local/control: loopback and program checks are the caller's; this checks the signature,
// freshness and uniqueness of the request, runs it, and signs the answer's nonce.
void handle_control(const std::shared_ptr<Runtime>& runtime, Exchange& exchange);

inline constexpr const char* CONTROL_PATH = "/local/control";
// The answer to a request that is not signed with this user's secret, or not in time, or played again.
inline constexpr const char* CONTROL_REFUSED = "Anfrage nicht berechtigt.";
inline constexpr const char* CONTROL_SIGNATURE_HEADER = "X-Zephyrdrop-Signature";
// How far a request's "time" may lie from this computer's clock.
inline constexpr double CONTROL_MAX_SKEW_SECONDS = 60.0;
inline constexpr std::int64_t CONTROL_MAX_BODY = 8 * 1048576;
// The text whose signature proves that an answer comes from the holder of the secret.
std::string control_proof_text(const std::string& nonce);

class ControlJobs;

// What the signed loopback routes keep between requests, one per Runtime: the secret (read the first time it
// is usable, then kept), the nonces already used (UsedNonces, in the settings folder) and the command line's
// send runs. Its locks are in the Runtime's lock order (runtime.h).
class ControlState {
 public:
  explicit ControlState(const std::filesystem::path& folder);
  ~ControlState();
  ControlState(const ControlState&) = delete;
  ControlState& operator=(const ControlState&) = delete;

  // Nothing while the secret file cannot be used; its reason is for the owner's command line, which reads the
  // file itself, not for whoever asks here.
  std::optional<std::string> secret();
  // Whether `signature` signs `message` under the secret. On a mismatch the file is read once more: the owner
  // may have replaced a secret that leaked, and the command line signs with what the file holds now.
  bool signs(std::string_view message, std::string_view signature);
  // Whether a request signed for `time_ms` (milliseconds since 1970) lies within CONTROL_MAX_SKEW_SECONDS of
  // `now` (wall seconds) and carries a nonce not used before; records the nonce. Throws with a German message
  // when the nonce cannot be written down.
  bool fresh(double time_ms, const std::string& nonce, double now);
  ControlJobs& jobs() { return *jobs_; }

 private:
  const std::filesystem::path folder_;
  std::mutex secret_mutex_;
  std::optional<std::string> secret_;
  UsedNonces nonces_;
  std::unique_ptr<ControlJobs> jobs_;
};

// The signature of a loopback request of the program itself, as LOCAL_SIGNATURE_HEADER carries it.
struct LocalSignature {
  std::int64_t time_ms = 0;
  std::string nonce;
  std::string signature;
};
// Nothing when the header is missing or malformed: such a request is refused before its body is read.
std::optional<LocalSignature> local_signature(const Exchange& exchange);
// Whether `signature` signs this request (method, path and the body that the route read) under this user's
// secret, in time and for the first time; records its nonce (and throws as ControlState::fresh does).
bool signed_by_owner(Runtime& runtime, const LocalSignature& signature, std::string_view method, std::string_view path,
                     std::string_view body);

}  // namespace zd

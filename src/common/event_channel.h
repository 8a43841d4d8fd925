#pragma once
// The one road from service threads and workers to the UI thread: an unbounded FIFO of
// typed events. Any thread posts without blocking; the UI's pump is the only consumer.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/records.h"

namespace zd {
namespace ev {

struct PairCode {
  std::string code;
};
struct ServiceState {
  bool enabled;
};
struct Log {
  std::string text;
};
struct ExternalQuit {};
struct ExternalFiles {
  std::vector<std::string> paths;
};
// A second start of the program asks this one to show its window.
struct ExternalShow {};
struct PingReceived {
  std::string sender;
  std::string message;
};
struct ClipboardReceived {
  std::string sender;
  std::string text;
  bool manual;
};
struct IncomingStart {
  std::string sender;
  std::string file_name;
  std::int64_t length;
};
struct IncomingProgress {
  std::string file_name;
  std::int64_t received;
  std::int64_t total;
};
struct ReceivedFile {
  ReceivedItem item;
};
struct PreflightHint {
  bool reachable;
  std::string device_id;
  std::string device_name;
};
struct PairProbeDone {
  std::string device_id;
};
struct Current {
  std::string text;
};
struct Error {
  std::string text;
};
struct PairDone {
  std::string name;
};
// Another device paired with this one, with this device's code.
struct PeerPaired {
  std::string name;
};
struct PreflightOk {
  SeenDevice device;
  std::vector<std::string> item_ids;
};
struct PreflightFailed {
  std::string text;
};
struct QueueStatus {
  std::string item_id;
  std::string status;
  std::string error;
};
struct TransferProgress {
  std::string item_id;
  double percent;
};
struct SendFinished {
  bool all_sent;
};
struct PingSent {
  std::string device_name;
  std::int64_t milliseconds;
};
// The code took too many wrong attempts and no longer pairs; only a new code does.
struct PairCodeLocked {
  std::string code;
};
// An upload that began with IncomingStart ended without a received file: `cause` is the failure's text (empty
// when unknown); `resent` when the sender sends the file again at once, which is no failure to report.
struct IncomingFailed {
  std::string sender;
  std::string file_name;
  std::string cause = {};
  bool resent = false;
};

}  // namespace ev

using Event =
    std::variant<ev::PairCode, ev::ServiceState, ev::Log, ev::ExternalQuit, ev::ExternalFiles, ev::ExternalShow,
                 ev::PingReceived, ev::ClipboardReceived, ev::IncomingStart, ev::IncomingProgress, ev::ReceivedFile,
                 ev::PreflightHint, ev::PairProbeDone, ev::Current, ev::Error, ev::PairDone, ev::PeerPaired,
                 ev::PreflightOk, ev::PreflightFailed, ev::QueueStatus, ev::TransferProgress, ev::SendFinished,
                 ev::PingSent, ev::PairCodeLocked, ev::IncomingFailed>;

// The wire-independent name of an event's kind ("pair_code", "log", ...).
std::string_view kind_of(const Event& event);

class EventChannel {
 public:
  void post(Event event);
  // Called by post() when it puts an event into the empty channel, on the posting thread and with the channel's
  // lock held (so that clearing it waits for a call under way): the consumer wakes for what came instead of
  // looking on a timer. Set when events already wait, it is called at once.
  void set_waker(std::function<void()> waker);
  // The oldest event, or nothing when the channel is empty; never waits.
  std::optional<Event> try_take();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Event> queue_;
  std::function<void()> waker_;
};

}  // namespace zd

/*
 * Hands events from posting threads to a consumer that sleeps until it is woken. One mutex guards
 * both the queue and the waker, so an event is either announced by post() or found waiting by
 * set_waker(). The waker fires only when the queue turns from empty to filled, so a woken consumer
 * must call try_take() until it returns nothing.
 */
#include "common/event_channel.h"

#include <array>

namespace zd {

// The variant sets the table's size, so a surplus name fails to compile, but a missing or swapped
// one does not: a new alternative needs its name at the same position. The views point at string
// literals and stay valid for the whole run.
std::string_view kind_of(const Event& event) {
  // Same order as the alternatives of Event.
  static constexpr std::array<std::string_view, std::variant_size_v<Event>> names{"pair_code",
                                                                                  "service_state",
                                                                                  "log",
                                                                                  "external_quit",
                                                                                  "external_files",
                                                                                  "external_show",
                                                                                  "ping_received",
                                                                                  "clipboard_received",
                                                                                  "incoming_start",
                                                                                  "incoming_progress",
                                                                                  "received_file",
                                                                                  "preflight_hint",
                                                                                  "pair_probe_done",
                                                                                  "current",
                                                                                  "error",
                                                                                  "pair_done",
                                                                                  "peer_paired",
                                                                                  "preflight_ok",
                                                                                  "preflight_failed",
                                                                                  "queue_status",
                                                                                  "transfer_progress",
                                                                                  "send_finished",
                                                                                  "ping_sent",
                                                                                  "pair_code_locked",
                                                                                  "incoming_failed"};
  return names[event.index()];
}

void EventChannel::post(Event event) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(event));
  // If one of three waiting events is taken, the next post brings the size back to three and wakes
  // nobody. The mutex is not recursive, so the waker must not call back into this channel.
  if (queue_.size() == 1 && waker_) waker_();
}

void EventChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  // Later posts find the queue already filled and stay silent, so events that came before the
  // waker are announced here.
  if (!queue_.empty() && waker_) waker_();
}

std::optional<Event> EventChannel::try_take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::size_t EventChannel::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace zd

#include "service/http_admission.h"

#include <algorithm>
#include <utility>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace zd::httpd {
namespace {

// A connection thread that has served its connection waits this long for the next one before it ends, and at
// most this many wait: a run of many small uploads then costs no thread start and end per request (each end
// also flushes the address space on every core the process ran on).
constexpr auto WORKER_KEEP = std::chrono::seconds(10);
constexpr std::size_t MAX_WAITING_WORKERS = 8;

// At most this many refusals at a time are answered on a thread each, which then reads and drops what the peer
// still sends for a moment (a body already on its way would otherwise reset the connection before the answer is
// read). Beyond them, a flood is answered by the accepting thread, which cannot wait for anything.
constexpr std::size_t MAX_REFUSING = 32;

std::string refusal_bytes(bool source_full) {
  return json_answer_bytes(503, {{"ok", false}, {"error", source_full ? TOO_MANY_FROM_SOURCE : TOO_MANY_IN_ALL}},
                           http_date_now());
}

}  // namespace

const char* const TOO_MANY_FROM_SOURCE =
    "Zu viele gleichzeitige Verbindungen von diesem Gerät. Bitte gleich noch einmal versuchen.";
const char* const TOO_MANY_IN_ALL = "Zu viele gleichzeitige Verbindungen. Bitte gleich noch einmal versuchen.";

void refuse_at_once(NativeSocket s, bool source_full) {
  const std::string answer = refusal_bytes(source_full);
#ifdef _WIN32
  (void)::send(s, answer.data(), static_cast<int>(answer.size()), 0);
#else
  (void)::send(s, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
  end_sending(s);
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
#ifdef _WIN32
    if (::recv(s, sink, static_cast<int>(sizeof sink), 0) <= 0) break;
#else
    if (::recv(s, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
#endif
  }
  close_socket(s);
}

Shared::~Shared() {
  // Only when the server was never stopped: stop_connections empties the queue.
  for (Connection* c : queued) {
    close_socket(c->socket);
    delete c;
  }
}

Admission Shared::admit(Connection& c) {
  std::lock_guard lock(mutex);
  if (stopping) return Admission::drop;
  if (take_place(c, true)) {
    live.insert(&c);
    return Admission::serve;
  }
  c.source_full = source_full(c);
  if (queued.size() < options.max_waiting && queued_like(c) < options.max_waiting_per_source) {
    c.accepted_at = std::chrono::steady_clock::now();
    queued.push_back(&c);
    return Admission::wait;
  }
  return refusal(c);
}

bool Shared::head_read(Connection& c) {
  std::lock_guard lock(mutex);
  if (!c.counted) return false;
  c.head_done = true;
  return true;
}

void Shared::trust(Connection& c) {
  std::lock_guard lock(mutex);
  c.trusted = true;
}

Connection* Shared::release(Connection& c) {
  std::lock_guard lock(mutex);
  live.erase(&c);
  close_socket(std::exchange(c.socket, NO_SOCKET));
  if (c.refused) {
    --refusing;
  } else {
    count_out(c);
  }
  ended.notify_all();
  if (stopping) return nullptr;
  for (auto it = queued.begin(); it != queued.end(); ++it) {
    Connection* next = *it;
    if (!take_place(*next, false)) continue;
    queued.erase(it);
    next->accepted_at = std::chrono::steady_clock::now();
    live.insert(next);
    return next;
  }
  return nullptr;
}

void Shared::expire_waiting(std::vector<Connection*>& refused, std::vector<Connection*>& answered) {
  std::lock_guard lock(mutex);
  if (stopping || queued.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.admission_wait));
  while (!queued.empty() && queued.front()->accepted_at + wait <= now) {
    Connection* c = queued.front();
    queued.pop_front();
    (refusal(*c) == Admission::refuse ? refused : answered).push_back(c);
  }
}

bool Shared::any_queued() {
  std::lock_guard lock(mutex);
  return !queued.empty();
}

std::size_t Shared::active() {
  std::lock_guard lock(mutex);
  return live.size();
}

bool Shared::give_to_waiting_worker(Connection* c) {
  std::lock_guard lock(mutex);
  if (stopping || waiting_workers <= waiting.size()) return false;
  waiting.push_back(c);
  work.notify_one();
  return true;
}

Connection* Shared::next_connection() {
  std::unique_lock lock(mutex);
  if (stopping || waiting_workers >= MAX_WAITING_WORKERS) return nullptr;
  ++waiting_workers;
  work.wait_for(lock, WORKER_KEEP, [&] { return stopping || !waiting.empty(); });
  --waiting_workers;
  if (waiting.empty()) return nullptr;
  Connection* c = waiting.front();
  waiting.pop_front();
  return c;
}

void Shared::stop_connections(const Connection* own) {
  std::unique_lock lock(mutex);
  if (stopping) return;  // waited once already (close() after shutdown())
  stopping = true;
  for (Connection* c : live) {
    c->cut = true;
    cut_socket(c->socket);
  }
  work.notify_all();  // waiting workers end, or serve what was given to them
  // Nobody serves the queued ones; they never got further than the accept.
  for (Connection* c : queued) {
    close_socket(c->socket);
    delete c;
  }
  queued.clear();
  const std::size_t remaining = own && live.count(const_cast<Connection*>(own)) ? 1 : 0;
  ended.wait_until(lock, after(options.shutdown_wait), [&] { return live.size() <= remaining; });
}

bool Shared::source_full(const Connection& c) const {
  if (c.loopback) return !c.own_user && from_other_users >= other_users_share();
  auto it = per_source.find(c.remote);
  return it != per_source.end() && it->second >= options.max_per_source;
}

bool Shared::take_place(Connection& c, bool may_evict) {
  if (c.loopback) {
    if (from_loopback >= options.loopback_connections || source_full(c)) return false;
    ++from_loopback;
    if (!c.own_user) ++from_other_users;
  } else {
    if (source_full(c)) return false;
    if (from_others >= options.max_connections && !(may_evict && evict_a_stranger())) return false;
    ++per_source[c.remote];
    ++from_others;
  }
  c.counted = true;
  return true;
}

void Shared::count_out(Connection& c) {
  if (!std::exchange(c.counted, false)) return;
  if (c.loopback) {
    --from_loopback;
    if (!c.own_user) --from_other_users;
  } else {
    --from_others;
    auto it = per_source.find(c.remote);
    if (it != per_source.end() && --it->second == 0) per_source.erase(it);
  }
}

bool Shared::evict_a_stranger() {
  const SteadyTime young = after(-options.head_grace);
  enum Kind { slow_head, untrusted_request, young_head };
  Connection* oldest = nullptr;
  for (const Kind kind : {slow_head, untrusted_request, young_head}) {
    for (Connection* c : live) {
      if (c->loopback || !c->counted || c->trusted) continue;
      const bool fits =
          kind == untrusted_request ? c->head_done : !c->head_done && (kind == slow_head) == (c->accepted_at < young);
      if (fits && (!oldest || c->accepted_at < oldest->accepted_at)) oldest = c;
    }
    if (oldest) break;
  }
  if (!oldest) return false;
  count_out(*oldest);
  oldest->cut = true;
  cut_socket(oldest->socket);
  return true;
}

std::size_t Shared::queued_like(const Connection& c) const {
  return static_cast<std::size_t>(std::count_if(queued.begin(), queued.end(), [&](const Connection* q) {
    return q->loopback == c.loopback && (c.loopback ? q->own_user == c.own_user : q->remote == c.remote);
  }));
}

Admission Shared::refusal(Connection& c) {
  if (refusing >= MAX_REFUSING) return Admission::answer;
  ++refusing;
  c.refused = true;
  live.insert(&c);
  return Admission::refuse;
}

}  // namespace zd::httpd

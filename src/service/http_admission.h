#pragma once
// Admission of the server's connections: who gets a place, who waits for one, who gives one up, who is refused;
// and the hand-over of admitted connections to the connection threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/http_server.h"
#include "service/http_socket.h"

namespace zd::httpd {

// One accepted connection; the descriptor is closed by the server's bookkeeping (Shared::release), so that a
// shutdown can never cut a descriptor number that has been given to something else meanwhile.
struct Connection {
  NativeSocket socket = NO_SOCKET;
  std::string remote;
  std::uint16_t local_port = 0;
  bool loopback = false;
  bool own_user = false;  // loopback only: opened by the user this server runs as
  CutFlag cut{false};
  // From the accept, or from the moment a waiting connection got its place: the head deadline counts from here.
  SteadyTime accepted_at = std::chrono::steady_clock::now();
  // Guarded by Shared::mutex.
  bool counted = false;      // holds a place in its pool
  bool head_done = false;    // its request head has been read: evicted only after every incomplete head
  bool trusted = false;      // carries a paired device's token: never evicted
  bool refused = false;      // taken in only to be answered 503
  bool source_full = false;  // refused because its own source (not all sources together) had no place left
};

// A refusal of the admission, answered instead of a silent close: the sender can show it and try again.
extern const char* const TOO_MANY_FROM_SOURCE;
extern const char* const TOO_MANY_IN_ALL;

// The refusal for a flood: the answer goes into the empty send buffer of the new socket at once, what the peer
// has sent so far is read, and the socket is closed (so the close sends no reset for unread bytes, as far as they
// have arrived).
void refuse_at_once(NativeSocket s, bool source_full);

enum class Admission {
  serve,   // has its place: serve it
  refuse,  // answer 503 on a thread (counted as refusing)
  wait,    // waits in the queue for a place; the queue owns it now
  answer,  // answer 503 at once (refuse_at_once) and forget it
  drop,    // the server stops: close it
};

// What every connection thread shares with the server, kept alive by each of them.
//
// Admission. Other hosts share max_connections, and one of them holds at most max_per_source; this computer has
// a pool of its own (loopback_connections), of which other users of the computer (and connections whose user is
// unknown) hold at most half together, so the user the server runs as always keeps room. When the pool of other
// hosts is full, the oldest connection whose request head is still incomplete gives its place up to the new
// one, and when there is none, the oldest whose request carries no paired device's token: hosts that trickle
// heads or bodies on many connections cannot lock out a paired device. A connection
// that finds no place waits, unread, in a short queue for one (admission_wait at most); one that cannot wait, or
// waits in vain, is answered 503.
struct Shared {
  HttpServerOptions options;
  HttpServer::Route route;

  std::mutex mutex;
  std::condition_variable ended;
  std::set<Connection*> live;  // every admitted connection, served or waiting for a worker
  std::condition_variable work;
  std::deque<Connection*> waiting;  // admitted, for the next worker that waits
  std::size_t waiting_workers = 0;
  std::deque<Connection*> queued;  // accepted, waiting for a place; owned here until they get one
  std::map<std::string, std::size_t> per_source;
  std::size_t from_others = 0;
  std::size_t from_loopback = 0;
  std::size_t from_other_users = 0;  // of from_loopback: not known to be the server's own user
  std::size_t refusing = 0;
  bool stopping = false;

  ~Shared();

  // Counts a new connection in, queues it, or says how it is refused.
  Admission admit(Connection& c);

  // The connection's request head has been read; false when it lost its place meanwhile (its socket is cut).
  bool head_read(Connection& c);

  void trust(Connection& c);

  // Closes an admitted connection and counts it out. Returns a connection that waited for a place and now has
  // it, for the caller to serve.
  Connection* release(Connection& c);

  // Takes the connections out of the queue that have waited for a place in vain. Each is either refused on a
  // thread (in the first list) or to be answered at once (in the second, with nothing left to count).
  void expire_waiting(std::vector<Connection*>& refused, std::vector<Connection*>& answered);
  // Whether any connection waits for a place.
  bool any_queued();

  std::size_t active();

  // Gives an admitted connection to a worker that waits; false when none is free.
  bool give_to_waiting_worker(Connection* c);

  // Waits (at most WORKER_KEEP) for the next connection for the calling worker; nothing means it ends.
  // Connections given before a stop are still handed out: their sockets are cut, and serving them releases them.
  Connection* next_connection();

  // Cuts every open connection (their reads and writes fail at once) and waits for their threads; a thread
  // that does not end in time keeps what it uses alive by itself.
  void stop_connections(const Connection* own);

 private:
  // The rest holds the mutex.

  std::size_t other_users_share() const { return options.loopback_connections / 2; }

  bool source_full(const Connection& c) const;

  // Gives the connection a place in its pool if there is one; a new connection from another host may take the
  // place of a stranger's (evict_a_stranger).
  bool take_place(Connection& c, bool may_evict);

  void count_out(Connection& c);

  // Cuts the oldest connection from another host that has not sent its whole head within head_grace, else the
  // oldest one whose request carries no paired device's token (a stranger's slow pairing body, say), else the
  // oldest head that is still arriving (a paired device's among them, which strangers' whole requests must not
  // push out the moment it comes), and counts it out at once (its thread ends it soon: its reads fail). A request
  // with a valid token is never cut. False when there is none.
  bool evict_a_stranger();

  // Queued connections of the same source: this computer counts as one for the server's own user and one for
  // the others, so that other users cannot take the owner's turn either.
  std::size_t queued_like(const Connection& c) const;

  Admission refusal(Connection& c);
};

}  // namespace zd::httpd

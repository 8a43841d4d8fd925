// The HTTP server and client on real loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "common/json_text.h"
#include "service/http_client.h"
#include "service/http_server.h"
#include "service/io_deadline.h"
#include "service/raw_http.h"
#include "service/runtime_fixture.h"
#include "support/other_user.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A test peer speaking raw bytes; every read has a deadline so that a broken server fails the test
// instead of hanging it.
class RawPeer {
 public:
  // Connects to the port on `host`, from `source` when one is given.
  explicit RawPeer(std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = {}) {
    // A given source address has to be bound before connecting, which needs an opened socket, here
    // IPv4. Port 0 leaves the choice of the local port to the system. Without a source, connect()
    // opens the socket itself in the address family of `host`.
    if (!source.empty()) {
      socket_.open(tcp::v4());
      socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  // asio::write goes on until all bytes are handed to the system and throws on an error. It has no
  // deadline, so it blocks while the socket buffers are full and the server does not read.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Ends the sending direction only: the server sees the end of the stream, and its answer can
  // still be read.
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  // One read; nullopt at the end of the stream (or a reset); throws on time-out.
  std::optional<std::string> read_some(double seconds = 10.0) {
    char data[65536];
    // The first lambda starts the read and passes its outcome to `done`; the second cancels
    // whatever is pending on the socket. `data` lives on this stack frame, so no read may still be
    // running when the function returns.
    auto r = detail::run_with_deadline(
        io_, seconds,
        [&](auto done) {
          socket_.async_read_some(asio::buffer(data), [done](const auto& e, std::size_t n) { done(e, n); });
        },
        [&] { socket_.cancel(); });
    // The time-out is checked before the error, because a cancelled read can carry an error too
    // and would then pass for an ordinary end of the stream.
    if (r.timed_out) throw std::runtime_error("peer: nothing arrived in time");
    if (r.error) return std::nullopt;
    return std::string(data, r.bytes);
  }
  // Everything until the server closes the connection.
  std::string read_all(double seconds = 10.0) {
    // The time limit applies to each read anew, not to the sum of them. Bytes that read_until()
    // left in received_ are not part of the result.
    std::string all;
    while (auto piece = read_some(seconds)) all += *piece;
    return all;
  }
  std::string read_until(std::string_view marker, double seconds = 10.0) {
    // Searches received_ first, so a marker that arrived together with an earlier one is found
    // without another read. A marker split over two reads is found as well, since the search runs
    // over the whole collected text.
    while (received_.find(marker) == std::string::npos) {
      auto piece = read_some(seconds);
      if (!piece) break;
      received_ += *piece;
    }
    auto end = received_.find(marker);
    // The stream ended without the marker: hand out all that came and leave received_ empty, so
    // that the caller's comparison shows what arrived instead.
    if (end == std::string::npos) return std::exchange(received_, {});
    // The marker belongs to the result, and what follows it stays for the next call. With
    // "\r\n\r\n" as marker, "A\r\n\r\nB" gives "A\r\n\r\n" and keeps "B".
    std::string head = received_.substr(0, end + marker.size());
    received_.erase(0, end + marker.size());
    return head;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::string received_;
};

// A gate that routes wait on until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex so that a waiter cannot miss it between its check and its
  // sleep. There is no way back to closed: later waits pass at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(double seconds = 10.0) {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate that was opened before the wait and wake-ups without cause. The
    // result is false when the time runs out; routes that ignore it simply go on after ten
    // seconds, so a test that fails before open() does not block the server for good.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A server on an ephemeral loopback port, serving on its own thread for the length of a test.
class RunningServer {
 public:
  // The address and port in `options` are overwritten, so callers set only the other fields.
  // Opening runs on the test's thread: a failure throws from here before any thread exists.
  // Whatever the route captures by reference must be declared before this object, so that it is
  // destroyed after the destructor has stopped the server.
  explicit RunningServer(HttpServer::Route route, HttpServerOptions options = {}, std::string bind = "127.0.0.1") {
    options.bind_address = std::move(bind);
    options.port = 0;
    server_ = HttpServer::open(options, std::move(route));
    // The thread gets its own shared_ptr, so the server object stays alive for as long as
    // serve_forever() runs.
    thread_ = std::thread([s = server_] { s->serve_forever(); });
  }
  ~RunningServer() { stop(); }
  void stop() {
    // An empty pointer marks a server that was stopped before. This lets a test call stop() itself
    // and leave the destructor nothing to do.
    if (!server_) return;
    // The order matters: shutdown() makes serve_forever() return, which join() waits for, and only
    // then is the listener closed. Joining first would wait for ever.
    server_->shutdown();
    thread_.join();
    server_->close();
    server_.reset();
  }
  // Asked from the server once and then remembered; 0 means not asked yet. After stop() only a
  // remembered port can be returned, as server_ is empty by then.
  std::uint16_t port() const { return port_ ? port_ : (port_ = server_->port()); }
  // Only valid before stop(), which empties the pointer.
  HttpServer& server() { return *server_; }

 private:
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  mutable std::uint16_t port_ = 0;
};

// What a route saw, shared with the test thread.
struct Seen {
  std::mutex mutex;
  int calls = 0;
  std::string method, target, remote, body, error;
  // Empty when the request has no such header, which an empty string could not tell from a header
  // without a value. Tests also use it for a header other than Expect.
  std::optional<std::string> expect;
  // Runs `change` with the mutex held. The mutex is not recursive, so `change` must not call
  // record() or call_count() itself, and a test holding a lock on it must release it before doing
  // so.
  void record(const std::function<void(Seen&)>& change) {
    std::lock_guard lock(mutex);
    change(*this);
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A route that counts its calls and holds each request until `release` opens, then answers with the source
// address. A request that carries X-Token is marked trusted, as the request handling marks a valid token.
HttpServer::Route held_route(Seen& seen, Gate& release) {
  // Both objects are captured by reference and must outlive the server. The trust mark is set and
  // the call counted before the wait, so once a test sees the count rise, the request is in the
  // route, marked and holding its place.
  return [&seen, &release](Exchange& exchange) {
    if (exchange.header("X-Token")) exchange.mark_trusted();
    seen.record([](Seen& s) { ++s.calls; });
    release.wait();
    exchange.send_json(200, json{{"ok", true}, {"from", exchange.remote_address()}});
  };
}

// The body up to its Content-Length, or up to the end of the stream without one.
std::string read_body(Exchange& exchange) {
  auto length = exchange.header("Content-Length");
  // Without a length, npos serves as a limit that no body reaches, and only the end of the stream
  // stops the loop. std::stoul throws on text that is no number, so this helper is for tests that
  // send a proper length.
  std::size_t want = length ? std::stoul(*length) : std::string::npos;
  std::string body;
  char buffer[4096];
  while (body.size() < want) {
    // Asks for no more than is still missing. For a length of 5000 the first request is for 4096
    // bytes and, if that fills the buffer, the second for 904. Reading on past the length would
    // wait for bytes that a client expecting its answer does not send.
    std::size_t n = exchange.read_some(buffer, std::min(sizeof buffer, want - body.size()));
    // The stream ended early: the shorter body is returned without an error, which the shutdown
    // test relies on.
    if (n == 0) break;
    body.append(buffer, n);
  }
  return body;
}

// An empty answer gives an empty line, and text without a line break comes back whole, since
// substr() accepts npos as a length.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Checks the form only, such as "Sun, 20 Dec 2026 23:27:24 GMT"; whether the weekday fits the date
// is not looked at. Used with regex_match, so nothing may stand before or after it.
const std::regex DATE_PATTERN(
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
    "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");

// The answers to a connection that finds no place, with the Date header as dateless() leaves it.
constexpr const char* TOO_MANY_FROM_SOURCE =
    "Zu viele gleichzeitige Verbindungen von diesem Gerät. Bitte gleich noch einmal versuchen.";
constexpr const char* TOO_MANY_IN_ALL = "Zu viele gleichzeitige Verbindungen. Bitte gleich noch einmal versuchen.";
// Builds the whole expected answer, head and body, with "-" as its date. Comparing it with
// dateless(answer) therefore checks every byte except the time.
std::string busy(const char* text) { return json_answer_bytes(503, json{{"ok", false}, {"error", text}}, "-"); }
std::string dateless(const std::string& answer) {
  // The value pattern stops at the carriage return, so exactly one header line is replaced. An
  // answer without a Date header stays as it is and then fails the comparison.
  return std::regex_replace(answer, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

// ---------------------------------------------------------------------------------------------------------
// The answer bytes

TEST(JsonAnswer, ExactBytesWithUtf8Body) {
  // The expected text keeps the keys in the order given here, not sorted, and has a space after
  // each colon and comma.
  json payload = {{"ok", true}, {"name", "Grüße.txt"}, {"count", 2}};
  std::string body = "{\"ok\": true, \"name\": \"Grüße.txt\", \"count\": 2}";
  // The text has 45 characters but 47 bytes, and Content-Length counts bytes. The assertion ties
  // the literal 47 in the expected head to this body.
  ASSERT_EQ(body.size(), 47u);  // ü and ß take two bytes each
  EXPECT_EQ(json_answer_bytes(200, payload, "Sun, 20 Dec 2026 23:27:24 GMT"),
            "HTTP/1.1 200 OK\r\n"
            "Server: Zephyrdrop/0.12.2\r\n"
            "Date: Sun, 20 Dec 2026 23:27:24 GMT\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 47\r\n"
            "Cache-Control: no-store\r\n"
            "Connection: close\r\n"
            "\r\n" +
                body);
}

TEST(JsonAnswer, StandardReasonPhrases) {
  const std::pair<unsigned, const char*> cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {503, "Service Unavailable"},
  };
  for (const auto& [status, reason] : cases) {
    // The date is passed through as given, so any text does here; only the first line is compared.
    std::string bytes = json_answer_bytes(status, json{{"ok", false}, {"error", "x"}}, "D");
    EXPECT_EQ(status_line(bytes), "HTTP/1.1 " + std::to_string(status) + " " + reason);
  }
}

TEST(JsonAnswer, DateIsAnHttpDate) { EXPECT_TRUE(std::regex_match(http_date_now(), DATE_PATTERN)) << http_date_now(); }

TEST(HttpServer, SendJsonWritesExactlyTheAnswerBytes) {
  json payload = {{"ok", true}, {"message", "Zephyrdrop wird beendet."}, {"name", "Übersicht – ä"}};
  RunningServer server([&](Exchange& exchange) { exchange.send_json(200, payload); });
  RawPeer peer(server.port());
  peer.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = peer.read_all();
  std::smatch date;
  // The date changes from run to run. It is taken out of the answer, checked for its form and fed
  // back into json_answer_bytes(), which makes an exact comparison of all bytes possible.
  ASSERT_TRUE(std::regex_search(answer, date, std::regex("\r\nDate: ([^\r]*)\r\n"))) << answer;
  EXPECT_TRUE(std::regex_match(date[1].str(), DATE_PATTERN));
  EXPECT_EQ(answer, json_answer_bytes(200, payload, date[1].str()));
}

// ---------------------------------------------------------------------------------------------------------
// The request head

TEST(HttpServer, RouteSeesHeadAndSourceAddress) {
  Seen seen;
  RunningServer server([&](Exchange& exchange) {
    seen.record([&](Seen& s) {
      ++s.calls;
      s.method = std::string(exchange.head().method_string());
      s.target = std::string(exchange.head().target());
      s.remote = exchange.remote_address();
      // Asked for in lower case while the client sends "X-ZD-Device-ID": header names are found
      // whatever their case.
      s.expect = exchange.header("x-zd-device-id");
    });
    exchange.send_json(200, json{{"ok", true}});
  });
  RawPeer peer(server.port());
  peer.send("GET /status?x=1 HTTP/1.1\r\nHost: x\r\nX-ZD-Device-ID: abc\r\n\r\n");
  EXPECT_EQ(status_line(peer.read_all()), "HTTP/1.1 200 OK");
  // The route's thread wrote these fields under the same mutex; taking it here makes the reads
  // well ordered with those writes.
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/status?x=1");
  EXPECT_EQ(seen.remote, "127.0.0.1");
  EXPECT_EQ(seen.expect, "abc");
}

TEST(HttpServer, RefusesOtherMethodsAndUnparsableRequestsWithoutTheRoute) {
  Seen seen;
  RunningServer server([&](Exchange& exchange) {
    seen.record([](Seen& s) { ++s.calls; });
    exchange.send_json(200, json{{"ok", true}});
  });
  // Two groups: well-formed requests with a method the server does not serve get 501, and heads
  // that cannot be parsed get 400. The last case fails through the size of its head alone, with a
  // header value of 20000 letters. HEAD is refused like the others and gets a body too.
  const std::pair<std::string, std::string> cases[] = {
      {"PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 501 Not Implemented"},
      {"DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"HEAD /status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Two lengths that disagree leave no way to tell where the body ends.
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 Bad Request"},
      // The name under which the framing fields pass the parser cannot be sent from outside.
      {"POST /x HTTP/1.1\r\n~ontent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, expected] : cases) {
    // A new connection for each case, because read_all() returns only once the server has closed
    // the old one.
    RawPeer peer(server.port());
    peer.send(request);
    std::string answer = peer.read_all();
    EXPECT_EQ(status_line(answer), expected) << request.substr(0, 40);
    EXPECT_THAT(answer, HasSubstr("\r\nServer: Zephyrdrop/0.12.2"));
    EXPECT_THAT(answer, Not(HasSubstr("application/json")));
    // A client may show the body as the failure: German words, never the parser's.
    EXPECT_THAT(answer, ::testing::EndsWith(expected.find("501") != std::string::npos
                                                ? "\r\n\r\nDiese Anfragemethode wird nicht unterstützt.\n"
                                                : "\r\n\r\nUngültige Anfrage.\n"));
  }
  // The counter is the proof that the refusals came from the server itself: the route would have
  // answered 200 and counted.
  EXPECT_EQ(seen.call_count(), 0);
}

TEST(HttpServer, FramingFieldsReachTheRouteAsSent) {
  Seen seen;
  RunningServer server([&](Exchange& exchange) {
    // "-" stands for a missing header, so that a missing one and an empty one look different in
    // the comparison.
    const std::string length = exchange.header("Content-Length").value_or("-");
    const std::string coding = exchange.header("Transfer-Encoding").value_or("-");
    std::string body;
    char buffer[256];
    while (std::size_t n = exchange.read_some(buffer, sizeof buffer)) body.append(buffer, n);
    // `target` carries both framing values in one string, for example "5|chunked", instead of the
    // request target.
    seen.record([&](Seen& s) {
      ++s.calls;
      s.body = body;
      s.target = length + "|" + coding;
    });
    exchange.send_json(200, json{{"ok", true}});
  });
  // The route gets the values as text, unjudged: signs, letters and a number too large for 64 bits
  // arrive unchanged. Two Transfer-Encoding lines are joined to "gzip, chunked", while two equal
  // lengths become a single "2". Lengths that differ do not get this far; the server refuses them
  // with 400.
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: abc\r\n", "abc|-"},
      {"Content-Length: -1\r\n", "-1|-"},
      {"Content-Length: +13\r\n", "+13|-"},
      {"Content-Length: 99999999999999999999999\r\n", "99999999999999999999999|-"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5|chunked"},
      {"content-length: 5\r\ntransfer-encoding: gzip\r\n", "5|gzip"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "-|gzip, chunked"},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "2|-"},
  };
  for (const auto& [fields, expected] : cases) {
    RawPeer peer(server.port());
    // The body bytes look like framing fields: they are body, never head.
    peer.send("POST /upload HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n\r\nContent-Length: 1\r\n");
    // This route reads until the stream ends and ignores the length, so without the half-close it
    // would wait for more bytes.
    peer.shutdown_send();
    EXPECT_EQ(status_line(peer.read_all()), "HTTP/1.1 200 OK") << fields;
    // Lives for one pass of the loop only. The next request's route needs the mutex for record(),
    // and call_count() after the loop locks it again.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.target, expected) << fields;
    // Each field list ends with a line break and the next "\r\n" is the blank line that ends the
    // head. The second "\r\n" is thus already the first two bytes of the body.
    EXPECT_EQ(seen.body, "\r\nContent-Length: 1\r\n") << fields;
  }
  EXPECT_EQ(seen.call_count(), static_cast<int>(std::size(cases)));
}

// ---------------------------------------------------------------------------------------------------------
// The body

TEST(HttpServer, BodyStreamsBufferedBytesThenLaterBytesThenEnd) {
  Seen seen;
  Gate first_part_read;
  std::string first_read;
  RunningServer server([&](Exchange& exchange) {
    char buffer[64];
    // Takes 4 of the 10 bytes that came with the head. The rest must stay available for the next
    // read and not be dropped with the first.
    std::size_t n = exchange.read_some(buffer, 4);
    first_read.assign(buffer, n);
    std::string body = first_read;
    while (body.size() < 10) {
      n = exchange.read_some(buffer, sizeof buffer);
      if (n == 0) break;
      body.append(buffer, n);
    }
    // Opened only after the first ten bytes are read, so the test sends the second part when
    // nothing of the first is left over.
    first_part_read.open();
    // The request has no Content-Length, so this reads to the end of the stream, which the test
    // brings about with shutdown_send().
    body += read_body(exchange);
    // Reading again after the end must give 0 once more, without waiting or failing. The result
    // travels back to the test as "ok".
    bool stays_ended = exchange.read_some(buffer, sizeof buffer) == 0;
    seen.record([&](Seen& s) { s.body = body; });
    exchange.send_json(200, json{{"ok", stays_ended}, {"size", body.size()}});
  });
  RawPeer peer(server.port());
  // The head and the first body bytes travel together, so the parser holds them in its buffer.
  peer.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0123456789");
  ASSERT_TRUE(first_part_read.wait());
  peer.send("abcdefghij");
  peer.shutdown_send();
  std::string answer = peer.read_all();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  // 10 bytes sent with the head and 10 later ones make 20.
  EXPECT_THAT(answer, HasSubstr("{\"ok\": true, \"size\": 20}"));
  EXPECT_EQ(first_read, "0123");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.body, "0123456789abcdefghij");  // raw bytes: no transfer coding undone
}

TEST(HttpServer, ContinueIsSentOnlyWhenTheRouteReadsTheBody) {
  Seen seen;
  RunningServer server([&](Exchange& exchange) {
    // Answers without a single read, so the client must get its refusal and no invitation to send
    // the body.
    if (exchange.head().target() == "/refuse") {
      exchange.send_json(403, json{{"ok", false}, {"error", "Nicht erlaubt."}});
      return;
    }
    char buffer[16];
    std::string body;
    // Stops at exactly 5 bytes, the announced length. The client keeps its connection open, so a
    // read beyond that would wait for the idle time-out.
    while (body.size() < 5) {
      std::size_t n = exchange.read_some(buffer, 5 - body.size());
      if (n == 0) break;
      body.append(buffer, n);
    }
    exchange.send_json(200, json{{"ok", true}, {"body", body}});
  });
  {
    RawPeer peer(server.port());
    // The client holds its body back and waits. An interim answer would come before the 403 in the
    // same stream, so the check of the first line would already notice it.
    peer.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    std::string answer = peer.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden");
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
  }
  {
    RawPeer peer(server.port());
    // Written with a capital C on purpose of the check: the expectation must be recognised
    // whatever its case. The body follows only after the interim answer has arrived, so a server
    // that waited silently would fail the read below.
    peer.send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(peer.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    peer.send("hello");
    std::string answer = peer.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_THAT(answer, HasSubstr("\"body\": \"hello\""));
  }
  {
    // HTTP/1.0 knows no interim answers.
    RawPeer peer(server.port());
    peer.send("POST /read HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    std::string answer = peer.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
  }
}

TEST(HttpServer, CurlUploadGetsContinueAndTheWholeBody) {
#ifdef _WIN32
  GTEST_SKIP() << "drives the host's curl through a POSIX shell, which a Windows test process does not have";
#endif
  test::TempDir dir;
  // 3145745 bytes. The odd 17 keep the size from being a multiple of the 4096-byte buffer in
  // read_body(), so the last read is a short one.
  std::string content(3 * 1024 * 1024 + 17, 'z');
  test::write_file(dir.path() / "big.bin", content);
  Seen seen;
  RunningServer server([&](Exchange& exchange) {
    // Taken before the body is read, and kept to show that curl really asked for an interim
    // answer, as it does by itself for large uploads.
    auto expect = exchange.header("Expect");
    std::string body = read_body(exchange);
    seen.record([&](Seen& s) {
      s.expect = expect;
      s.body = body;
    });
    exchange.send_json(200, json{{"ok", true}, {"size", body.size()}});
  });
  // -sS hides the progress display but keeps error messages, and 2>&1 puts those into the same
  // pipe. Any complaint from curl therefore breaks the exact comparison of the output. --max-time
  // bounds the run if the server never answers.
  std::string command = "curl -sS --max-time 60 -X POST -H 'Content-Type: application/octet-stream' -T '" +
                        (dir.path() / "big.bin").string() + "' http://127.0.0.1:" + std::to_string(server.port()) +
                        "/upload 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called after the pipe is read to its end; it waits for curl and gives its exit status, 0 for
  // success.
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "{\"ok\": true, \"size\": " + std::to_string(content.size()) + "}");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.expect, "100-continue");
  // Compared as a plain truth value, so a difference does not print megabytes of text.
  EXPECT_TRUE(seen.body == content);
}

// ---------------------------------------------------------------------------------------------------------
// Time-outs and the connection cap

class IdleServer : public ::testing::Test {
 protected:
  static HttpServerOptions quick() {
    HttpServerOptions options;
    // Half a second: short enough for the tests to wait it out, and far below the ten seconds a
    // RawPeer allows for a read.
    options.idle_timeout = 0.5;
    return options;
  }
  // Declared before `server`, whose route uses it: members are destroyed in reverse order, so the
  // server has stopped before this goes away.
  Seen seen;
  RunningServer server{[this](Exchange& exchange) {
                         seen.record([](Seen& s) { ++s.calls; });
                         try {
                           std::string body = read_body(exchange);
                           exchange.send_json(200, json{{"ok", true}, {"body", body}});
                         } catch (const std::runtime_error& e) {
                           // The message is kept for the test, and the exception is thrown on so
                           // that the server treats the route as failed and closes the connection
                           // without an answer.
                           seen.record([&](Seen& s) { s.error = e.what(); });
                           throw;
                         }
                       },
                       quick()};
};

TEST_F(IdleServer, SilentPeerIsDroppedDuringTheHead) {
  // Once without a single byte and once with a head that breaks off inside a header name.
  const std::string starts[] = {"", "GET /status HTTP/1.1\r\nHo"};
  for (const auto& start : starts) {
    RawPeer peer(server.port());
    if (!start.empty()) peer.send(start);
    EXPECT_EQ(peer.read_all(), "");
  }
  EXPECT_EQ(seen.call_count(), 0);
  // The place is given back on the server's own thread, possibly a little after the peer sees the
  // close, hence the polling.
  EXPECT_TRUE(test::eventually([&] { return server.server().active_connections() == 0; }, 10.0));
}

TEST_F(IdleServer, SilentPeerIsDroppedDuringTheBody) {
  RawPeer peer(server.port());
  // 10 of 100 announced bytes: the head is complete, so the route runs, and read_body() then waits
  // for 90 bytes that never come until the idle time-out throws.
  peer.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_EQ(peer.read_all(), "");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.error.empty());
}

TEST_F(IdleServer, SlowButSteadyPeerIsServed) {
  // Each pause is shorter than the idle time-out, all of them together are longer.
  const std::string request = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
  RawPeer peer(server.port());
  // The request has 52 bytes, so pieces of 6 make 9 sends, the last with 4 bytes. The pauses add
  // up to 9 x 120 ms = 1.08 s, about twice the time-out of 0.5 s, while each one is well below it.
  for (std::size_t at = 0; at < request.size(); at += 6) {
    peer.send(request.substr(at, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  std::string answer = peer.read_all();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_THAT(answer, HasSubstr("\"body\": \"body\""));
}

TEST(HttpServer, WriteToAPeerThatNeverReadsTimesOut) {
  HttpServerOptions options;
  options.idle_timeout = 0.5;
  Seen seen;
  RunningServer server(
      [&](Exchange& exchange) {
        try {
          // Far more than the socket buffers of both sides hold.
          exchange.send_json(200, json{{"ok", true}, {"text", std::string(64 * 1024 * 1024, 'x')}});
          // Recorded only if the whole answer could be sent. It ends the polling as well, and the
          // comparison at the end then shows "sent" instead of the time-out message.
          seen.record([](Seen& s) { s.error = "sent"; });
        } catch (const std::runtime_error& e) {
          seen.record([&](Seen& s) { s.error = e.what(); });
        }
      },
      options);
  // Stays open and unread until the end of the test. Closing it would end the server's write with
  // a connection error rather than a time-out.
  RawPeer peer(server.port());
  peer.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(seen.mutex);
        return !seen.error.empty();
      },
      30.0));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.error, "Zeitüberschreitung beim Senden der Antwort.");
}

TEST(HttpServer, AnswerWithoutReadingTheBodyStillReachesAClientThatIsSending) {
  // The route answers and never touches the body. Closing a TCP socket with unread data normally
  // resets the connection, and a reset can discard an answer that is already on its way; this test
  // demands that the answer arrives in spite of that.
  RunningServer server([](Exchange& exchange) {
    exchange.send_json(503, json{{"ok", false}, {"error", "Empfang ist pausiert."}});
  });
  ClientConnection connection("127.0.0.1", server.port(), 5.0);
  std::string body(3 * 1024 * 1024, 'b');
  connection.send_head("POST", "/upload", {{"Content-Length", std::to_string(body.size())}});
  // Sends all 3 MiB before looking for an answer, so the server has to take in the bytes even
  // after it has answered.
  connection.send_body(body);
  auto answer = connection.read_answer();
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "{\"ok\": false, \"error\": \"Empfang ist pausiert.\"}");
}

TEST(HttpServer, SourceAddressOfADualStackListenerIsPlainIpv4) {
  HttpServerOptions options;
  options.bind_address = "::";
  options.port = 0;
  std::shared_ptr<HttpServer> server;
  try {
    server = HttpServer::open(options, [](Exchange& exchange) {
      exchange.send_json(200, json{{"ok", true}, {"remote", exchange.remote_address()}});
    });
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  std::thread serving([server] { server->serve_forever(); });
  auto answer = http_request("127.0.0.1", server->port(), "GET", "/status", {}, "", 5.0);
  server->shutdown();
  serving.join();
  EXPECT_EQ(answer.body, "{\"ok\": true, \"remote\": \"127.0.0.1\"}");
}

TEST(HttpServer, LoopbackConnectionsBeyondTheirPoolThatCannotWaitAreAnsweredAtOnce) {
  HttpServerOptions options;
  options.loopback_connections = 2;
  // No queue: a connection that finds both places taken is refused at once instead of waiting for
  // one.
  options.max_waiting = 0;
  Gate release;
  Seen seen;
  RunningServer server(held_route(seen, release), options);
  const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  RawPeer first(server.port()), second(server.port());
  first.send(request);
  second.send(request);
  // Both requests must be in the route before the third connects, or the third could find a free
  // place.
  ASSERT_TRUE(test::eventually([&] { return seen.call_count() == 2; }, 10.0));
  EXPECT_EQ(server.server().active_connections(), 2u);
  {
    RawPeer third(server.port());
    third.send(request);
    EXPECT_EQ(dateless(third.read_all()), busy(TOO_MANY_IN_ALL));
  }
  EXPECT_EQ(seen.call_count(), 2);
  release.open();
  EXPECT_EQ(status_line(first.read_all()), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(second.read_all()), "HTTP/1.1 200 OK");
  // A place is freed only some time after its answer has been read. Without this wait the fourth
  // connection could still find the pool full and, with no queue, be refused.
  ASSERT_TRUE(test::eventually([&] { return server.server().active_connections() == 0; }, 10.0));
  RawPeer fourth(server.port());
  fourth.send(request);
  EXPECT_EQ(status_line(fourth.read_all()), "HTTP/1.1 200 OK");
}

TEST(HttpServer, CapsPerSourceAndInTotalLeaveLoopbackItsOwnPool) {
#ifdef _WIN32
  GTEST_SKIP() << "needs other source addresses made with ip(8), which a Windows test process cannot make";
#endif
  // The server listens on 10.77.0.1; 10.77.0.2 to 10.77.0.4 are other hosts.
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(4));
  HttpServerOptions options;
  options.max_connections = 3;
  options.max_per_source = 2;
  options.loopback_connections = 1;
  options.max_waiting = 0;  // refusals at once; waiting for a place has tests of its own
  Gate release;
  Seen seen;
  RunningServer server(held_route(seen, release), options, "0.0.0.0");
  // Paired devices' requests: none gives its place up.
  const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n\r\n";
  struct Attempt {
    const char* source;   // "" for loopback
    const char* refusal;  // nullptr: served
  };
  const Attempt attempts[] = {
      {"10.77.0.2", nullptr},
      {"10.77.0.2", nullptr},
      {"10.77.0.2", TOO_MANY_FROM_SOURCE},  // the source has its two
      {"10.77.0.3", nullptr},
      {"10.77.0.4", TOO_MANY_IN_ALL},  // all three for other hosts are taken, by paired devices' requests
      {"", nullptr},                   // this computer's own pool
      {"", TOO_MANY_IN_ALL},
  };
  // Keeps the served peers connected and so their places taken. A refused peer is destroyed at the
  // end of its pass.
  std::vector<std::unique_ptr<RawPeer>> held;
  int served = 0;
  for (const auto& a : attempts) {
    auto peer = std::string(a.source).empty() ? std::make_unique<RawPeer>(server.port())
                                              : std::make_unique<RawPeer>(server.port(), "10.77.0.1", a.source);
    peer->send(request);
    if (!a.refusal) {
      ++served;
      // Waits until this request is in the route before the next attempt starts. The expected
      // refusals depend on the order in which the places are taken.
      EXPECT_TRUE(test::eventually([&] { return seen.call_count() == served; }, 10.0)) << a.source;
      held.push_back(std::move(peer));
    } else {
      EXPECT_EQ(dateless(peer->read_all()), busy(a.refusal)) << a.source;
    }
  }
  EXPECT_EQ(seen.call_count(), served);
  release.open();
  for (auto& peer : held) EXPECT_EQ(status_line(peer->read_all()), "HTTP/1.1 200 OK");
  // Freed places are given again.
  ASSERT_TRUE(test::eventually([&] { return server.server().active_connections() == 0; }, 10.0));
  // The server listens on all addresses, so it can be reached under this one too. Having the same
  // address at both ends shows that "from" is still the client's own address.
  RawPeer again(server.port(), "10.77.0.4", "10.77.0.4");
  again.send(request);
  EXPECT_THAT(again.read_all(), HasSubstr("\"from\": \"10.77.0.4\""));
}

TEST(HttpServer, NewConnectionTakesThePlaceOfTheOldestIncompleteHeadThenOfAStrangerNeverOfAPairedDevice) {
#ifdef _WIN32
  GTEST_SKIP() << "needs other source addresses made with ip(8), which a Windows test process cannot make";
#endif
  // The server listens on 10.77.0.1; 10.77.0.2 to 10.77.0.7 are other hosts.
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(7));
  HttpServerOptions options;
  // Small enough that each step below finds the pool full; the per-source limit keeps its default.
  options.max_connections = 3;
  options.head_timeout = 60.0;    // longer than the test: only a new connection ends an incomplete head
  options.admission_wait = 60.0;  // longer than the test: a waiting connection only ever gets a place
  Gate release;
  Seen seen;
  RunningServer server(held_route(seen, release), options, "0.0.0.0");
  const std::string paired = "GET /status HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n\r\n";
  const std::string stranger = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  auto peer = [&](const std::string& source) { return std::make_unique<RawPeer>(server.port(), "10.77.0.1", source); };
  // Two heads that never end, the older first; then a paired device's request: the pool of three is full.
  auto older = peer("10.77.0.2");
  older->send("GET /status HTTP/1.1\r\nX-Pad: a");
  // The count is awaited after each connection, so that the first is certainly the older one.
  // Which head is closed first depends on it.
  ASSERT_TRUE(test::eventually([&] { return server.server().active_connections() == 1; }, 10.0));
  auto newer = peer("10.77.0.2");
  newer->send("GET /status HTTP/1.1\r\nX-Pad: a");
  ASSERT_TRUE(test::eventually([&] { return server.server().active_connections() == 2; }, 10.0));
  std::vector<std::unique_ptr<RawPeer>> answered;
  answered.push_back(peer("10.77.0.3"));
  answered.back()->send(paired);
  ASSERT_TRUE(test::eventually([&] { return seen.call_count() == 1; }, 10.0));
  // Each new request takes the place of the oldest incomplete head, which is closed without a word.
  answered.push_back(peer("10.77.0.4"));
  answered.back()->send(paired);
  EXPECT_TRUE(test::eventually([&] { return seen.call_count() == 2; }, 10.0));
  // An empty result means closed without an answer. The read returns only because the server
  // closed the connection; a head still held would run into the reader's time-out.
  EXPECT_EQ(older->read_all(), "");
  auto slow_stranger = peer("10.77.0.5");
  slow_stranger->send(stranger);
  EXPECT_TRUE(test::eventually([&] { return seen.call_count() == 3; }, 10.0));
  EXPECT_EQ(newer->read_all(), "");
  // No incomplete head is left: the stranger's request gives its place up, a paired device's never does.
  answered.push_back(peer("10.77.0.6"));
  answered.back()->send(paired);
  EXPECT_TRUE(test::eventually([&] { return seen.call_count() == 4; }, 10.0));
  // The stranger's request had already reached the route and still waits at the gate there. Its
  // connection is closed all the same, without an answer.
  EXPECT_EQ(slow_stranger->read_all(), "");
  // Now only paired devices hold the pool: the next waits for a place.
  answered.push_back(peer("10.77.0.7"));
  answered.back()->send(paired);
  release.open();
  const char* sources[] = {"10.77.0.3", "10.77.0.4", "10.77.0.6", "10.77.0.7"};
  // `sources` lists the paired devices in the order in which they were added to `answered`. The
  // last of them got its place only after one of the first three had been answered.
  for (std::size_t i = 0; i < answered.size(); ++i)
    EXPECT_THAT(answered[i]->read_all(), HasSubstr("\"from\": \"" + std::string(sources[i]) + "\""));
  // Four paired requests and the stranger's one: it counts because the route was entered before
  // its connection was closed.
  EXPECT_EQ(seen.call_count(), 5);
}

// A paired device's head that is just arriving is not pushed out by strangers' whole requests: while it is young,
// a stranger's request gives its place up first.
TEST(HttpServer, AHeadThatIsJustArrivingOutlastsAStrangersWholeRequest) {
#ifdef _WIN32
  GTEST_SKIP() << "needs other source addresses made with ip(8), which a Windows test process cannot make";
#endif
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(4));
  HttpServerOptions options;
  // Two places: the stranger's request takes one and the arriving head the other, so the second
  // stranger can only get in by replacing one of them.
  options.max_connections = 2;
  options.head_timeout = 60.0;
  options.head_grace = 60.0;  // longer than the test: the arriving head stays young
  Gate release;
  Seen seen;
  RunningServer server(held_route(seen, release), options, "0.0.0.0");
  const std::string stranger = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  RawPeer first(server.port(), "10.77.0.1", "10.77.0.2");
  first.send(stranger);
  ASSERT_TRUE(test::eventually([&] { return seen.call_count() == 1; }, 10.0));
  RawPeer paired(server.port(), "10.77.0.1", "10.77.0.3");
  // Lacks the blank line at the end, so the server does not yet have a complete head. The token is
  // already in it, but the route that would mark it trusted has not run.
  paired.send("GET /status HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n");
  ASSERT_TRUE(test::eventually([&] { return server.server().active_connections() == 2; }, 10.0));
  RawPeer second(server.port(), "10.77.0.1", "10.77.0.4");
  second.send(stranger);
  ASSERT_TRUE(test::eventually([&] { return seen.call_count() == 2; }, 10.0));
  EXPECT_EQ(first.read_all(), "") << "the older stranger gives its place up";
  // The blank line completes the head. That the request is then served proves that its connection
  // outlasted the second stranger.
  paired.send("\r\n");
  ASSERT_TRUE(test::eventually([&] { return seen.call_count() == 3; }, 10.0));
  release.open();
  EXPECT_THAT(paired.read_all(), HasSubstr("\"from\": \"10.77.0.3\""));
  EXPECT_THAT(second.read_all(), HasSubstr("\"from\": \"10.77.0.4\""));
}

// Uploads of 400 KB at once from one source, a few times its cap: each ends with an answer, 200 for those that
// got a place at once or after waiting for one, 503 with the envelope for those beyond the queue.
TEST(HttpServer, SimultaneousUploadsFromOneSourceBeyondItsCapAllGetAnAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "needs other source addresses made with ip(8), which a Windows test process cannot make";
#endif
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(2));
  HttpServerOptions options;
  options.max_per_source = 2;
  options.max_waiting_per_source = 3;
  options.admission_wait = 60.0;  // longer than the test: the waiting ones get their places
  Gate release;
  std::atomic<int> in_route{0}, most_in_route{0};
  RunningServer server(
      [&](Exchange& exchange) {
        const int now = ++in_route;
        // Raises the maximum to `now` without a lock. When the exchange fails, `seen` is reloaded
        // with the current value and compared again. The loop ends once the exchange succeeds or
        // another thread has stored a value at least as large.
        for (int seen = most_in_route; now > seen && !most_in_route.compare_exchange_weak(seen, now);) {
        }
        // The body is read before the gate, so a served upload has been sent completely while its
        // place stays taken.
        const std::string body = read_body(exchange);
        release.wait();
        // Counted down before the answer goes out. Doing it afterwards could let the next upload
        // enter first and show 3 where only 2 places are in use.
        --in_route;
        exchange.send_json(200, json{{"ok", true}, {"size", body.size()}});
      },
      options, "0.0.0.0");
  constexpr std::size_t UPLOADS = 8;  // 2 served, 3 waiting, 3 refused
  const std::uint16_t port = server.port();
  const std::string body(400 * 1024, 'z');
  std::vector<std::string> answers(UPLOADS);
  std::atomic<int> answered{0};
  std::vector<std::thread> uploads;
  for (std::size_t i = 0; i < UPLOADS; ++i) {
    // Each thread writes only its own element of `answers`, which is sized beforehand, so no lock
    // is needed; the test reads them after the joins.
    uploads.emplace_back([&, i] {
      try {
        test::RawConnection connection("10.77.0.1", port, "10.77.0.2");
        try {
          connection.write(test::post_bytes("/upload", body));
        } catch (const std::exception&) {
          // A refusal may come before the whole body is sent; the answer is read all the same.
        }
        answers[i] = connection.read_until_closed(60.0);
      } catch (const std::exception& e) {
        answers[i] = std::string("failed: ") + e.what();
      }
      // Counted on failures too, so the test can tell that an upload is over whatever its outcome.
      ++answered;
    });
  }
  // The refusals come while the gate is still closed; then the served ones free their places for the waiting.
  EXPECT_TRUE(test::eventually([&] { return answered == 3; }, 30.0));
  release.open();
  for (auto& t : uploads) t.join();
  int served = 0, refused = 0;
  for (const auto& answer : answers) {
    if (status_line(answer) == "HTTP/1.1 200 OK") {
      ++served;
      // 400 x 1024 bytes: the uploads that waited arrive whole as well.
      EXPECT_THAT(answer, HasSubstr("\"size\": 409600"));
    } else {
      ++refused;
      EXPECT_EQ(dateless(answer), busy(TOO_MANY_FROM_SOURCE));
    }
  }
  EXPECT_EQ(served, 5);
  EXPECT_EQ(refused, 3);
  // Exactly the limit for one source: the two places were used at the same time, and the waiting
  // uploads did not exceed them.
  EXPECT_EQ(most_in_route, 2);
}

TEST(HttpServer, ConnectionThatWaitsInVainForAPlaceIsAnswered503) {
  HttpServerOptions options;
  options.loopback_connections = 1;
  // The queue keeps its default size, so the second connection waits. 0.3 s is far below the ten
  // seconds for which the first request is held, so no place becomes free in time.
  options.admission_wait = 0.3;
  Gate release;
  Seen seen;
  RunningServer server(held_route(seen, release), options);
  const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  RawPeer first(server.port());
  first.send(request);
  ASSERT_TRUE(test::eventually([&] { return seen.call_count() == 1; }, 10.0));
  RawPeer second(server.port());
  second.send(request);
  EXPECT_EQ(dateless(second.read_all()), busy(TOO_MANY_IN_ALL));
  release.open();
  EXPECT_EQ(status_line(first.read_all()), "HTTP/1.1 200 OK");
  // The connection that waited in vain was answered by the server alone and did not reach the
  // route.
  EXPECT_EQ(seen.call_count(), 1);
}

TEST(HttpServer, OtherUsersOfThisComputerHoldAtMostHalfOfItsPool) {
#ifndef __linux__
  GTEST_SKIP() << "the user behind a loopback connection is known on Linux only";
#else
  // Gives the reason when another user's connections cannot be made here; the test is then skipped
  // rather than failed.
  if (auto why = test::OtherUserConnections::unavailable()) GTEST_SKIP() << *why;
  HttpServerOptions options;
  options.loopback_connections = 4;
  options.max_waiting = 0;    // a refusal is answered at once
  options.head_timeout = 60;  // the held heads stay for the length of the test
  Seen seen;
  RunningServer server(
      [&](Exchange& exchange) {
        seen.record([](Seen& s) { ++s.calls; });
        exchange.send_json(200, json{{"ok", true}});
      },
      options);
  const std::string unfinished = "GET /status HTTP/1.1\r\nX-Pad: a";
  // One connection of this user first: it does not count towards the other users' half.
  RawPeer mine(server.port());
  mine.send(unfinished);
  ASSERT_TRUE(test::eventually([&] { return server.server().active_connections() == 1; }, 10.0));
  // Another user opens four: two get places, the two after them are refused.
  test::OtherUserConnections other(server.port(), 4, unfinished, 2);
  // Empty on success, otherwise the reason why the other user's side could not run.
  const std::string failure = other.wait();
  if (!failure.empty()) GTEST_SKIP() << failure;
  ASSERT_EQ(other.answers.size(), 2u);
  // The connections are numbered from 0, so 2 and 3 are the third and the fourth: half of the pool
  // of four is two places.
  for (int refused : {2, 3}) {
    ASSERT_EQ(other.answers.count(refused), 1u) << refused;
    EXPECT_EQ(dateless(other.answers[refused]), busy(TOO_MANY_FROM_SOURCE));
  }
  // This user still finds room.
  EXPECT_EQ(test::raw_request(server.port(), "GET /status HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  // The three held heads never became complete, so only the last request reached the route.
  EXPECT_EQ(seen.call_count(), 1);
#endif
}

TEST(HttpServer, HeadMustArriveWithinItsDeadlineHoweverSteadyTheBytes) {
  HttpServerOptions options;
  options.head_timeout = 0.5;
  Seen seen;
  RunningServer server(
      [&](Exchange& exchange) {
        seen.record([](Seen& s) { ++s.calls; });
        exchange.send_json(200, json{{"ok", true}});
      },
      options);
  // A plain descriptor: one thread sends while another reads.
  test::RawConnection peer("127.0.0.1", server.port());
  // One byte every 50 ms: each pause far below the idle time-out, the head never complete in time.
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    // 29 bytes and 400 letters, one every 50 ms, take more than 21 s. That is longer than the 0.5
    // s deadline and also longer than the 15 s allowed for the read below.
    const std::string head = "GET /status HTTP/1.1\r\nX-Pad: " + std::string(400, 'a');
    for (char c : head) {
      try {
        // A write to a connection closed by the other side may still succeed once or twice before
        // the system reports it, so the failure shows up a little after the cut.
        peer.write(std::string(1, c));
      } catch (const std::runtime_error&) {
        cut = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string answer;
  // An exception must not leave the test here: a std::thread that is destroyed before join() ends
  // the whole program.
  EXPECT_NO_THROW(answer = peer.read_until_closed(15.0));
  EXPECT_EQ(answer, "");
  trickle.join();
  EXPECT_TRUE(cut) << "the server waited for the whole trickle";
  EXPECT_EQ(seen.call_count(), 0);
}

TEST(HttpServer, BodyBelowTheMinimumRateIsCutWhileAFastOneIsRead) {
  HttpServerOptions options;
  // At 2000 bytes a second the body of 100000 bytes may take 50 s. The fast peer sends it in one
  // go and is far above that.
  options.min_body_rate = 2000;
  options.body_rate_grace = 0.3;
  Seen seen;
  RunningServer server(
      [&](Exchange& exchange) {
        try {
          std::string body = read_body(exchange);
          exchange.send_json(200, json{{"ok", true}, {"size", body.size()}});
        } catch (const std::runtime_error& e) {
          seen.record([&](Seen& s) { s.error = e.what(); });
          throw;
        }
      },
      options);
  {
    RawPeer fast(server.port());
    fast.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'f'));
    EXPECT_THAT(fast.read_all(), HasSubstr("\"size\": 100000"));
  }
  test::RawConnection slow("127.0.0.1", server.port());
  slow.write("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> done{false};
  // Runs until the server's cut makes a write fail or `done` is set, so the join after the check
  // cannot hang for the whole trickle.
  std::thread trickle([&] {
    // 200 bytes a second: a tenth of the minimum; 100000 bytes would take more than eight minutes.
    for (int i = 0; i < 10000 && !done; ++i) {
      try {
        slow.write("0123456789");
      } catch (const std::runtime_error&) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // EXPECT rather than ASSERT: the test must go on to the join even when the message never comes.
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(seen.mutex);
        return !seen.error.empty();
      },
      20.0));
  done = true;
  trickle.join();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.error, "Die Anfrage kommt zu langsam an.");
}

// ---------------------------------------------------------------------------------------------------------
// Failing routes, shutdown and lifetime

TEST(HttpServer, FailingRouteEndsItsConnectionOnly) {
  RunningServer server([](Exchange& exchange) {
    // Without a return: this target sends its answer and then fails as well. The client must still
    // get the complete status line, while "/before" ends with no byte at all.
    if (exchange.head().target() == "/after") exchange.send_json(200, json{{"ok", true}});
    throw std::runtime_error("kaputt");
  });
  const std::pair<std::string, std::string> cases[] = {{"/before", ""}, {"/after", "HTTP/1.1 200 OK"}};
  for (const auto& [target, expected] : cases) {
    RawPeer peer(server.port());
    peer.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(peer.read_all()), expected) << target;
  }
}

// Which thread serves: a new number for every thread that ever serves, and how many of them are alive.
std::atomic<int> threads_seen{0};
// Raised and lowered by ServingThread's constructor and destructor. It covers the threads in which
// the object below was created, not every thread of the program.
std::atomic<int> threads_alive{0};
struct ServingThread {
  ServingThread() : number(++threads_seen) { ++threads_alive; }
  ~ServingThread() { --threads_alive; }
  const int number;
};
// One object for each thread, in place by its first use there and destroyed when that thread ends.
// Reading `number` in a route therefore counts the thread and starts watching its end.
thread_local ServingThread serving_thread;

TEST(HttpServer, ConnectionsOneAfterAnotherReuseTheirThreadsWhichEndWithTheServer) {
  std::mutex mutex;
  std::set<int> numbers;
  auto server = std::make_unique<RunningServer>([&](Exchange& exchange) {
    {
      std::lock_guard lock(mutex);
      // A thread that serves again inserts the number it already has, so the size of the set is
      // the number of different threads.
      numbers.insert(serving_thread.number);
    }
    exchange.send_json(200, json{{"ok", true}});
  });
  constexpr int REQUESTS = 30;
  for (int i = 0; i < REQUESTS; ++i) {
    RawPeer peer(server->port());
    peer.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(status_line(peer.read_all()), "HTTP/1.1 200 OK");
  }
  {
    std::lock_guard lock(mutex);
    // A thread per connection would make thirty; a connection that comes before the last thread waits again
    // may start one more.
    EXPECT_LE(numbers.size(), 10u);
  }
  server->stop();
  // The waiting threads end with the server, not after their own waiting time.
  EXPECT_TRUE(test::eventually([] { return threads_alive.load() == 0; }, 2.0));
}

TEST(HttpServer, ShutdownCutsOpenConnectionsAndWaitsForTheirThreads) {
  Gate reading;
  std::atomic<bool> route_ended{false};
  std::string body;  // written by the route before it ends, read after shutdown
  auto server = std::make_unique<RunningServer>([&](Exchange& exchange) {
    reading.open();
    // Written without a lock: the test reads it only after stop(), which has to wait for this
    // route to end. read_body() returns the 4 bytes that came, as it treats the cut like any end
    // of the stream.
    body = read_body(exchange);  // the rest of the body never comes: the cut ends the stream
    route_ended = true;
  });
  RawPeer peer(server->port());
  peer.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123");
  ASSERT_TRUE(reading.wait());
  // `route_ended` is checked right after this without polling, so the test fails if stop() returns
  // before the route is through.
  server->stop();
  // Without the cut the route would wait for its idle time-out (60 s), long after shutdown returned.
  EXPECT_TRUE(route_ended);
  EXPECT_EQ(body, "0123");
  EXPECT_EQ(peer.read_all(), "");
}

TEST(HttpServer, ConnectionStuckOutsideItsSocketOutlivesTheServerObject) {
  Gate entered, release;
  auto captured = std::make_shared<std::string>("noch da");
  // Watches the route's copy of the string without keeping it alive. It expires when the last copy
  // of the route is destroyed, and so shows how long the route lives.
  std::weak_ptr<std::string> watch = captured;
  HttpServerOptions options;
  // The route waits at a gate, which cutting its socket cannot end. After 0.2 s the shutdown has
  // to give up waiting for it.
  options.shutdown_wait = 0.2;
  auto server = std::make_unique<RunningServer>(
      [&entered, &release, captured](Exchange& exchange) {
        entered.open();
        release.wait();
        exchange.send_json(200, json{{"ok", true}, {"value", *captured}});
      },
      options);
  // Drops the test's own reference, leaving only the one inside the route.
  captured.reset();
  RawPeer peer(server->port());
  peer.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.wait());
  server.reset();  // shut down, closed and gone while the route still waits for something else than its socket
  // The route is still running and will use its captures, so they must exist although the server
  // object is gone.
  EXPECT_FALSE(watch.expired());
  release.open();
  EXPECT_EQ(peer.read_all(), "");  // its connection was cut at the shutdown
  EXPECT_TRUE(test::eventually([&] { return watch.expired(); }, 10.0));
}

TEST(HttpServer, ShutdownEndsServingAndCloseFreesThePort) {
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  auto server = HttpServer::open(options, [](Exchange& exchange) { exchange.send_json(200, json{{"ok", true}}); });
  auto port = server->port();
  EXPECT_NE(port, 0);
  std::thread serving([server] { server->serve_forever(); });
  EXPECT_EQ(http_request("127.0.0.1", port, "GET", "/status", {}, "", 5.0).status, 200u);
  server->shutdown();
  serving.join();
  server->close();
  // Nobody listens on the port any more, so the connection must fail, which the client reports as
  // a runtime_error.
  EXPECT_THROW(ClientConnection("127.0.0.1", port, 2.0), std::runtime_error);
  // The port is free again.
  options.port = port;
  // Opens the very port that has just served a connection, which must not keep it occupied.
  auto again = HttpServer::open(options, [](Exchange&) {});
  EXPECT_EQ(again->port(), port);
}

TEST(HttpServer, ShutdownBeforeServingMakesServingReturnAtOnce) {
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  auto server = HttpServer::open(options, [](Exchange&) {});
  // No serve_forever() is running yet, so the server has to remember this request until one
  // starts.
  server->shutdown();
  // Serving on a thread of its own, so that serving which never returns fails the test instead of hanging it
  // (the thread then keeps the server alive by itself).
  auto returned = std::make_shared<std::promise<void>>();
  auto done = returned->get_future();
  std::thread([server, returned] {
    server->serve_forever();
    returned->set_value();
  }).detach();
  // At once: no poll step of 0.1 s, let alone serving; the bound is only for a loaded machine.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server->close();
}

TEST(HttpServer, OpenFailsWithSystemErrorWhenThePortIsTaken) {
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  auto first = HttpServer::open(options, [](Exchange&) {});
  // `first` stays open, so its port is really in use when the second server asks for it.
  options.port = first->port();
  EXPECT_THROW(HttpServer::open(options, [](Exchange&) {}), boost::system::system_error);
  // 300 is no valid part of an IPv4 address, so this fails before any binding, yet with the same
  // exception type as a port that is taken.
  options.bind_address = "300.1.2.3";
  EXPECT_THROW(HttpServer::open(options, [](Exchange&) {}), boost::system::system_error);
}

// ---------------------------------------------------------------------------------------------------------
// The client

// A listener that the test drives by hand.
class RawListener {
 public:
  // Listens as soon as it is constructed, on a port chosen by the system. Clients can therefore
  // connect before accept() is called; the system queues them up to the backlog.
  explicit RawListener(int backlog = asio::socket_base::max_listen_connections) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(backlog);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::socket accept(double seconds = 10.0) {
    // The socket is tied to io_ even after it is returned, so the listener must outlive every
    // socket it hands out.
    tcp::socket socket(io_);
    auto r = detail::run_with_deadline(
        io_, seconds, [&](auto done) { acceptor_.async_accept(socket, [done](const auto& e) { done(e, 0); }); },
        [&] { acceptor_.cancel(); });
    if (r.timed_out || r.error) throw std::runtime_error("listener: no connection");
    return socket;
  }
  // Reads what the client sent until `bytes` bytes have arrived or the client stops sending.
  std::string read(tcp::socket& socket, std::size_t bytes, double seconds = 10.0) {
    std::string all;
    char data[65536];
    // One read takes whatever is there, so the result can be longer than `bytes`. Bytes that the
    // client sent in excess then show up in an exact comparison.
    while (all.size() < bytes) {
      auto r = detail::run_with_deadline(
          io_, seconds,
          [&](auto done) {
            socket.async_read_some(asio::buffer(data), [done](const auto& e, std::size_t n) { done(e, n); });
          },
          [&] { socket.cancel(); });
      // A time-out is not reported: the part that arrived is returned, and the caller's comparison
      // shows what is missing.
      if (r.timed_out || r.error) break;
      all.append(data, r.bytes);
    }
    return all;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
};

TEST(HttpClient, SendsExactlyTheGivenHeadAndBody) {
  RawListener listener;
  auto port = listener.port();
  // http_request() blocks until it has the answer, and this thread has to play the server
  // meanwhile, so the request runs on another one.
  auto answer = std::async(std::launch::async, [port] {
    return http_request("127.0.0.1", port, "POST", "/ping?x=1",
                        {{"Content-Type", "application/json"}, {"Content-Length", "11"}, {"X-ZD-Port", "8765"}},
                        "{\"a\": \"ä\"}", 5.0);
  });
  auto socket = listener.accept();
  // The client adds the Host line with the port in it; the other headers follow unchanged and in
  // order. The length 11 counts bytes: the body has 10 characters, and ä takes two bytes.
  std::string expected = "POST /ping?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nContent-Length: 11\r\nX-ZD-Port: 8765\r\n\r\n"
                         "{\"a\": \"ä\"}";
  EXPECT_EQ(listener.read(socket, expected.size()), expected);
  asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")));
  auto result = answer.get();
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, "hi");
}

TEST(HttpClient, ReadsTheKindsOfAnswerBodies) {
  // In turn: a body of known length, one that ends with the connection, a chunked one, an interim
  // answer to be skipped, and an empty one. In the chunked case 3 gives "abc", "2;x=y" gives "de"
  // with its extension ignored, and 0 ends the body: "abcde".
  const std::tuple<std::string, unsigned, std::string> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnein!", 404, "nein!"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbis zum Ende", 200, "bis zum Ende"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
  };
  for (const auto& [raw, status, body] : cases) {
    RawListener listener;
    auto port = listener.port();
    auto answer = std::async(std::launch::async,
                             [port] { return http_request("127.0.0.1", port, "GET", "/status", {}, "", 5.0); });
    auto socket = listener.accept();
    // Waits for the request before answering, so that the answer does not come ahead of it.
    listener.read(socket, 1);
    asio::write(socket, asio::buffer(raw));
    // The answer without a Content-Length is complete only when the stream ends.
    socket.shutdown(tcp::socket::shutdown_send);
    auto result = answer.get();
    EXPECT_EQ(result.status, status) << raw;
    EXPECT_EQ(result.body, body) << raw;
  }
}

TEST(HttpClient, FailuresCarryAMessageForTheUser) {
  enum class Peer { closes_at_once, closes_mid_head, closes_mid_body, garbage, too_large };
  const std::tuple<Peer, std::string, std::string> cases[] = {
      {Peer::closes_at_once, "", "wurde vorzeitig beendet."},
      {Peer::closes_mid_head, "HTTP/1.1 200 OK\r\nContent-Le", "wurde vorzeitig beendet."},
      {Peer::closes_mid_body, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "wurde vorzeitig beendet."},
      {Peer::garbage, "SSH-2.0-OpenSSH\r\n\r\n", "Ungültige Antwort von 127.0.0.1:"},
      {Peer::too_large, "HTTP/1.1 200 OK\r\nContent-Length: 17000000\r\n\r\n", "ist zu groß."},
  };
  for (const auto& [kind, raw, message] : cases) {
    RawListener listener;
    auto port = listener.port();
    auto answer = std::async(std::launch::async,
                             [port] { return http_request("127.0.0.1", port, "GET", "/status", {}, "", 5.0); });
    {
      // The socket is closed at the end of this block, which is what breaks the answer off. In the
      // last case not one byte of the body follows, so the complaint about the size must come from
      // the announced length alone.
      auto socket = listener.accept();
      listener.read(socket, 1);
      if (!raw.empty()) asio::write(socket, asio::buffer(raw));
    }
    try {
      answer.get();
      ADD_FAILURE() << "no failure for " << raw;
    } catch (const std::runtime_error& e) {
      // Only a part is compared, as the full message can contain the port, which differs from run
      // to run.
      EXPECT_THAT(e.what(), HasSubstr(message)) << raw;
    }
  }
}

TEST(HttpClient, RefusedConnectionNamesTheAddress) {
  std::uint16_t port;
  {
    RawListener listener;
    // The port was free a moment ago and its listener is closed at the end of this block, so a
    // connection to it is refused.
    port = listener.port();
  }
  try {
    ClientConnection connection("127.0.0.1", port, 2.0);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const std::runtime_error& e) {
    // Only the beginning is fixed; what follows is the reason, whose wording is left open here.
    EXPECT_THAT(e.what(), StartsWith("Verbindung zu 127.0.0.1:" + std::to_string(port) + " fehlgeschlagen: "));
  }
}

TEST(HttpClient, TimesOutWhenTheServerNeverAnswers) {
  RawListener listener;
  auto port = listener.port();
  auto answer =
      std::async(std::launch::async, [port] { return http_request("127.0.0.1", port, "GET", "/status", {}, "", 0.3); });
  // Keeps the connection open without a word. If the socket were dropped, the client would report
  // an early end instead of a time-out.
  auto socket = listener.accept();
  try {
    answer.get();
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Zeitüberschreitung bei 127.0.0.1:" + std::to_string(port) + ".");
  }
}

TEST(HttpClient, SendTimesOutWhenThePeerStopsReading) {
  RawListener listener;
  ClientConnection connection("127.0.0.1", listener.port(), 0.3);
  auto socket = listener.accept();  // accepted, never read: the socket buffers fill up
  // Announces 1 GiB, the same as the 1024 pieces of 1 MiB that the loop sends at most, so the body
  // never exceeds its length.
  connection.send_head("POST", "/upload", {{"Content-Length", "1073741824"}});
  const std::string piece(1 << 20, 'x');
  std::string failure;
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < 1024 && failure.empty(); ++sent) {
    try {
      // The first pieces disappear into the socket buffers and succeed. Once these are full the
      // call makes no progress and fails after 0.3 s.
      connection.send_body(piece);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  EXPECT_EQ(failure, "Zeitüberschreitung bei 127.0.0.1:" + std::to_string(listener.port()) + ".");
  // One stalled write times out; the buffers take only a few pieces before that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(HttpClient, ConnectTimesOutWhenTheListenerNeverAccepts) {
  RawListener listener(0);  // the smallest backlog; nobody accepts
  std::vector<std::unique_ptr<ClientConnection>> held;
  std::string failure;
  // How many connections the system queues despite the backlog of 0 differs, so the test connects
  // until one attempt gets no reply. The successful ones stay open in `held`.
  for (int attempt = 0; attempt < 20 && failure.empty(); ++attempt) {
    try {
      held.push_back(std::make_unique<ClientConnection>("127.0.0.1", listener.port(), 0.3));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  EXPECT_EQ(failure, "Zeitüberschreitung bei 127.0.0.1:" + std::to_string(listener.port()) + ".");
}

TEST(HttpClient, RefusesLineBreaksInTheHead) {
  RawListener listener;
  ClientConnection connection("127.0.0.1", listener.port(), 2.0);
  // A line break in a value would start a header line of its own, here "X-Evil: 1". The same holds
  // for one in the request target below, so both must be refused.
  EXPECT_THROW(connection.send_head("GET", "/x", {{"X-ZD-File-Name", "a\r\nX-Evil: 1"}}), std::runtime_error);
  EXPECT_THROW(connection.send_head("GET", "/x HTTP/1.1\r\nHost: y", {}), std::runtime_error);
}

TEST(HttpClient, ExchangeWithTheRealServer) {
  RunningServer server([](Exchange& exchange) {
    std::string body = read_body(exchange);
    exchange.send_json(200, json{{"ok", true}, {"echo", body}, {"target", std::string(exchange.head().target())}});
  });
  std::string payload = dump_spaced(json{{"text", "Grüße"}});
  // size() counts bytes, which is what Content-Length needs: ü and ß take two each.
  HeaderList headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(payload.size())}};
  auto answer = http_request("127.0.0.1", server.port(), "POST", "/clipboard", headers, payload, 5.0);
  EXPECT_EQ(answer.status, 200u);
  // The payload is JSON text itself and comes back as a string value, so its quotes are escaped in
  // the answer. Building the expected text with the same function takes care of that.
  EXPECT_EQ(answer.body, dump_spaced(json{{"ok", true}, {"echo", payload}, {"target", "/clipboard"}}));

  // Header by header with the body in pieces, as an upload does it.
  ClientConnection connection("127.0.0.1", server.port(), 5.0);
  connection.send_head("POST", "/upload", {{"Content-Length", "6"}, {"Connection", "close"}});
  connection.send_body("abc");
  // The two pieces add up to the announced 6 bytes. The server reads exactly that many and answers
  // while the connection is still open.
  connection.send_body("def");
  auto streamed = connection.read_answer();
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_THAT(streamed.body, HasSubstr("\"echo\": \"abcdef\""));
}

}  // namespace
}  // namespace zd

// The requests to a running instance, against a scripted loopback listener (exact bytes on the wire) and
// against real zd_headless instances.
#include "desktop/running_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "service/control_secret.h"
#include "storage/files.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One captured request: the head as received and the body.
struct Captured {
  // Runs up to and including the blank line, so the last header still ends in CRLF and can be
  // searched for as "\r\nName: value\r\n". If the blank line did not arrive, all received bytes
  // are here and the body is empty.
  std::string head;
  std::string body;
};

// Accepts connections on 127.0.0.1 one at a time and answers each with the next scripted reply; an empty
// reply means "say nothing and hold the connection until the client gives up". After the script the listener
// closes, so further requests are refused.
class ScriptedListener {
 public:
  // With repeat_last the listener stays open and keeps giving the final reply until it is
  // destroyed; the script then needs at least one entry, because serve() indexes the last one.
  explicit ScriptedListener(std::vector<std::string> replies, bool repeat_last = false)
      : replies_(std::move(replies)), repeat_last_(repeat_last) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // getsockname below reads back which one it was.
    address.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listener");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: the socket already listens and port_ is set, so a client may connect as soon
    // as the constructor returns and waits in the backlog until serve() accepts it.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() may itself close fd_ and set it to -1, so the descriptor is looked
  // at only after the join. This avoids a race and a second close.
  ~ScriptedListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) test::close_socket(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Hands out a copy under the lock, since the serving thread may still be appending. A request is
  // stored before its reply goes out, so a caller that has received the reply finds it here.
  std::vector<Captured> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::size_t index = 0;
    while (!stop_) {
      // Closing the listening socket, rather than just not accepting, is what makes later
      // connections refused. With three replies this happens right after the third one has been
      // sent.
      if (index >= replies_.size() && !repeat_last_) {
        test::close_socket(fd_);
        fd_ = -1;
        return;
      }
      pollfd p{};
      p.fd = static_cast<decltype(p.fd)>(fd_);
      p.events = POLLIN;
      // The short wait lets the loop look at stop_ about every 20 ms, so the destructor's join
      // does not hang on an idle listener.
      if (test::poll(&p, 1, 20) <= 0) continue;
      int client = test::accept_cloexec(fd_);
      if (client < 0) continue;
      Captured request = read_request(client);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // The index stays within the script: with two replies and repeat_last, the requests 0, 1, 2,
      // 3 get the replies 0, 1, 1, 1.
      const std::string& reply = replies_[std::min(index, replies_.size() - 1)];
      ++index;
      if (reply.empty()) {
        // Silent: wait until the client hangs up (or the test ends).
        char c;
        while (!stop_) {
          pollfd q{};
          q.fd = static_cast<decltype(q.fd)>(client);
          q.events = POLLIN;
          // Further bytes from the client are read and dropped; only a closed or failed connection
          // ends the hold.
          if (test::poll(&q, 1, 20) > 0 && ::recv(client, &c, 1, 0) <= 0) break;
        }
      } else {
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      test::close_socket(client);
    }
  }
  // Collects one request until the head and the announced body are in, the client closes, or five
  // seconds pass. Whatever arrived by then is returned, so a cut-off request shows up as a failed
  // expectation instead of a hang.
  Captured read_request(int client) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // The 4 is the CRLFCRLF after the head. With head_end at 96 and a Content-Length of 2,
      // reading stops at 96 + 4 + 2 = 102 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) break;
      pollfd p{};
      p.fd = static_cast<decltype(p.fd)>(client);
      p.events = POLLIN;
      if (test::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      // Searches everything received so far, not just the latest piece, so a blank line split
      // across two reads is still found. Once it is found, the length is not parsed again.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, head_end);
        // Header names are case-insensitive, so the search runs on a lower-case copy. The cast to
        // unsigned char is needed because tolower is undefined for negative values.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:"; stoul skips the blank after it and stops at
        // the line end. Without the header, wanted stays 0 and the request ends with its head.
        if (at != std::string::npos) wanted = std::stoul(lower.substr(at + 17));
      }
    }
    if (head_end == std::string::npos) return {data, ""};
    return {data.substr(0, head_end + 4), data.substr(head_end + 4)};
  }

  std::vector<std::string> replies_;
  bool repeat_last_;
  // Owned by the serving thread while it runs; -1 once the script has run out and the socket is
  // closed.
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<Captured> requests_;
  std::thread thread_;
};

// Builds a complete reply whose Content-Length counts bytes, so {"ok": true} announces 12.
// Statuses other than 200 and 404 share one reason phrase; the tests vary the number and the body.
std::string answer(int status, const std::string& body) {
  std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port on which nothing listens (bound once, then released).
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The number has to be read before the close, while the socket still has its address.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  test::close_socket(fd);
  return ntohs(address.sin_port);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The secret in the temporary home's settings folder, which the requests are signed with.
class ForwardShare : public test::TempHome {};
class RequestRunningQuit : public test::TempHome {};

// Whether the captured request carries a signature of `path` and `body` under this user's secret.
bool signed_for(const Captured& request, const std::string& path, const std::string& body) {
  // The leading CRLF ties the match to the start of a header line, so the name inside another
  // header's value does not count.
  const std::string name = std::string("\r\n") + LOCAL_SIGNATURE_HEADER + ": ";
  const auto at = request.head.find(name);
  if (at == std::string::npos) return false;
  const auto start = at + name.size();
  // The value holds three fields separated by blanks: the time in milliseconds, the nonce and the
  // signature. A missing field stays empty or zero and fails the checks below.
  std::istringstream value(request.head.substr(start, request.head.find("\r\n", start) - start));
  std::int64_t time_ms = 0;
  std::string nonce, signature;
  value >> time_ms >> nonce >> signature;
  // Milliseconds become seconds before the comparison with the wall clock; a signing time up to
  // five seconds off in either direction passes.
  const double skew = static_cast<double>(time_ms) / 1000.0 - system_clock()->wall();
  return skew < 5 && skew > -5 &&
         control_signature_matches(load_or_create_control_secret(app_data_dir()),
                                   local_request_text("POST", path, time_ms, nonce, body), signature);
}

TEST_F(ForwardShare, SendsThePathsAsOneJsonObjectWithTheHeaders) {
  ScriptedListener listener({answer(200, R"({"ok": true, "count": 3})")});
  // A relative path, one with a blank, and one with non-ASCII letters and quotes: the first must
  // not be resolved, and in the JSON only the quotes need escaping.
  const std::vector<std::string> paths = {"rel/a.txt", "/abs/b c.txt", "\xc3\xa4\xe2\x80\x9c\"q\".txt"};
  EXPECT_TRUE(forward_share_to_running(paths, listener.port()));
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_THAT(r.head, StartsWith("POST /local/enqueue HTTP/1.1\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: application/json; charset=utf-8\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nConnection: close\r\n"));
  // Non-ASCII travels as itself, in command-line order, paths unchanged.
  const std::string body = "{\"paths\": [\"rel/a.txt\", \"/abs/b c.txt\", \"\xc3\xa4\xe2\x80\x9c\\\"q\\\".txt\"]}";
  EXPECT_EQ(r.body, body);
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_TRUE(signed_for(r, "/local/enqueue", body)) << r.head;
}

TEST_F(ForwardShare, SuccessOnlyWithStatus200AndOkTrue) {
  struct Case {
    const char* label;
    std::string reply;
    bool expected;
  };
  // Both conditions are needed: 400 with ok true fails just like 200 with ok false, and the number
  // 1 does not pass for true.
  const std::vector<Case> cases = {
      {"ok true", answer(200, R"({"ok": true})"), true},
      {"ok false", answer(200, R"({"ok": false, "error": "x"})"), false},
      {"empty body is an empty object", answer(200, ""), false},
      {"ok missing", answer(200, R"({"count": 1})"), false},
      {"ok not a boolean", answer(200, R"({"ok": 1})"), false},
      {"not an object", answer(200, "[true]"), false},
      {"not JSON", answer(200, "ok"), false},
      {"status 400 with ok true", answer(400, R"({"ok": true})"), false},
      {"status 403", answer(403, R"({"ok": false, "error": "Nur lokal erlaubt."})"), false},
  };
  for (const auto& c : cases) {
    // A fresh listener for each case, as a one-reply script closes its port after use.
    ScriptedListener listener({c.reply});
    EXPECT_EQ(forward_share_to_running({"a"}, listener.port()), c.expected) << c.label;
  }
}

TEST_F(ForwardShare, WithoutAUsableSecretNothingIsSent) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are a POSIX matter";
#else
  const std::filesystem::path secret = app_data_dir() / CONTROL_SECRET_FILE;
  // The file has to exist before its mode can be changed; read permission for others then makes it
  // unusable.
  load_or_create_control_secret(secret.parent_path());
  std::filesystem::permissions(secret, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  // Two successful replies are ready, one for each call, so a false result cannot come from a
  // refused connection.
  ScriptedListener listener({answer(200, R"({"ok": true})"), answer(200, R"({"ok": true})")});
  EXPECT_FALSE(forward_share_to_running({"a"}, listener.port()));
  EXPECT_FALSE(request_running_quit(2.0, listener.port()));
  EXPECT_TRUE(listener.requests().empty());
#endif
}

TEST_F(ForwardShare, NoPathsSendsNothing) {
  ScriptedListener listener({answer(200, R"({"ok": true})")});
  // The listener would have reported success, so false comes from the empty list alone.
  EXPECT_FALSE(forward_share_to_running({}, listener.port()));
  EXPECT_TRUE(listener.requests().empty());
}

TEST_F(ForwardShare, PathThatIsNotUtf8StaysHere) {
  ScriptedListener listener({answer(200, R"({"ok": true})")});
  // The byte 0xff does not occur in UTF-8. One such path holds back the whole request; "ok.txt" is
  // not sent on its own.
  EXPECT_FALSE(forward_share_to_running({"ok.txt", "bad\xff.txt"}, listener.port()));
  EXPECT_TRUE(listener.requests().empty());
}

TEST_F(ForwardShare, RefusedAndSilentInstancesGiveFalse) {
  EXPECT_FALSE(forward_share_to_running({"a"}, closed_port()));
  ScriptedListener silent({""});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(forward_share_to_running({"a"}, silent.port()));
  // The limit is far above the time-out, so a slow machine does not fail the test while an endless
  // wait does.
  EXPECT_LT(seconds_since(start), 5.0) << "the 1.2 s time-out must end the wait";
}

TEST_F(RequestRunningQuit, SendsQuitThenWatchesStatusUntilRefused) {
  // One reply for the quit and two for the status; the next status request then meets a closed
  // port, which counts as gone and gives true.
  ScriptedListener listener({answer(200, R"({"ok": true, "message": "Zephyrdrop wird beendet."})"),
                             answer(200, R"({"ok": true})"), answer(200, R"({"ok": true})")});
  EXPECT_TRUE(request_running_quit(2.0, listener.port()));
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].head, StartsWith("POST /local/quit HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nContent-Length: 2\r\n"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(requests[0].body, "{}");
  // The signature covers an empty body although "{}" is sent, so the expected text differs from
  // the captured body.
  EXPECT_TRUE(signed_for(requests[0], "/local/quit", "")) << "the body is not read, nor signed: " << requests[0].head;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].head, StartsWith("GET /status HTTP/1.1\r\n"));
    EXPECT_THAT(requests[i].head, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(requests[i].body, "");
  }
}

TEST_F(RequestRunningQuit, QuitAnswerDecidesOnlyByStatus) {
  {
    // ok false but 200: still counts; a non-200 status answer to /status means gone.
    ScriptedListener listener({answer(200, R"({"ok": false, "error": "x"})"), answer(404, R"({"ok": false})")});
    EXPECT_TRUE(request_running_quit(2.0, listener.port()));
  }
  {
    ScriptedListener listener({answer(403, R"({"ok": false, "error": "Nur lokal erlaubt."})")});
    EXPECT_FALSE(request_running_quit(2.0, listener.port()));
    // The script is used up after one reply, so the count of one shows the refusal itself ended
    // the call.
    EXPECT_EQ(listener.requests().size(), 1u) << "no status watch after a refused quit";
  }
}

TEST_F(RequestRunningQuit, InstanceThatKeepsAnsweringIsNotGone) {
  // The last reply repeats, so the port stays open and only the 0.6 s deadline can end the watch.
  ScriptedListener listener({answer(200, R"({"ok": true})"), answer(200, R"({"ok": true})")}, /*repeat_last=*/true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_running_quit(0.6, listener.port()));
  EXPECT_LT(seconds_since(start), 5.0);
  // Three means the quit and at least two status requests.
  EXPECT_GE(listener.requests().size(), 3u) << "status is asked again and again until the deadline";
}

TEST_F(RequestRunningQuit, SilentStatusCountsAsGone) {
  // The quit is accepted, then the status request is held without an answer. Silence at this stage
  // means gone, whereas silence to the quit itself gives false, as the next test shows.
  ScriptedListener listener({answer(200, R"({"ok": true})"), ""});
  EXPECT_TRUE(request_running_quit(2.0, listener.port()));
}

TEST_F(RequestRunningQuit, NothingListeningAndSilentQuitGiveFalse) {
  EXPECT_FALSE(request_running_quit(2.0, closed_port()));
  ScriptedListener silent({""});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_running_quit(2.0, silent.port()));
  EXPECT_LT(seconds_since(start), 5.0) << "the 0.7 s time-out must end the wait";
}

}  // namespace
}  // namespace zd

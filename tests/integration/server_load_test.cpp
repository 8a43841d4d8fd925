// The HTTP server under hostile load, inside this test's own network namespace: a LAN host trickling bytes on
// hundreds of connections must lock out neither other hosts nor this computer's own requests, and running out of
// file descriptors must refuse connections instead of leaving them hanging.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/running_instance.h"
#include "service/raw_http.h"
#include "service/runtime_fixture.h"
#include "support/peer/peer_process.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// In this test's namespace the server is reached at 10.77.0.1; 10.77.0.2 to 10.77.0.6 stand for other hosts.
constexpr int LAN_HOSTS = 6;

// A connection from `source` to 10.77.0.1:port; -1 when it cannot be made.
int connect_from(const std::string& source, std::uint16_t port, const std::string& host = "10.77.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the connections the server closes (an end of stream or a reset) within `seconds`, counting until
// `enough` are closed; the others stay open and silent.
std::size_t closed_within(const std::vector<int>& fds, double seconds, std::size_t enough) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  while (count < std::min(enough, fds.size())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> open;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!closed[i]) {
        open.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    if (::poll(open.data(), open.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (!open[k].revents) continue;
      char c;
      if (::recv(open[k].fd, &c, 1, MSG_DONTWAIT) <= 0) {
        closed[index[k]] = true;
        ++count;
      }
    }
  }
  return count;
}

TEST(SlowClients, ThreeHundredTricklersLockOutNeitherOtherHostsNorThisComputer) {
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(LAN_HOSTS));
  test::LiveRuntime live;
  const auto port = live.start();

  // 300 connections from one host, each sending its head a byte at a time and never finishing it.
  std::vector<int> tricklers;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_from("10.77.0.2", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    tricklers.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /status HTTP/1.1\r\nX-Pad: ";
    std::size_t at = 0;
    while (!stop) {
      const char c = at < head.size() ? head[at] : 'a';
      ++at;
      for (int fd : tricklers) (void)::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Another host, this computer, and a second start handing over a shared path: all answered at once.
  const std::string status = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  test::RawAnswer other, local;
  EXPECT_NO_THROW(other = test::raw_request(port, status, "10.77.0.1", "10.77.0.3"));
  EXPECT_EQ(other.status, 200);
  EXPECT_NO_THROW(local = test::raw_request(port, status));
  EXPECT_EQ(local.status, 200);
  live.clock->set_wall(system_clock()->wall());  // the hand-over is signed for the real time
  EXPECT_TRUE(forward_share_to_running({"/tmp/geteilt.txt"}, port, live.dir.path()));  // its own time-out is 1.2 s
  const auto files = live.log.wait<ev::ExternalFiles>(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].paths, std::vector<std::string>{"/tmp/geteilt.txt"});

  stop = true;
  trickle.join();
  for (int fd : tricklers) ::close(fd);
}

// Sends a head trickling a byte every 100 ms on every connection of `fds` until stopped, never finishing it; or,
// after a head sent whole, a body that never ends.
class Trickle {
 public:
  Trickle(const std::vector<int>& fds, std::string head)
      : thread_([this, fds, head] {
          std::size_t at = 0;
          while (!stop_) {
            const char c = at < head.size() ? head[at] : 'a';
            ++at;
            for (int fd : fds) (void)::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const Peer PHONE{"phone-1", "Handy", "phone-token-0123456789", "phone", "android", "10.77.0.23", 9100};

std::string phone_headers() { return "X-ZD-Device-ID: " + PHONE.device_id + "\r\nX-ZD-Token: " + PHONE.token + "\r\n"; }

// Sixty connections from twenty addresses (three each, under the cap) for a pool of forty: each sends `whole` at
// once and then trickles `trickled` a byte at a time, never finishing. Then another host and the paired phone,
// several times, must still be answered: each takes the place of a stranger's.
void expect_no_lock_out(const std::string& whole, const std::string& trickled) {
  // 10.77.0.2 to 10.77.0.21 trickle; 10.77.0.22 is another host, 10.77.0.23 the paired phone.
  constexpr int TRICKLING_HOSTS = 20;
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(23));
  RuntimeOptions options = test::LiveRuntime::test_options();
  options.max_connections = 40;
  options.max_connections_per_source = 4;
  options.request_head_timeout = 120.0;  // no trickler is ended by its deadline during the test
  test::LiveRuntime live(true, options);
  live.store->add_peer(PHONE);
  const auto port = live.start();

  std::vector<int> tricklers;
  for (int host = 2; host < 2 + TRICKLING_HOSTS; ++host) {
    for (int i = 0; i < 3; ++i) {
      const int fd = connect_from("10.77.0." + std::to_string(host), port);
      ASSERT_GE(fd, 0) << "host " << host << ", connection " << i;
      if (!whole.empty()) {
        ASSERT_EQ(::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
      }
      tricklers.push_back(fd);
    }
  }
  Trickle trickle(tricklers, trickled);
  // All sixty have been taken in once twenty are closed: the pool is full of strangers.
  ASSERT_GE(closed_within(tricklers, 30.0, 20), 20u);

  test::RawAnswer other;
  EXPECT_NO_THROW(other =
                      test::raw_request(port, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", "10.77.0.1", "10.77.0.22"));
  EXPECT_EQ(other.status, 200);
  for (int i = 0; i < 5; ++i) {
    test::RawAnswer ping;
    EXPECT_NO_THROW(ping = test::raw_request(port, test::post_bytes("/ping", R"({"message": "Ping"})", phone_headers()),
                                             "10.77.0.1", "10.77.0.23"));
    EXPECT_EQ(ping.status, 200) << ping.body;
  }
  EXPECT_EQ(live.log.wait<ev::PingReceived>(5).size(), 5u);
  for (int fd : tricklers) ::close(fd);
}

// Heads that never end.
TEST(SlowClients, TricklersFromTwentyAddressesFillingThePoolLockOutNeitherOtherHostsNorPairedDevices) {
  expect_no_lock_out("", "GET /status HTTP/1.1\r\nX-Pad: ");
}

// Strangers' pairing requests with whole heads and bodies that arrive a byte at a time: their requests give their
// places up too, a paired device's request never does.
TEST(SlowClients, SlowPairingBodiesFromTwentyAddressesLockOutNeitherOtherHostsNorPairedDevices) {
  expect_no_lock_out(
      "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 32768\r\n\r\n", "");
}

class ManyUploads : public test::TempHome {};

// Twenty uploads of 400 KB at once from one phone, beyond its cap of sixteen: none is closed without an answer.
// The first sixteen are served at once; the others wait for a place, or are told to try again.
TEST_F(ManyUploads, TwentyAtOnceFromOnePhoneAllGetAnAnswer) {
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(23));
  test::LiveRuntime live;
  live.store->add_peer(PHONE);
  const auto port = live.start();
  constexpr std::size_t UPLOADS = 20;
  const std::string body(400 * 1024, 'u');
  std::vector<std::string> answers(UPLOADS);
  std::vector<std::thread> uploads;
  for (std::size_t i = 0; i < UPLOADS; ++i) {
    uploads.emplace_back([&, i] {
      try {
        test::RawConnection connection("10.77.0.1", port, "10.77.0.23");
        try {
          connection.write(test::post_bytes(
              "/upload", body, phone_headers() + "X-ZD-File-Name: datei-" + std::to_string(i) + ".bin\r\n"));
        } catch (const std::exception&) {
          // A refusal may come before the whole body is sent; its answer is read all the same.
        }
        answers[i] = connection.read_until_closed(60.0);
      } catch (const std::exception& e) {
        answers[i] = std::string("failed: ") + e.what();
      }
    });
  }
  for (auto& t : uploads) t.join();
  std::size_t stored = 0;
  for (std::size_t i = 0; i < UPLOADS; ++i) {
    test::RawAnswer answer;
    ASSERT_NO_THROW(answer = test::parse_answer(answers[i])) << i << ": " << answers[i];
    if (answer.status == 200) {
      ++stored;
      EXPECT_EQ(fs::file_size(home / "Downloads" / "Zephyrdrop" / ("datei-" + std::to_string(i) + ".bin")),
                body.size());
    } else {
      EXPECT_EQ(answer.status, 503) << answer.body;
      EXPECT_EQ(
          answer.body,
          R"({"ok": false, "error": "Zu viele gleichzeitige Verbindungen von diesem Gerät. Bitte gleich noch einmal versuchen."})");
    }
  }
  EXPECT_GE(stored, 16u);
  EXPECT_EQ(live.log.wait<ev::ReceivedFile>(stored, 30.0).size(), stored);
}

// zd_headless with a limit of open files set from outside (soft and hard), in this test's namespace.
struct LimitedHost {
  LimitedHost(const std::string& limit, const fs::path& home)
      : host({"/usr/bin/prlimit", "--nofile=" + limit, "--"}, {"--port=0", "--bind=0.0.0.0"},
             {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}}) {
    auto ready = host.wait_for_kind("ready", 20.0);
    if (ready) port = (*ready)["port"].get<std::uint16_t>();
  }
  std::size_t open_descriptors() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(host.pid()) + "/fd"))
      ++count;
    return count;
  }
  std::string limits() const {
    std::ifstream in("/proc/" + std::to_string(host.pid()) + "/limits");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::HeadlessPeer host;
  std::uint16_t port = 0;
};

TEST(Descriptors, SoftLimitIsRaisedAtStartAsFarAsTheHardLimitAllows) {
  test::TempDir home;
  LimitedHost limited("256:4096", home.path());
  ASSERT_NE(limited.port, 0);
  std::smatch m;
  const std::string limits = limited.limits();
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +([0-9]+) +([0-9]+)"))) << limits;
  EXPECT_EQ(m[1].str(), "4096");
  EXPECT_EQ(m[2].str(), "4096");
}

TEST(Descriptors, AConnectionCostsOneAndRunningOutRefusesInsteadOfHanging) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check tests memory through a pipe; with no descriptor left that fails and it reports a false
  // "invalid vptr" and aborts. The normal and the ThreadSanitizer builds run this test.
  GTEST_SKIP() << "not under UBSan: its checks need descriptors themselves";
#endif
  ASSERT_NO_FATAL_FAILURE(test::add_lan_addresses(LAN_HOSTS));
  test::TempDir home;
  constexpr int LIMIT = 64;
  LimitedHost limited(std::to_string(LIMIT) + ":" + std::to_string(LIMIT), home.path());
  ASSERT_NE(limited.port, 0);
  const std::size_t idle = limited.open_descriptors();
  // The service's own sockets come and go (discovery, the sweep): the fewest it holds over a second is what
  // leaves the most room for connections.
  std::size_t fewest = idle;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fewest = std::min(fewest, limited.open_descriptors());
  }

  // Ten held connections (an unfinished head each) cost ten descriptors.
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_from("10.77.0.2", limited.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /status HTTP/1.1\r\n", 22, MSG_NOSIGNAL), 22);
    held.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return limited.open_descriptors() >= idle + 10; }, 10.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(limited.open_descriptors(), idle + 10);

  // Far more connections than descriptors are left, from several hosts so that no per-host cap decides: those
  // beyond the limit are closed at once, none waits unanswered.
  std::vector<int> more;
  for (int source = 3; source <= 6; ++source) {
    for (int i = 0; i < 16; ++i) {
      const int fd = connect_from("10.77.0." + std::to_string(source), limited.port);
      ASSERT_GE(fd, 0);
      (void)::send(fd, "GET /status HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
      more.push_back(fd);
    }
  }
  const std::size_t room = LIMIT - fewest - held.size();
  ASSERT_LT(room, more.size());
  // (Two of slack. The time is generous for a loaded machine, and well below the head time-out of 10 s, which
  // would close the admitted connections too; a hanging connection would wait for ever.)
  const std::size_t refused = more.size() - room - 2;
  EXPECT_GE(closed_within(more, 5.0, refused), refused)
      << "room for " << room << " connections (descriptors at idle " << idle << ", fewest " << fewest << ")";

  // Once the held connections are gone, the server answers again.
  for (int fd : held) ::close(fd);
  for (int fd : more) ::close(fd);
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return test::raw_request(limited.port, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      10.0));
}

}  // namespace
}  // namespace zd

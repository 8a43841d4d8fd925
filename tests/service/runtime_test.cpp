/*
 * Exercises a Runtime from outside: pair codes and their expiry, the receiving switch and its
 * saved setting, the service threads, and the HTTP listener's retries on a taken port. Every test
 * builds its own LiveRuntime, so store, events and hand-moved clock are never shared. The tests of
 * codes and of the switch start no threads and read the result straight after the call. Those that
 * start the service deal with real threads and sockets, so they poll with a limit or measure on
 * the steady clock, which the manual clock does not move.
 */
#include "service/runtime.h"

#include <gtest/gtest.h>

#include "support/runtime_access.h"
#include "support/sockets.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <string>

#include "service/raw_http.h"
#include "service/runtime_fixture.h"

namespace zd::test {
namespace {

// Names of this process's threads, as the OS reports them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
#ifdef _WIN32
  // The descriptions of this process's threads; GetThreadDescription is looked up as the program does.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get_description) return names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot lists the threads of the whole system, whatever process id is passed with this
    // flag.
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    // A thread may have ended since the snapshot was taken; it is skipped.
    if (!thread) continue;
    PWSTR text = nullptr;
    if (SUCCEEDED(get_description(thread, &text)) && text) {
      std::string name;
      for (const wchar_t* c = text; *c; ++c) name += static_cast<char>(*c);  // the names are ASCII
      names.insert(name);
      // GetThreadDescription allocates the text and leaves freeing it to the caller.
      LocalFree(text);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return names;
#endif
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ends between the listing and this read yields no line and is left out. Linux
    // cuts these names to 15 characters, which the longest one looked for, "PeerHttpProbe" with
    // 13, still fits.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// True when each of the three names occurs exactly `count` times. The multiset keeps duplicates,
// so a second set of threads fails a check for 1 just as a missing thread does.
bool has_service_threads(std::size_t count) {
  const auto names = thread_names();
  return names.count("Discovery") == count && names.count("PeerHttpProbe") == count &&
         names.count("HttpServer") == count;
}

// A TCP listener that holds a port and never accepts: connections to it complete and then hang.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The kernel completes handshakes for the listen queue by itself, so clients connect although
    // accept() is never called.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot hold the port");
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd_ >= 0) close_socket(fd_);
    // Marks the socket as closed, so the destructor does nothing after an explicit release().
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(PairCode, SixDigitsLeadingZerosAndOneEventEach) {
  LiveRuntime live;
  // Construction already made a code and announced it.
  auto announced = live.log.of<ev::PairCode>();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].code, live.runtime->pair_codes().current().code);

  bool saw_leading_zero = false;
  std::set<std::string> distinct;
  // A code below 100000 comes up one time in ten; 400 draws miss it with probability 0.9^400.
  for (int i = 0; i < 400; ++i) {
    const auto code = live.runtime->pair_codes().renew();
    ASSERT_TRUE(code.size() == 6 && std::all_of(code.begin(), code.end(), ::isdigit)) << code;
    EXPECT_EQ(live.runtime->pair_codes().current().code, code);
    // Shows that small numbers are padded: 4711 has to appear as "004711".
    saw_leading_zero |= code[0] == '0';
    distinct.insert(code);
  }
  EXPECT_TRUE(saw_leading_zero);
  // Among a million codes, 400 draws give about 0.08 repeated pairs on average, so 300 is a loose
  // bound that only a badly repeating generator misses.
  EXPECT_GT(distinct.size(), 300u);
  announced = live.log.of<ev::PairCode>();
  // One code from construction plus 400 renewals; the log keeps the events it collected earlier.
  ASSERT_EQ(announced.size(), 401u);
  EXPECT_EQ(announced.back().code, live.runtime->pair_codes().current().code);
}

TEST(PairCode, ValidFor600SecondsAfterTheLastGeneration) {
  LiveRuntime live;
  const double made = live.clock->wall();
  EXPECT_EQ(live.runtime->pair_codes().current().expires, made + 600.0);
  live.clock->set_wall(made + 599.5);
  EXPECT_TRUE(live.runtime->pair_codes().available());
  // The limit itself is outside the valid time: 599.5 s still counts, 600.0 s no longer does.
  live.clock->set_wall(made + 600.0);
  EXPECT_FALSE(live.runtime->pair_codes().available());
  live.clock->set_wall(made + 5000.0);
  EXPECT_FALSE(live.runtime->pair_codes().available());  // stays expired until a new code is made

  // Planted so that the zero checked below can only come from renew() resetting the counter.
  RuntimeTestAccess::set_wrong_attempts(*live.runtime, 7);
  live.runtime->pair_codes().renew();
  EXPECT_TRUE(live.runtime->pair_codes().available());
  // The clock stands at made + 5000, and the 600 s run from the renewal, not from the old expiry.
  EXPECT_EQ(live.runtime->pair_codes().current().expires, made + 5600.0);
  EXPECT_EQ(live.runtime->pair_codes().wrong_attempts(), 0);
  live.clock->set_wall(made + 5600.0);
  EXPECT_FALSE(live.runtime->pair_codes().available());
}

TEST(Construction, ReceivingSwitchFollowsTheStore) {
  for (bool enabled : {true, false}) {
    LiveRuntime live(enabled);
    EXPECT_EQ(live.runtime->enabled(), enabled);
    EXPECT_FALSE(live.runtime->stopping());
    EXPECT_EQ(live.runtime->http_port(), 0);
  }
}

TEST(SetEnabled, PostsTwoEventsAndWritesTheStoreTwice) {
  LiveRuntime live;
  const auto file = live.dir.path() / "config.json";
  live.runtime->set_enabled(false);
  EXPECT_FALSE(live.runtime->enabled());
  // Read directly after the call, so the setting must be on disk before set_enabled() returns.
  EXPECT_EQ(nlohmann::json::parse(read_file(file))["enabled"], false);
  live.runtime->set_enabled(true);
  EXPECT_TRUE(live.runtime->enabled());
  EXPECT_EQ(nlohmann::json::parse(read_file(file))["enabled"], true);
  const auto states = live.log.of<ev::ServiceState>();
  // Exactly two also means that neither construction nor the fixture's own store update posts a
  // state.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[0].enabled);
  EXPECT_TRUE(states[1].enabled);
}

TEST(SetEnabled, SaveFailureChangesNothing) {
  LiveRuntime live;
  // A folder where the temporary file must go makes every save fail, even for root.
  std::filesystem::create_directory(live.dir.path() / "config.tmp");
  // The exception must leave the runtime's flag, the event channel and the store's copy in memory
  // as they were.
  EXPECT_THROW(live.runtime->set_enabled(false), std::exception);
  EXPECT_TRUE(live.runtime->enabled());
  EXPECT_TRUE(live.log.of<ev::ServiceState>().empty());
  EXPECT_TRUE(live.store->snapshot().enabled);
}

TEST(StartStop, NamedThreadsRunAndEnd) {
  // Threads left over from an earlier test would falsify the counts below.
  ASSERT_TRUE(has_service_threads(0));
  {
    LiveRuntime live;
    const auto port = live.start();
    EXPECT_TRUE(eventually([] { return has_service_threads(1); }));
    EXPECT_EQ(raw_request(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
    live.runtime->stop();
    // Keeps the fixture's destructor from stopping the runtime a second time.
    live.started = false;
    EXPECT_EQ(live.runtime->http_port(), 0);
    EXPECT_TRUE(live.runtime->stopping());
    // Stopping the service is not the same as switching receiving off; the switch keeps its value.
    EXPECT_TRUE(live.runtime->enabled());
    EXPECT_THROW(RawConnection("127.0.0.1", port), std::runtime_error);  // the listener is closed
  }
  EXPECT_TRUE(eventually([] { return has_service_threads(0); }, 10.0));
}

TEST(StartStop, StopReturnsPromptlyWithHeldConnectionAndBusyLoops) {
  // A paired device whose HTTP port accepts but never answers keeps the probe loop in a 1.3 s exchange.
  PortHolder silent_peer(18999);
  LiveRuntime live;
  Peer peer;
  peer.device_id = "slow-peer";
  peer.name = "Langsam";
  peer.token = "t";
  peer.ip = "127.0.0.1";
  peer.port = 18999;
  // Added before the start, so that the first probe round already finds this device.
  live.store->add_peer(peer);
  const auto port = live.start();
  // A client that sends half a request head and then nothing.
  RawConnection held("127.0.0.1", port);
  // Without the blank line that ends the head, the server still has to wait for the rest.
  held.write("POST /upload HTTP/1.1\r\nHost: t\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the probe round begin

  const auto begin = std::chrono::steady_clock::now();
  live.runtime->stop();
  live.started = false;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The parts add up to 0.75 s, which leaves 0.15 s of slack. A stop() that sat out a 1.3 s probe
  // begun at the start would still need about 1.1 s here and fail.
  EXPECT_LT(took, 0.9);  // one 0.1 s poll of the server plus at most 0.65 s of waiting
}

TEST(HttpLoop, RetriesEvery3SecondsUntilThePortIsFree) {
  // Taken before the runtime starts, so that its first attempt to listen already fails.
  auto holder = std::make_unique<PortHolder>(HTTP_PORT);
  RuntimeOptions options;  // the real port: this test has its own network namespace
  LiveRuntime live(true, options);
  live.runtime->start();
  live.started = true;

  auto logs = live.log.wait<ev::Log>(1, 5.0);
  ASSERT_EQ(logs.size(), 1u);
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(logs[0].text.rfind("Port 8765 nicht verfügbar: ", 0) == 0) << logs[0].text;
  EXPECT_GT(logs[0].text.size(), std::string("Port 8765 nicht verfügbar: ").size());
  logs = live.log.wait<ev::Log>(2, 6.0);
  ASSERT_EQ(logs.size(), 2u);
  const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  // The first time is taken when the message is noticed, slightly after the attempt, so the
  // measured gap can fall a little short of 3 s.
  EXPECT_GT(gap, 2.8);
  EXPECT_EQ(logs[1].text, logs[0].text);
  EXPECT_EQ(live.runtime->http_port(), 0);

  holder->release();
  // Six seconds cover a full retry interval, in case an attempt failed just before the release.
  ASSERT_TRUE(eventually([&] { return live.runtime->http_port() == HTTP_PORT; }, 6.0));
  EXPECT_EQ(raw_request(HTTP_PORT, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  // Two messages were seen above; one more attempt may have failed before the port came free.
  EXPECT_LE(live.log.of<ev::Log>().size(), 3u);
}

}  // namespace
}  // namespace zd::test

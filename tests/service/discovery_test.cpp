// Address rules, the announcement datagram and the discovery loop on real UDP sockets.
// Every test that runs the loop checks first that it sits in a network namespace of its own.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/netaddr.h"
#include "service/runtime.h"
#include "support/runtime_access.h"
#include "support/test_support.h"

namespace zd {
namespace {

using ::testing::ElementsAre;

// ---- Address rules --------------------------------------------------------------------------------------

TEST(NetAddr, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xffffffffu},
      {"192.168.1.20", 0xc0a80114u},
      {"10.0.0.5", 0x0a000005u},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"1..3.4", std::nullopt},
      {"", std::nullopt},
      {"1234.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ipv4(c.text), c.value) << c.text;
    if (c.value) {
      EXPECT_EQ(format_ipv4(*c.value), c.text);
    }
  }
}

TEST(NetAddr, PrivateRangeBoundaries) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"0.0.0.0", true},         {"0.255.255.255", true},    {"1.0.0.0", false},     {"9.255.255.255", false},
      {"10.0.0.0", true},        {"10.255.255.255", true},   {"11.0.0.0", false},    {"126.255.255.255", false},
      {"127.0.0.0", true},       {"127.255.255.255", true},  {"128.0.0.0", false},   {"169.253.255.255", false},
      {"169.254.0.0", true},     {"169.254.255.255", true},  {"169.255.0.0", false}, {"172.15.255.255", false},
      {"172.16.0.0", true},      {"172.31.255.255", true},   {"172.32.0.0", false},  {"191.255.255.255", false},
      {"192.0.0.0", true},       {"192.0.0.8", true},        {"192.0.0.9", false},   {"192.0.0.10", false},
      {"192.0.0.11", true},      {"192.0.0.170", true},      {"192.0.0.171", true},  {"192.0.0.255", true},
      {"192.0.1.0", false},      {"192.0.1.255", false},     {"192.0.2.0", true},    {"192.0.2.255", true},
      {"192.0.3.0", false},      {"192.167.255.255", false}, {"192.168.0.0", true},  {"192.168.255.255", true},
      {"192.169.0.0", false},    {"198.17.255.255", false},  {"198.18.0.0", true},   {"198.19.255.255", true},
      {"198.20.0.0", false},     {"198.51.99.255", false},   {"198.51.100.0", true}, {"198.51.100.255", true},
      {"198.51.101.0", false},   {"203.0.112.255", false},   {"203.0.113.0", true},  {"203.0.113.255", true},
      {"203.0.114.0", false},    {"239.255.255.255", false}, {"240.0.0.0", true},    {"255.255.255.254", true},
      {"255.255.255.255", true}, {"100.63.255.255", false},  {"100.64.0.0", false},  {"100.127.255.255", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv4(c.address);
    // Stops here on a text that doesn't parse, because the next line dereferences the optional.
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(is_private_ipv4(*parsed), c.is_private) << c.address;
  }
  EXPECT_TRUE(is_link_local_ipv4(*parse_ipv4("169.254.10.1")));
  EXPECT_FALSE(is_link_local_ipv4(*parse_ipv4("169.255.0.1")));
  EXPECT_TRUE(is_loopback_ipv4(*parse_ipv4("127.0.1.1")));
  EXPECT_FALSE(is_loopback_ipv4(*parse_ipv4("128.0.0.1")));
}

TEST(NetAddr, OwnAddressesArePrivateNotLinkLocalDistinctAndSortedAsText) {
  EXPECT_THAT(select_own_addresses({"192.168.1.20", "10.0.0.5", "169.254.3.4", "100.64.1.1", "100.127.0.1", "8.8.8.8",
                                    "192.168.1.20", "not an address", "127.0.1.1", "10.0.0.10"}),
              ElementsAre("10.0.0.10", "10.0.0.5", "127.0.1.1", "192.168.1.20"));
  EXPECT_TRUE(select_own_addresses({}).empty());
}

TEST(NetAddr, TwoNetworksGiveThreeBroadcastsAnd506SweepAddresses) {
  const std::vector<std::string> own{"192.168.1.20", "10.0.0.5"};
  // Each own address is treated as part of a /24, so its last octet becomes 255. The limited
  // broadcast is added to these.
  EXPECT_THAT(broadcast_targets(own), ElementsAre("10.0.0.255", "192.168.1.255", "255.255.255.255"));
  const auto sweep = unicast_scan_targets(own);
  // Each /24 has 254 host addresses, less the one that is our own: 2 * 253 = 506.
  ASSERT_EQ(sweep.size(), 506u);
  std::vector<std::string> expected;
  for (int i = 1; i <= 254; ++i) {
    if (i != 5) expected.push_back("10.0.0." + std::to_string(i));
  }
  for (int i = 1; i <= 254; ++i) {
    if (i != 20) expected.push_back("192.168.1." + std::to_string(i));
  }
  EXPECT_EQ(sweep, expected);  // numeric order: 10.0.0.2 before 10.0.0.10
}

TEST(NetAddr, SameNetworkTwiceIsSweptOnceWithoutEitherOwnAddress) {
  const std::vector<std::string> own{"192.168.1.20", "192.168.1.21"};
  EXPECT_THAT(broadcast_targets(own), ElementsAre("192.168.1.255", "255.255.255.255"));
  const auto sweep = unicast_scan_targets(own);
  // Both addresses share one /24, so it is swept once and loses both of them: 254 - 2 = 252.
  EXPECT_EQ(sweep.size(), 252u);
  EXPECT_EQ(std::count(sweep.begin(), sweep.end(), "192.168.1.20"), 0);
  EXPECT_EQ(std::count(sweep.begin(), sweep.end(), "192.168.1.21"), 0);
  // A set drops repeats, so an unchanged size means that no address is swept twice.
  EXPECT_EQ(std::set<std::string>(sweep.begin(), sweep.end()).size(), 252u);
}

TEST(NetAddr, LoopbackHostNameAddressCountsAsOwn) {
  const auto own = select_own_addresses({"127.0.1.1"});
  ASSERT_THAT(own, ElementsAre("127.0.1.1"));
  EXPECT_THAT(broadcast_targets(own), ElementsAre("127.0.1.255", "255.255.255.255"));
  const auto sweep = unicast_scan_targets(own);
  ASSERT_EQ(sweep.size(), 253u);
  EXPECT_EQ(sweep.front(), "127.0.1.2");
  EXPECT_EQ(sweep.back(), "127.0.1.254");
}

TEST(NetAddr, NoOwnAddressLeavesOnlyTheLimitedBroadcast) {
  EXPECT_THAT(broadcast_targets({}), ElementsAre("255.255.255.255"));
  EXPECT_TRUE(unicast_scan_targets({}).empty());
  // Both addresses are filtered out by the selection, so the result is the same as for an empty
  // list.
  EXPECT_THAT(broadcast_targets(select_own_addresses({"169.254.1.1", "100.64.0.1"})), ElementsAre("255.255.255.255"));
}

// ---- The announcement ------------------------------------------------------------------------------------

class DiscoveryFixture : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so each test has its own folder and settings. The
  // clock is made first because the store and the runtimes from make_runtime share it, and a test
  // that advances it moves time for both.
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    config = std::make_shared<ConfigStore>(dir.path(), clock);
    config->update([](Settings& settings) {
      settings.device_id = "11111111-2222-3333-4444-555555555555";
      settings.device_name = "Gerät 😀";
    });
  }
  std::shared_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
    return Runtime::create(config, std::make_shared<EventChannel>(), clock, options);
  }
  // Declared first and so destroyed last: the folder is still there when the fixture lets go of
  // the store that was opened on it.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ConfigStore> config;
};

TEST_F(DiscoveryFixture, PayloadHasSixKeysInOrderWithAsciiEscapes) {
  const auto runtime = make_runtime();
  // The text is compared whole, so key order and the spaces after colons and commas count. The
  // emoji lies beyond U+FFFF and therefore takes two escapes, the surrogate pair d83d and de00,
  // while ä needs just one.
  EXPECT_EQ(runtime->discovery_payload(),
            std::string("{\"protocol\": 5, \"role\": \"desktop\", \"platform\": \"") + std::string(PLATFORM) +
                "\", \"deviceId\": \"11111111-2222-3333-4444-555555555555\", \"name\": \"Ger\\u00e4t "
                "\\ud83d\\ude00\", \"port\": 8765}");
}

// ---- The loop on real sockets -----------------------------------------------------------------------------
// These need a Linux network namespace of their own (scripts/in-netns), which Windows has no counterpart for.
#ifndef _WIN32

// True only inside a namespace of our own: the launcher's marker is set and loopback is the only interface.
bool in_private_namespace() {
  const char* marker = std::getenv("ZD_IN_NETNS");
  // The marker only has to contain "-inner" somewhere. If it is unset or lacks that part, the
  // interfaces aren't looked at.
  if (marker == nullptr || std::string(marker).find("-inner") == std::string::npos) return false;
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  std::set<std::string> interfaces;
  int n = 0;
  while (std::getline(dev, line)) {
    if (++n <= 2) continue;  // two header lines
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The kernel pads interface names on the left to line up the columns, so "    lo" has to be
    // trimmed before it is compared.
    name.erase(0, name.find_first_not_of(' '));
    interfaces.insert(name);
  }
  // The set must match exactly: one more interface, such as eth0, means that datagrams could reach
  // a real network, and the tests are skipped.
  return interfaces == std::set<std::string>{"lo"};
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body. The do-while makes it a single statement.
#define REQUIRE_PRIVATE_NAMESPACE()                                                            \
  do {                                                                                         \
    if (!in_private_namespace()) GTEST_SKIP() << "needs its own network namespace (in-netns)"; \
  } while (0)

// A plain UDP socket of the test, with the destination address of every datagram.
class TestSocket {
 public:
  // Port 0 lets the kernel pick a free port, which port() then reports. IP_PKTINFO makes the
  // kernel attach the destination address to each datagram, and receive() depends on that. Without
  // reuse, binding to a port that another socket holds fails.
  explicit TestSocket(std::uint16_t port = 0, bool reuse = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // Asks for 4 MiB, as a sweep arrives as a burst of hundreds of datagrams and UDP drops what
    // doesn't fit the buffer. The kernel may grant less.
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The result is kept instead of asserted, because whether a port can be bound is itself what
    // one of the tests wants to know.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TestSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Asks the kernel for the number, since a socket bound to port 0 only gets its real port at bind
  // time. The result is in host byte order.
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void send_to_loopback(std::uint16_t port, const std::string& bytes) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT_EQ returns only from this helper: a failed or short send marks the test as failed,
    // but its body goes on.
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(bytes.size()));
  }
  struct Datagram {
    std::string bytes;
    std::string destination;
  };
  // One datagram, waiting at most `seconds`.
  std::optional<Datagram> receive(double seconds) {
    // Splits the wait into whole seconds and microseconds: 0.2 becomes 0 s and 200000 us.
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    // A timeout and an error in select both come back as no datagram, so callers can't tell them
    // apart.
    if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) return std::nullopt;
    char buffer[9000];
    char control[256];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Datagram d{std::string(buffer, static_cast<std::size_t>(n)), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
        d.destination = text;
      }
    }
    return d;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Whether some socket of this namespace is bound to the UDP port (read from the kernel's table).
bool udp_port_bound(std::uint16_t port) {
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  // Drops the heading line of the table.
  std::getline(table, line);
  char wanted[8];
  // The table shows ports as four uppercase hex digits after the address, so 8765 is looked for as
  // ":223D".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    // The second column is address:port in hex. Its last five characters are the colon and the
    // port, so the local address plays no part in the match.
    if (local.size() >= 5 && local.substr(local.size() - 5) == wanted) return true;
  }
  return false;
}

// Runs the discovery loop on a thread of its own for the lifetime of the object.
class LoopRunner {
 public:
  // The thread's lambda holds its own shared_ptr, so the runtime stays alive for as long as the
  // loop runs, whatever the test lets go of first.
  explicit LoopRunner(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {
    done_ = std::async(std::launch::async, [r = runtime_] { RuntimeTestAccess::discovery_loop(*r); });
  }
  ~LoopRunner() { stop(); }
  // Whether the loop ended within the deadline after the stop request.
  bool stop(double deadline = 5.0) {
    // The flag is set on every call, before any waiting, because the loop has to be told to end
    // before its end can be awaited.
    RuntimeTestAccess::stop_flag(*runtime_).set();
    if (!done_.valid()) return true;
    const bool ended = done_.wait_for(std::chrono::duration<double>(deadline)) == std::future_status::ready;
    // get() rethrows an exception that escaped the loop, so it surfaces in the test. It also
    // leaves done_ invalid, which makes a later stop(), such as the one in the destructor, return
    // true at once.
    if (ended) done_.get();
    return ended;
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  // A future from std::async blocks in its destructor until the task is done. The thread therefore
  // can't outlive this object, and a loop that ignores the stop flag hangs the test here.
  std::future<void> done_;
};

using test::eventually;

std::string announcement(const std::string& id, const std::string& name, std::size_t pad_to = 0) {
  json j = {{"protocol", 5},   {"deviceId", id},        {"name", name},
            {"role", "phone"}, {"platform", "android"}, {"port", 8765}};
  std::string text = j.dump();
  // Pads with spaces in front of the closing brace, which keeps the JSON valid while the datagram
  // gets exactly pad_to bytes: a text of 100 bytes padded to 8192 gets 8092 spaces. A pad_to that
  // is not above the length changes nothing.
  if (pad_to > text.size()) text.insert(text.size() - 1, std::string(pad_to - text.size(), ' '));
  return text;
}

bool listed(Runtime& runtime, const std::string& id) {
  for (const auto& d : runtime.registry().visible_devices()) {
    if (d.device_id == id) return true;
  }
  return false;
}

// A /24 that is wholly local to our namespace (on loopback) plus a default route into loopback: the route
// probes find 10.231.7.1 as our address and every sweep datagram comes back to us, never leaving the host.
void add_test_network() {
  // "replace" rather than "add" lets several tests in one namespace call this without failing on
  // an address or route that already exists.
  ASSERT_EQ(std::system("ip addr replace 10.231.7.1/24 dev lo && ip route replace default dev lo"), 0);
}

TEST_F(DiscoveryFixture, OwnAddressesInTestNamespace) {
  REQUIRE_PRIVATE_NAMESPACE();
  add_test_network();
  const auto own = local_private_ipv4_addresses();
  EXPECT_THAT(own, ::testing::Contains("10.231.7.1"));
  // A superset check, since the machine may have further own addresses, for example through its
  // host name, and each brings its own broadcast target.
  EXPECT_THAT(broadcast_targets(), ::testing::IsSupersetOf({"10.231.7.255", "255.255.255.255"}));
  for (const auto& a : own) EXPECT_TRUE(is_private_ipv4(*parse_ipv4(a))) << a;
}

// Needs a namespace in which add_test_network hasn't run, because that adds a default route. The
// namespace check comes before the links are made: with them, loopback is no longer the only
// interface. Both ends of the first pair are brought up, as a veth end has no carrier while its
// peer is down.
TEST_F(DiscoveryFixture, WithoutARouteOutTheUpInterfacesGiveTheOwnAddresses) {
  REQUIRE_PRIVATE_NAMESPACE();
  // No default route, so routing towards the outside finds nothing. One interface up, one down, and an
  // address on loopback: only the first is ours to announce on.
  ASSERT_EQ(std::system("ip link add zdv0 type veth peer name zdv1 && ip addr add 10.231.8.1/24 dev zdv0 && "
                        "ip link set zdv0 up && ip link set zdv1 up && "
                        "ip link add zdw0 type veth peer name zdw1 && ip addr add 10.231.10.1/24 dev zdw0 && "
                        "ip addr add 10.231.9.1/24 dev lo"),
            0);
  const auto own = local_private_ipv4_addresses();
  EXPECT_THAT(own, ::testing::Contains("10.231.8.1"));
  EXPECT_THAT(own, ::testing::Not(::testing::Contains("10.231.10.1")));
  EXPECT_THAT(own, ::testing::Not(::testing::Contains("10.231.9.1")));
  EXPECT_THAT(broadcast_targets(), ::testing::Contains("10.231.8.255"));
  EXPECT_THAT(unicast_scan_targets(), ::testing::Contains("10.231.8.2"));
}

TEST_F(DiscoveryFixture, LoopHearsDatagramAndDropsOversizedAndJunk) {
  REQUIRE_PRIVATE_NAMESPACE();
  TestSocket listener(0, false);
  RuntimeOptions options;
  // The loop announces to the listener's port, which is separate from discovery_port, where it
  // listens for the test's datagrams.
  options.discovery_send_port = listener.port();
  auto runtime = make_runtime(options);
  RuntimeTestAccess::enabled_flag(*runtime).set();
  LoopRunner loop(runtime);
  // A datagram sent before the loop has bound its port would be lost, so sending waits for the
  // bind.
  ASSERT_TRUE(eventually([&] { return udp_port_bound(options.discovery_port); }));

  TestSocket sender;
  // Junk, a JSON array, an id-less object, an oversized datagram: all dropped without ending the loop.
  sender.send_to_loopback(options.discovery_port, "\xff\xfe not json");
  sender.send_to_loopback(options.discovery_port, "[1, 2]");
  sender.send_to_loopback(options.discovery_port, "{\"protocol\": 5}");
  // 8193 and 8192 bytes lie on either side of the size limit: the first must be dropped, the
  // second accepted.
  sender.send_to_loopback(options.discovery_port, announcement("too-big", "Riese", 8193));
  sender.send_to_loopback(options.discovery_port, announcement("just-fits", "Passt", 8192));
  sender.send_to_loopback(options.discovery_port, announcement("phone-1", "Handy"));
  // phone-1 is sent last, and datagrams from one socket stay in order on loopback. Once it is
  // listed, the earlier ones have been handled, so the checks below need no waiting, not even the
  // one that too-big is absent.
  ASSERT_TRUE(eventually([&] { return listed(*runtime, "phone-1"); }));
  EXPECT_TRUE(listed(*runtime, "just-fits"));
  EXPECT_FALSE(listed(*runtime, "too-big"));
  const auto devices = runtime->registry().visible_devices();
  const auto it = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.device_id == "phone-1"; });
  ASSERT_NE(it, devices.end());
  // The announcement carries no address, so this one has to come from the datagram's sender.
  EXPECT_EQ(it->ip, "127.0.0.1");
  EXPECT_EQ(it->name, "Handy");
  EXPECT_EQ(it->platform, "android");
  EXPECT_TRUE(loop.stop(2.0));
}

TEST_F(DiscoveryFixture, HeldPortFallsBackToEphemeralAndStillAnnounces) {
  REQUIRE_PRIVATE_NAMESPACE();
  // The holder binds without address reuse, so the loop's bind fails; it also listens where announcements go.
  TestSocket holder(0, false);
  ASSERT_TRUE(holder.bound());
  RuntimeOptions options;
  // One port serves both purposes: the loop can't bind it, and what the loop sends from its
  // fallback port arrives at the holder.
  options.discovery_port = holder.port();
  options.discovery_send_port = holder.port();
  auto runtime = make_runtime(options);
  RuntimeTestAccess::enabled_flag(*runtime).set();
  LoopRunner loop(runtime);

  std::optional<TestSocket::Datagram> got;
  ASSERT_TRUE(eventually([&] {
    got = holder.receive(0.2);
    return got.has_value();
  }));
  const json parsed = json::parse(got->bytes);
  EXPECT_EQ(parsed["deviceId"], config->identity().device_id);
  EXPECT_EQ(got->bytes, runtime->discovery_payload());
  EXPECT_TRUE(loop.stop(2.0));
}

TEST_F(DiscoveryFixture, ScheduleBroadcastEveryTwoSecondsSweepEveryEight) {
  REQUIRE_PRIVATE_NAMESPACE();
  add_test_network();
  TestSocket listener(0, false);
  RuntimeOptions options;
  options.discovery_port = 0;  // any port: the loop only sends here
  options.discovery_send_port = listener.port();
  auto runtime = make_runtime(options);
  RuntimeTestAccess::enabled_flag(*runtime).set();

  // Only datagrams for the test network and the limited broadcast count; the host name may add others.
  auto next_kind = [&](double seconds) -> std::optional<std::string> {
    // This deadline runs on real time, unlike the loop's schedule, which follows the manual clock.
    // Datagrams for other destinations are passed over without extending it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = listener.receive(0.1);
      if (!d) continue;
      if (d->destination == "255.255.255.255" || d->destination == "10.231.7.255") return "broadcast";
      if (d->destination.rfind("10.231.7.", 0) == 0) return "sweep:" + d->destination;
    }
    return std::nullopt;
  };
  // Reads until two broadcasts, one round for this network (its own and the limited one), and
  // want_sweep sweep datagrams have come in. Five seconds without either kind make it fail.
  // Results are added to what the caller passes in, so the caller resets them between rounds.
  auto collect_round = [&](int& broadcasts, std::vector<std::string>& sweep, std::size_t want_sweep) {
    while (broadcasts < 2 || sweep.size() < want_sweep) {
      auto kind = next_kind(5.0);
      if (!kind) return false;
      if (*kind == "broadcast") {
        ++broadcasts;
      } else {
        // Cuts off the six characters of "sweep:" and keeps the address.
        sweep.push_back(kind->substr(6));
      }
    }
    return true;
  };

  LoopRunner loop(runtime);
  int broadcasts = 0;
  std::vector<std::string> sweep;
  // 253 is the 254 hosts of the /24 less our own 10.231.7.1.
  ASSERT_TRUE(collect_round(broadcasts, sweep, 253));  // both due at once at start
  EXPECT_EQ(sweep.front(), "10.231.7.2");
  EXPECT_EQ(sweep.back(), "10.231.7.254");
  EXPECT_EQ(std::count(sweep.begin(), sweep.end(), "10.231.7.1"), 0);

  // Two seconds later: a broadcast round only; the first datagram after it is the next round's broadcast.
  clock->advance(2.0);
  broadcasts = 0;
  sweep.clear();
  // With no sweep wanted, this returns at the second broadcast. Any sweep datagram that arrived
  // before it would be in the list and fail the next check.
  ASSERT_TRUE(collect_round(broadcasts, sweep, 0));
  EXPECT_TRUE(sweep.empty());
  clock->advance(6.0);  // eight seconds after the start: broadcast and sweep are due together
  broadcasts = 0;
  ASSERT_TRUE(collect_round(broadcasts, sweep, 253));
  // The clock jumped over three two-second intervals at once. Two broadcasts by the time the sweep
  // is complete mean one round, not one for each interval passed.
  EXPECT_EQ(broadcasts, 2);
  EXPECT_EQ(sweep.size(), 253u);
  EXPECT_TRUE(loop.stop(2.0));
}

TEST_F(DiscoveryFixture, PausedLoopSendsAndReadsNothingUntilResumed) {
  REQUIRE_PRIVATE_NAMESPACE();
  TestSocket listener(0, false);
  RuntimeOptions options;
  options.discovery_send_port = listener.port();
  auto runtime = make_runtime(options);  // enabled_event starts clear: paused
  RuntimeTestAccess::enabled_flag(*runtime).clear();
  LoopRunner loop(runtime);
  // A paused loop still binds its port. Waiting for that ensures the datagram below lands in the
  // socket's buffer instead of being lost.
  ASSERT_TRUE(eventually([&] { return udp_port_bound(options.discovery_port); }));

  TestSocket sender;
  sender.send_to_loopback(options.discovery_port, announcement("waiting", "Wartet"));
  // A negative check needs a window: a paused loop would otherwise announce at once (both rounds are due).
  EXPECT_FALSE(listener.receive(1.0).has_value());
  // Checked after the one-second window above, so the loop had time to read the datagram if
  // pausing didn't hold it back.
  EXPECT_FALSE(listed(*runtime, "waiting"));

  RuntimeTestAccess::enabled_flag(*runtime).set();
  EXPECT_TRUE(listener.receive(5.0).has_value());
  EXPECT_TRUE(eventually([&] { return listed(*runtime, "waiting"); }));  // it waited in the socket's buffer
  EXPECT_TRUE(loop.stop(2.0));
}

TEST_F(DiscoveryFixture, StopEndsTheLoopPromptlyAndClosesTheSocket) {
  REQUIRE_PRIVATE_NAMESPACE();
  RuntimeOptions options;
  TestSocket listener(0, false);
  options.discovery_send_port = listener.port();
  auto runtime = make_runtime(options);
  RuntimeTestAccess::enabled_flag(*runtime).set();
  {
    LoopRunner loop(runtime);
    // Waits for a first announcement so that the stop hits a loop that is already working, not one
    // that has yet to start.
    ASSERT_TRUE(listener.receive(5.0).has_value());  // it runs
    EXPECT_TRUE(loop.stop(2.0));
  }
  // The port is free again once the loop has ended.
  TestSocket again(options.discovery_port, false);
  // The new socket binds without address reuse, so this would fail if the loop's socket still held
  // the port.
  EXPECT_TRUE(again.bound());
}

#else
// Left out on Windows: the test sockets read each datagram's destination through recvmsg and IP_PKTINFO, and the
// namespace check reads /proc.
constexpr const char* LINUX_ONLY = "needs recvmsg with IP_PKTINFO and a namespace check through /proc (Linux only)";
// The stubs keep the names of the Linux tests, so on Windows these are reported as skipped with a
// reason instead of being absent from the results.
TEST_F(DiscoveryFixture, OwnAddressesInTestNamespace) { GTEST_SKIP() << LINUX_ONLY; }
TEST_F(DiscoveryFixture, LoopHearsDatagramAndDropsOversizedAndJunk) { GTEST_SKIP() << LINUX_ONLY; }
TEST_F(DiscoveryFixture, HeldPortFallsBackToEphemeralAndStillAnnounces) { GTEST_SKIP() << LINUX_ONLY; }
TEST_F(DiscoveryFixture, ScheduleBroadcastEveryTwoSecondsSweepEveryEight) { GTEST_SKIP() << LINUX_ONLY; }
TEST_F(DiscoveryFixture, PausedLoopSendsAndReadsNothingUntilResumed) { GTEST_SKIP() << LINUX_ONLY; }
TEST_F(DiscoveryFixture, StopEndsTheLoopPromptlyAndClosesTheSocket) { GTEST_SKIP() << LINUX_ONLY; }
#endif  // _WIN32

}  // namespace
}  // namespace zd

// Two devices as two real processes, each in a network namespace of its own, joined by a veth pair inside the
// test's namespace: discovery by broadcast and by the unicast sweep, pairing with the code, then ping, clipboard,
// uploads and unpairing over the wire. Nothing here talks to anything but the two veth addresses and loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/labels.h"
#include "service/http_client.h"
#include "service/http_server.h"
#include "service/transfer_check.h"
#include "support/peer/peer_process.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::HeadlessPeer;
using test::json;
using Clock = std::chrono::steady_clock;

constexpr const char* NOT_PAIRED = "Gerät ist nicht gekoppelt.";
constexpr const char* WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";

std::string find_tool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    for (std::size_t start = 0;;) {
      auto end = all.find(':', start);
      dirs.push_back(all.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(d);
  for (const auto& dir : dirs) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs a helper program and fails loudly with its output when it does not succeed.
std::string must_run(const std::vector<std::string>& argv) {
  auto result = test::run_program(argv, {}, 20.0);
  if (result.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed (" + std::to_string(result.exit_code) + "): " + result.err + result.out);
  }
  return result.out;
}

using test::eventually;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xff);
  return bytes;
}

// A TCP relay in the test's own namespace, in the way from B to A: it cuts the next upload with a reset after a
// given number of bytes, as a lost network or a quit does, and counts what each upload carried. The pair it
// carries stays plain (it refuses the code-keyed pairing as an older desktop does).
class CuttingRelay {
 public:
  CuttingRelay(const std::string& listen_ip, std::string target_ip) : target_(std::move(target_ip)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = at(listen_ip);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // The next upload is cut after this share of its body has gone through; negative: none is.
  void cut_next_upload(double share) { cut_ = share; }
  // Bytes from B of the last upload that went through.
  std::int64_t last_upload_bytes() const { return last_upload_; }

 private:
  static sockaddr_in at(const std::string& ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
  }
  static void reset(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = at(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        reset(client);
        continue;
      }
      relay(client, server);
    }
  }
  // One connection at a time: the program opens one per request.
  void relay(int client, int server) {
    std::int64_t from_client = 0, cut_at = -1;
    bool upload = false, decided = false, client_open = true, server_open = true;
    std::string start;
    char buffer[65536];
    while ((client_open || server_open) && !stop_) {
      pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          client_open = false;
          ::shutdown(server, SHUT_WR);
        } else {
          if (!decided) {
            start.append(buffer, static_cast<std::size_t>(n));
            const auto head_end = start.find("\r\n\r\n");
            if (head_end != std::string::npos) {
              decided = true;
              // It stands in for an older desktop that does not offer the code-keyed pairing, so that the pair
              // stays plain and the relay can read where an upload's body lies.
              if (start.rfind("POST /pair/spake2 ", 0) == 0) {
                const std::string refusal = "{\"ok\": false, \"error\": \"Nicht gefunden.\"}";
                const std::string answer =
                    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal;
                (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(client);
                ::close(server);
                return;
              }
              upload = start.rfind("POST /upload ", 0) == 0;
              std::smatch length;
              const double share = cut_.load();
              if (upload && share >= 0 && std::regex_search(start, length, std::regex("Content-Length: ([0-9]+)")))
                cut_at = static_cast<std::int64_t>(head_end + 4) +
                         std::max<std::int64_t>(1, static_cast<std::int64_t>(share * std::stod(length[1])));
            }
          }
          const std::int64_t cut = cut_at;
          if (cut >= 0 && from_client + n >= cut) {
            (void)!::send(server, buffer, static_cast<std::size_t>(cut - from_client), MSG_NOSIGNAL);
            cut_ = -1;
            reset(client);
            reset(server);
            return;
          }
          (void)!::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          from_client += n;
        }
      }
      if (p[1].revents) {
        ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) {
          server_open = false;
          ::shutdown(client, SHUT_WR);
        } else {
          (void)!::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
    if (upload) last_upload_ = from_client;
    ::close(client);
    ::close(server);
  }

  std::string target_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<double> cut_{-1.0};
  std::atomic<std::int64_t> last_upload_{0};
  std::thread thread_;
};

struct Device {
  std::string label;    // A or B
  std::string name;     // device name
  std::string iface;    // its veth end
  std::string address;  // its own address
  std::string other;    // the other end's address
  fs::path home;
  fs::path gate;  // FIFO the child waits on until its network is configured
  std::unique_ptr<HeadlessPeer> host;
  std::string device_id;

  fs::path received(const std::string& file) const { return home / "Downloads" / "Zephyrdrop" / file; }
};

class TwoNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ip", "nsenter", "unshare", "nft", "sh", "curl"}) {
      tools_[tool] = find_tool(tool);
      ASSERT_FALSE(tools_[tool].empty()) << tool << " is needed (scripts/bootstrap installs it)";
    }
    describe(a_, "A", "Alpha", "zdtwoA", "10.231.0.1", "10.231.0.2");
    describe(b_, "B", "Beta", "zdtwoB", "10.231.0.2", "10.231.0.1");
    describe(c_, "C", "Beta", "zdtwoC", "10.231.0.3", "10.231.0.1");
  }

  void describe(Device& d, const std::string& label, const std::string& name, const std::string& iface,
                const std::string& address, const std::string& other) {
    d.label = label;
    d.name = name;
    d.iface = iface;
    d.address = address;
    d.other = other;
    d.home = root_.path() / ("home-" + label);
    d.gate = root_.path() / ("gate-" + label);
  }

  void TearDown() override {
    // Ending the hosts removes their namespaces and with them the veth pair.
    for (Device* d : {&a_, &b_, &c_}) {
      release(*d);
      d->host.reset();
    }
    if (bridge_up_) (void)test::run_program({tools_["ip"], "link", "del", "zdtwobr"});
  }

  std::vector<std::string> in_ns(const Device& d, std::vector<std::string> argv) {
    std::vector<std::string> full = {tools_["nsenter"], "-t", std::to_string(d.host->pid()), "-n"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  std::string ip_in(const Device& d, std::vector<std::string> args) {
    args.insert(args.begin(), tools_["ip"]);
    return must_run(in_ns(d, args));
  }
  std::string nft_in(const Device& d, std::vector<std::string> args) {
    args.insert(args.begin(), tools_["nft"]);
    return must_run(in_ns(d, args));
  }

  // A filter rule on incoming traffic of the device's veth end, with a counter so that the test can tell that it
  // really dropped something.
  void drop_incoming(const Device& d, const std::string& match) {
    nft_in(d, {"add", "table", "inet", "zd"});
    nft_in(d, {"add", "chain", "inet", "zd", "in", "{ type filter hook input priority 0; }"});
    nft_in(d, {"add rule inet zd in iifname " + d.iface + " " + match + " counter drop"});
  }
  std::int64_t dropped_packets(const Device& d) {
    std::string out = nft_in(d, {"list", "chain", "inet", "zd", "in"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("packets ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }

  void spawn(Device& d) {
    fs::create_directories(d.home);
    ASSERT_EQ(::mkfifo(d.gate.c_str(), 0600), 0) << std::strerror(errno);
    // The child enters a network namespace of its own at once, then waits until its link is configured, so that
    // the program's first look at its own addresses already finds the veth address.
    std::vector<std::string> launcher = {
        tools_["unshare"], "--net", "--", tools_["sh"], "-c", "read -r go < \"$ZD_GATE\" && exec \"$@\"", "zd-gate"};
    test::EnvChanges env = {{"HOME", d.home.string()},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"ZD_GATE", d.gate.string()},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt}};
    d.host = std::make_unique<HeadlessPeer>(launcher, std::vector<std::string>{"--name=" + d.name}, env);
  }

  // Opening the FIFO for writing succeeds once the child has opened it for reading, that is once it sits in its
  // own namespace.
  int open_gate(const Device& d) {
    int fd = -1;
    bool opened = eventually(
        [&] {
          fd = ::open(d.gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        },
        15.0);
    if (!opened) throw std::runtime_error("host " + d.label + " never entered its namespace");
    return fd;
  }
  int& gate_fd(const Device& d) { return gate_fd_[&d == &a_ ? 0 : &d == &b_ ? 1 : 2]; }
  void release(Device& d) {
    int& fd = gate_fd(d);
    if (fd < 0) return;
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
    fd = -1;
  }

  // The hosts' LAN: a bridge in the test's own namespace, one veth pair per host.
  void join_lan(Device& d, bool default_route) {
    if (!bridge_up_) {
      must_run({tools_["ip"], "link", "add", "name", "zdtwobr", "type", "bridge"});
      must_run({tools_["ip"], "link", "set", "zdtwobr", "up"});
      bridge_up_ = true;
    }
    const std::string port = d.iface + "p";
    must_run({tools_["ip"], "link", "add", "name", d.iface, "type", "veth", "peer", "name", port});
    must_run({tools_["ip"], "link", "set", port, "master", "zdtwobr", "up"});
    must_run({tools_["ip"], "link", "set", d.iface, "netns", std::to_string(d.host->pid())});
    ip_in(d, {"link", "set", "lo", "up"});
    ip_in(d, {"addr", "add", d.address + "/24", "dev", d.iface});
    ip_in(d, {"link", "set", d.iface, "up"});
    if (default_route) ip_in(d, {"route", "add", "default", "via", d.other, "dev", d.iface});
  }

  // Lets a spawned host run once its network is configured and learns its device id.
  void await_ready(Device& d) {
    ASSERT_TRUE(d.host->wait_for_kind("ready", 20.0)) << "host " << d.label << " never listened";
    auto status = command(d, {{"cmd", "status"}});
    d.device_id = status.at("device_id").get<std::string>();
  }

  // Starts both hosts; `before_start` may add filter rules in their namespaces before the programs run.
  // Without a default route the hosts cannot learn their own address by routing towards the outside.
  void start(const std::function<void()>& before_start = {}, bool default_route = true) {
    spawn(a_);
    spawn(b_);
    gate_fd(a_) = open_gate(a_);
    gate_fd(b_) = open_gate(b_);
    for (Device* d : {&a_, &b_}) join_lan(*d, default_route);
    if (before_start) before_start();
    for (Device* d : {&a_, &b_}) release(*d);
    for (Device* d : {&a_, &b_}) await_ready(*d);
    ASSERT_NE(a_.device_id, b_.device_id);
  }

  // A command that must succeed; its reply.
  json command(Device& d, json cmd) {
    auto reply = d.host->command(std::move(cmd), 60.0);
    if (!reply) throw std::runtime_error("host " + d.label + " did not answer");
    if (!reply->value("ok", false)) throw std::runtime_error("host " + d.label + ": " + reply->dump());
    return *reply;
  }
  // A command that must fail; its error text.
  std::string failing(Device& d, json cmd) {
    auto reply = d.host->command(std::move(cmd), 60.0);
    if (!reply) throw std::runtime_error("host " + d.label + " did not answer");
    EXPECT_FALSE(reply->value("ok", true)) << reply->dump();
    return reply->value("error", "");
  }

  // The entry for `other` in the device list of `d`, if listed.
  std::optional<json> listed(Device& d, const Device& other) {
    const json reply = command(d, {{"cmd", "devices"}});
    for (const auto& device : reply.at("devices"))
      if (device.value("device_id", "") == other.device_id) return device;
    return std::nullopt;
  }
  // Waits until `d` lists `other` as an online desktop at its veth address.
  void expect_found(Device& d, const Device& other, double seconds) {
    std::optional<json> entry;
    EXPECT_TRUE(eventually([&] { return (entry = listed(d, other)).has_value(); }, seconds))
        << d.label << " never listed " << other.label << " (" << other.device_id << "); it lists "
        << command(d, {{"cmd", "devices"}}).at("devices").dump();
    if (!entry) return;
    EXPECT_EQ(entry->value("ip", ""), other.address);
    EXPECT_EQ(entry->value("name", ""), other.name);
    EXPECT_EQ(entry->value("role", ""), "desktop");
    EXPECT_EQ(entry->value("platform", ""), "linux");
    EXPECT_EQ(entry->value("port", 0), 8765);
    EXPECT_FALSE(entry->value("paired", true));
    EXPECT_TRUE(entry->at("last_seen").is_number());
  }

  std::optional<json> event(Device& d, const std::function<bool(const json&)>& match, double seconds = 10.0) {
    return d.host->wait_for([&](const json& line) { return line.is_object() && line.contains("kind") && match(line); },
                            seconds);
  }
  std::size_t count_kind(const Device& d, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& line : d.host->lines())
      if (line.is_object() && line.value("kind", "") == kind) ++n;
    return n;
  }

  test::TempDir root_;
  std::map<std::string, std::string> tools_;
  Device a_, b_, c_;  // c_ is only started by the tests that need a third host
  int gate_fd_[3] = {-1, -1, -1};
  bool bridge_up_ = false;
};

TEST_F(TwoNamespaces, BroadcastAloneFindsEachOtherWithinSeconds) {
  // Unicast discovery datagrams are dropped on both sides, so only the broadcasts can do it.
  start([&] {
    for (Device* d : {&a_, &b_}) drop_incoming(*d, "udp dport 8766 meta pkttype host");
  });
  expect_found(a_, b_, 6.0);
  expect_found(b_, a_, 6.0);
  // The sweep did arrive and was dropped, so the broadcasts were what counted.
  for (Device* d : {&a_, &b_})
    EXPECT_TRUE(eventually([&] { return dropped_packets(*d) > 0; }, 12.0)) << "no sweep datagram reached " << d->label;
}

TEST_F(TwoNamespaces, SweepAloneFindsEachOtherWhenBroadcastIsDropped) {
  start([&] {
    for (Device* d : {&a_, &b_}) drop_incoming(*d, "meta pkttype broadcast");
  });
  // The sweep runs at the start and then every 8 s; whoever started first missed the other's socket once.
  expect_found(a_, b_, 12.0);
  expect_found(b_, a_, 12.0);
  for (Device* d : {&a_, &b_})
    EXPECT_TRUE(eventually([&] { return dropped_packets(*d) > 0; }, 6.0)) << "no broadcast reached " << d->label;
}

TEST_F(TwoNamespaces, FindEachOtherWithoutDefaultRoute) {
  // An isolated network: no route leads outside, so only the interfaces tell a host its own address.
  start({}, /*default_route=*/false);
  EXPECT_EQ(ip_in(a_, {"route", "show", "default"}), "");
  expect_found(a_, b_, 12.0);
  expect_found(b_, a_, 12.0);
}

TEST_F(TwoNamespaces, PairThenPingClipboardUploadBothWaysAndUnpair) {
  start();
  // A applies automatic clipboard text, B only text sent by hand.
  EXPECT_TRUE(command(a_, {{"cmd", "settings"}, {"clipboard_auto", true}}).at("clipboard_auto").get<bool>());
  EXPECT_FALSE(command(b_, {{"cmd", "settings"}, {"clipboard_auto", false}}).at("clipboard_auto").get<bool>());
  expect_found(b_, a_, 6.0);

  // Pairing: B types A's code.
  const std::string code = command(a_, {{"cmd", "code"}}).at("code").get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  const std::string wrong = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(failing(b_, {{"cmd", "pair"}, {"ip", a_.address}, {"code", wrong}}), WRONG_CODE);
  auto paired = command(b_, {{"cmd", "pair"}, {"ip", a_.address}, {"code", code}});
  EXPECT_EQ(paired.at("peer").value("device_id", ""), a_.device_id);
  EXPECT_EQ(paired.at("peer").value("ip", ""), a_.address);
  // One code pairs one device: A has drawn a new one and announced it.
  auto renewed = event(a_, [&](const json& e) { return e["kind"] == "pair_code" && e.value("code", "") != code; });
  ASSERT_TRUE(renewed);
  EXPECT_EQ(command(a_, {{"cmd", "code"}}).at("code"), renewed->at("code"));
  EXPECT_EQ(failing(b_, {{"cmd", "pair"}, {"ip", a_.address}, {"code", code}}), WRONG_CODE);
  EXPECT_TRUE(event(a_, [](const json& e) { return e["kind"] == "log" && e.value("text", "") == "Gekoppelt: Beta"; }));

  // Both hold the same token, each with the other's veth address, and both list the other as paired.
  auto peers_a = command(a_, {{"cmd", "peers"}}).at("peers");
  auto peers_b = command(b_, {{"cmd", "peers"}}).at("peers");
  ASSERT_EQ(peers_a.size(), 1u);
  ASSERT_EQ(peers_b.size(), 1u);
  EXPECT_EQ(peers_a[0].value("device_id", ""), b_.device_id);
  EXPECT_EQ(peers_a[0].value("ip", ""), b_.address);
  EXPECT_EQ(peers_a[0].value("name", ""), "Beta");
  EXPECT_EQ(peers_b[0].value("name", ""), "Alpha");
  EXPECT_EQ(peers_a[0].value("token", ""), peers_b[0].value("token", "x"));
  EXPECT_EQ(peers_a[0].value("token", "").size(), 43u);
  for (const auto& [d, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    auto entry = listed(*d, *other);
    ASSERT_TRUE(entry) << d->label;
    EXPECT_TRUE(entry->value("paired", false)) << d->label;
    EXPECT_EQ(entry->value("ip", ""), other->address);
  }

  // Ping both ways: the receiver names the sender by its stored peer name.
  for (const auto& way : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    Device* from = way.first;
    Device* to = way.second;
    auto pong = command(*from, {{"cmd", "ping"}, {"device_id", to->device_id}});
    EXPECT_GE(pong.at("milliseconds").get<std::int64_t>(), 0);
    EXPECT_TRUE(event(*to,
                      [&](const json& e) {
                        return e["kind"] == "ping_received" && e.value("sender", "") == from->name &&
                               e.value("message", "") == "Ping von " + from->name;
                      }))
        << "no ping reached " << to->label;
  }

  // Clipboard: automatic text is applied only where clipboard_auto is on; text sent by hand always.
  struct ClipCase {
    Device* from;
    Device* to;
    std::string text;
    bool manual;
    bool applied;
  };
  const std::vector<ClipCase> clips = {
      {&a_, &b_, "automatisch an Beta – grüß dich", false, false},
      {&a_, &b_, "von Hand an Beta – €", true, true},
      {&b_, &a_, "automatisch an Alpha 👋", false, true},
      {&b_, &a_, "von Hand an Alpha", true, true},
  };
  for (const auto& c : clips) {
    auto reply = command(
        *c.from, {{"cmd", "clipboard"}, {"device_id", c.to->device_id}, {"text", c.text}, {"manual", c.manual}});
    EXPECT_EQ(reply.at("sent").get<bool>(), c.applied) << c.text;
  }
  for (const auto& c : clips) {
    if (!c.applied) continue;
    EXPECT_TRUE(event(*c.to, [&](const json& e) {
      return e["kind"] == "clipboard_received" && e.value("text", "") == c.text &&
             e.value("sender", "") == c.from->name && e.value("manual", !c.manual) == c.manual;
    })) << c.text;
  }
  // B's event for the text sent by hand came after the one for the automatic text would have, so none is late.
  EXPECT_EQ(count_kind(b_, "clipboard_received"), 1u);
  EXPECT_EQ(count_kind(a_, "clipboard_received"), 2u);

  // An upload each way lands byte for byte in the receiver's own receive folder.
  struct UploadCase {
    Device* from;
    Device* to;
    std::string name;
    std::string content;
  };
  const std::vector<UploadCase> uploads = {
      {&b_, &a_, "Bericht März 2024.bin", random_bytes(2 * 1048576 + 4321, 7)},  // three pieces on the wire
      {&a_, &b_, "notiz+1.txt", "Hallo Beta\n"},
  };
  for (const auto& u : uploads) {
    fs::path source = root_.path() / ("out-" + u.from->label) / u.name;
    fs::create_directories(source.parent_path());
    test::write_file(source, u.content);
    auto reply = command(*u.from, {{"cmd", "send_file"}, {"device_id", u.to->device_id}, {"path", source.string()}});
    EXPECT_EQ(reply.value("result", ""), u.name);
    auto received = event(*u.to, [&](const json& e) {
      return e["kind"] == "received_file" && fs::path(e["item"].value("path", "")).filename() == u.name;
    });
    ASSERT_TRUE(received) << u.name << " never arrived at " << u.to->label;
    EXPECT_EQ(fs::path(received->at("item").value("path", "")), u.to->received(u.name));
    EXPECT_EQ(received->at("item").value("size", std::int64_t{-1}), static_cast<std::int64_t>(u.content.size()));
    EXPECT_EQ(received->at("item").value("peer", ""), u.from->name);
    ASSERT_TRUE(fs::exists(u.to->received(u.name)));
    EXPECT_TRUE(test::read_file(u.to->received(u.name)) == u.content) << u.name << " differs";
    EXPECT_FALSE(fs::exists(u.from->received(u.name))) << "the sender must not store its own file";
  }

  // A unpairs B and tells it: B forgets A too, and A refuses B's old credentials.
  EXPECT_TRUE(command(a_, {{"cmd", "unpair"}, {"device_id", b_.device_id}}).value("notified", false));
  EXPECT_TRUE(command(a_, {{"cmd", "peers"}}).at("peers").empty());
  EXPECT_TRUE(command(b_, {{"cmd", "peers"}}).at("peers").empty());
  EXPECT_TRUE(event(b_, [](const json& e) {
    return e["kind"] == "log" && e.value("text", "") == "Alpha hat die Kopplung aufgehoben.";
  }));
  // On the wire: B's old credentials now get 403 with the message in the JSON envelope.
  const std::string token = peers_b[0].value("token", "");
  std::string out = must_run(in_ns(
      b_, {tools_["curl"], "-sS", "--max-time", "10", "-w", "\n%{http_code}", "-H", "Content-Type: application/json",
           "-H", "X-ZD-Device-ID: " + b_.device_id, "-H", "X-ZD-Token: " + token, "-H", "X-ZD-Port: 8765", "--data",
           R"({"message": "noch da?"})", "http://" + a_.address + ":8765/ping"}));
  const auto split = out.rfind('\n');
  ASSERT_NE(split, std::string::npos) << out;
  EXPECT_EQ(out.substr(split + 1), "403");
  EXPECT_EQ(json::parse(out.substr(0, split)), json({{"ok", false}, {"error", NOT_PAIRED}}));
  EXPECT_EQ(count_kind(a_, "ping_received"), 1u);
  EXPECT_EQ(count_kind(a_, "clipboard_received"), 2u);
  // Discovery may bring B back into A's list, but only as an unpaired device.
  if (auto entry = listed(a_, b_)) {
    EXPECT_FALSE(entry->value("paired", true));
  }
}

// A forgets the pair without telling B (as an older program does): B's next request is refused, and B shows A as
// no longer paired there, but keeps the pair, since anyone at A's address could have said so.
TEST_F(TwoNamespaces, ARefusalOfThePairsTokenIsShownButDeletesNothing) {
  start();
  const std::string code = command(a_, {{"cmd", "code"}}).at("code").get<std::string>();
  command(b_, {{"cmd", "pair"}, {"ip", a_.address}, {"code", code}});
  EXPECT_FALSE(listed(b_, a_).value_or(json::object()).value("refused", true));
  EXPECT_FALSE(command(a_, {{"cmd", "unpair"}, {"device_id", b_.device_id}, {"notify", false}}).contains("notified"));
  EXPECT_EQ(failing(b_, {{"cmd", "ping"}, {"device_id", a_.device_id}}), NOT_PAIRED);
  auto entry = listed(b_, a_);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->value("paired", false));
  EXPECT_TRUE(entry->value("refused", false));
  EXPECT_EQ(command(b_, {{"cmd", "peers"}}).at("peers").size(), 1u);
}

// A third host announces B's id after A and B have paired. It is a full clone of B, token included, so that
// anything A sends it with the token would be accepted and show up in its events. A drops B's own datagrams,
// so that on A only the impostor announces that id; B stays reachable at its stored address all the same.
TEST_F(TwoNamespaces, ImpostorNeverGetsTheTokenAndAMovedPeerIsFollowed) {
  start([&] { drop_incoming(a_, "ip saddr " + b_.address + " udp dport 8766"); });
  const std::string code = command(b_, {{"cmd", "code"}}).at("code").get<std::string>();
  command(a_, {{"cmd", "pair"}, {"ip", b_.address}, {"code", code}});

  // The impostor: B's settings file, B's id and token, started at its own address.
  const fs::path b_config = command(b_, {{"cmd", "status"}}).at("config_path").get<std::string>();
  fs::create_directories(c_.home / ".config" / "Zephyrdrop");
  fs::copy_file(b_config, c_.home / ".config" / "Zephyrdrop" / "config.json");
  spawn(c_);
  gate_fd(c_) = open_gate(c_);
  join_lan(c_, true);
  release(c_);
  await_ready(c_);
  ASSERT_EQ(c_.device_id, b_.device_id);

  auto stored_ip_of_b = [&] {
    const json reply = command(a_, {{"cmd", "peers"}});
    for (const auto& peer : reply.at("peers"))
      if (peer.value("device_id", "") == b_.device_id) return peer.value("ip", "");
    return std::string();
  };
  auto unconfirmed_of_b = [&]() -> std::string {
    auto entry = listed(a_, b_);
    if (!entry || !entry->contains("unconfirmed") || entry->at("unconfirmed").is_null()) return "";
    return entry->at("unconfirmed").value("ip", "");
  };
  // A hears the impostor: it notes the address, or (the fault) takes it as B's.
  ASSERT_TRUE(eventually([&] { return unconfirmed_of_b() == c_.address || stored_ip_of_b() == c_.address; }, 12.0))
      << "A never heard the impostor";
  EXPECT_EQ(stored_ip_of_b(), b_.address);

  // Ping, clipboard and a file from A all reach B and nothing reaches the impostor.
  command(a_, {{"cmd", "ping"}, {"device_id", b_.device_id}});
  command(a_, {{"cmd", "clipboard"}, {"device_id", b_.device_id}, {"text", "nur für Beta"}, {"manual", true}});
  const fs::path source = root_.path() / "out-A" / "geheim.txt";
  fs::create_directories(source.parent_path());
  test::write_file(source, "nur für Beta\n");
  command(a_, {{"cmd", "send_file"}, {"device_id", b_.device_id}, {"path", source.string()}});
  for (const char* kind : {"ping_received", "clipboard_received", "received_file"}) {
    EXPECT_TRUE(event(b_, [&](const json& e) { return e["kind"] == kind; })) << kind << " never reached B";
    EXPECT_FALSE(event(
        c_, [&](const json& e) { return e["kind"] == kind; }, 0.5))
        << kind << " reached the impostor";
  }
  EXPECT_FALSE(fs::exists(c_.received("geheim.txt")));
  EXPECT_EQ(stored_ip_of_b(), b_.address);
  c_.host.reset();  // from here on only the real B announces itself

  // B really moves. Until a request with its token comes from there, A keeps sending to the stored address only.
  const std::string moved = "10.231.0.4";
  ip_in(b_, {"addr", "del", b_.address + "/24", "dev", b_.iface});
  ip_in(b_, {"addr", "add", moved + "/24", "dev", b_.iface});
  ip_in(b_, {"route", "replace", "default", "via", b_.other, "dev", b_.iface});
  EXPECT_TRUE(eventually([&] { return unconfirmed_of_b() == moved; }, 12.0)) << "A never noted B's new address";
  EXPECT_EQ(failing(a_, {{"cmd", "ping"}, {"device_id", b_.device_id}}),
            "Gerät nicht erreichbar (" + b_.address + ":8765).");
  EXPECT_EQ(count_kind(b_, "ping_received"), 1u);

  // B's own ping carries the token from the new address: A follows it there.
  command(b_, {{"cmd", "ping"}, {"device_id", a_.device_id}});
  EXPECT_EQ(stored_ip_of_b(), moved);
  EXPECT_TRUE(eventually([&] { return unconfirmed_of_b().empty(); }));
  command(a_, {{"cmd", "ping"}, {"device_id", b_.device_id}});
  EXPECT_TRUE(eventually([&] {
    event(
        b_, [](const json&) { return false; }, 0.1);  // reads what B has written meanwhile
    return count_kind(b_, "ping_received") == 2;
  }));
}

// B reaches A only through a relay in the test's namespace that can cut B's uploads, like a network that goes.
class ResumedUploads : public TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    start();
    must_run({tools_["ip"], "addr", "add", RELAY + std::string("/24"), "dev", "zdtwobr"});
    relay_ = std::make_unique<CuttingRelay>(RELAY, a_.address);
    const std::string code = command(a_, {{"cmd", "code"}}).at("code").get<std::string>();
    command(b_, {{"cmd", "pair"}, {"ip", RELAY}, {"code", code}});
  }
  void TearDown() override {
    relay_.reset();
    TwoNamespaces::TearDown();
  }
  fs::path parts() const { return a_.received(".zephyrdrop-parts"); }
  std::size_t part_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parts(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  fs::path source(const std::string& name, const std::string& content) {
    const fs::path path = root_.path() / "out-B" / name;
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    return path;
  }
  static std::string listing(const fs::path& folder) {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out += it->path().lexically_relative(folder).string() + " ";
    return out;
  }
  json send(const fs::path& path) {
    return {{"cmd", "send_file"}, {"device_id", a_.device_id}, {"path", path.string()}};
  }

  static constexpr const char* RELAY = "10.231.0.254";
  std::unique_ptr<CuttingRelay> relay_;
};

TEST_F(ResumedUploads, CutsAtRandomPointsThenAResumeGiveTheExactFileVerified) {
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::string content = random_bytes(24 * 1048576 + 777, seed);
  const fs::path path = source("Urlaub.mkv", content);
  const auto size = static_cast<std::int64_t>(content.size());
  for (int cut = 0; cut < 3; ++cut) {
    const double at = std::uniform_real_distribution<double>(0.05, 0.95)(random);
    SCOPED_TRACE("cut after this share of the upload: " + std::to_string(at));
    relay_->cut_next_upload(at);
    const std::string error = failing(b_, send(path));
    EXPECT_NE(error, "");
    EXPECT_FALSE(fs::exists(a_.received("Urlaub.mkv"))) << "a cut upload must never carry the final name";
    EXPECT_TRUE(eventually([&] { return part_files() == 2; }))
        << "A kept no part; B said: " << error << "; A has " << listing(a_.received(""));
  }
  relay_->cut_next_upload(-1);
  EXPECT_EQ(command(b_, send(path)).value("result", ""), "Urlaub.mkv");
  EXPECT_TRUE(test::read_file(a_.received("Urlaub.mkv")) == content) << "the resumed file differs";
  // It went on from the kept bytes: the last upload carried less than the file.
  EXPECT_LT(relay_->last_upload_bytes(), size);
  auto received = event(a_, [](const json& e) { return e["kind"] == "received_file"; });
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->at("item").value("verified", false));
  EXPECT_EQ(received->at("item").value("size", std::int64_t{-1}), size);
  EXPECT_TRUE(event(a_, [&](const json& e) {
    return e["kind"] == "log" &&
           e.value("text", "").find("Urlaub.mkv (" + human_size(size) + ") \u2192 ") != std::string::npos &&
           e.value("text", "").find("\u00b7 SHA-256 geprüft") != std::string::npos;
  }));
  EXPECT_EQ(part_files(), 0u);
  EXPECT_EQ(count_kind(a_, "received_file"), 1u);
}

TEST_F(ResumedUploads, ACorruptedKeptPartIsDetectedAndTheFileStartsOver) {
  const std::string content = random_bytes(8 * 1048576, 99);
  const fs::path path = source("Daten.bin", content);
  relay_->cut_next_upload(0.6);
  EXPECT_NE(failing(b_, send(path)), "");
  ASSERT_TRUE(eventually([&] { return part_files() == 2; }));
  // One bit of the kept bytes turns (a disk, a bad sector, someone's editor).
  fs::path part;
  for (const auto& entry : fs::directory_iterator(parts()))
    if (entry.path().extension() == ".part") part = entry.path();
  ASSERT_FALSE(part.empty());
  std::string bytes = test::read_file(part);
  ASSERT_GT(bytes.size(), 4096u);
  bytes[4000] = static_cast<char>(bytes[4000] ^ 0x10);
  test::write_file(part, bytes);

  // The resumed attempt fails the hash and is refused; the sender starts over at once with the whole file.
  EXPECT_EQ(command(b_, send(path)).value("result", ""), "Daten.bin");
  EXPECT_TRUE(test::read_file(a_.received("Daten.bin")) == content);
  EXPECT_GE(relay_->last_upload_bytes(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(part_files(), 0u);
  ASSERT_TRUE(event(a_, [](const json& e) { return e["kind"] == "received_file"; }));
  EXPECT_EQ(count_kind(a_, "received_file"), 1u);
  EXPECT_EQ(count_kind(a_, "incoming_failed"), 2u) << "the cut and the refused resume";
  // Only the cut was a failure; the refused resume is sent again at once, which the window need not report.
  std::size_t resent = 0;
  for (const auto& line : a_.host->lines())
    if (line.is_object() && line.value("kind", "") == "incoming_failed" && line.value("resent", false)) ++resent;
  EXPECT_EQ(resent, 1u);
  EXPECT_TRUE(event(a_, [](const json& e) {
    return e["kind"] == "incoming_failed" && !e.value("resent", true) && !e.value("cause", "").empty();
  }));
}

// A phone sends none of the new headers: the answer is byte for byte the one of every upload before.
TEST_F(ResumedUploads, APhoneStyleUploadIsAnsweredAsBefore) {
  const std::string token = command(b_, {{"cmd", "peers"}}).at("peers")[0].value("token", "");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8765);
  ::inet_pton(AF_INET, a_.address.c_str(), &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "POST /upload HTTP/1.1\r\nHost: " + a_.address +
      ":8765\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nX-ZD-Device-ID: " + b_.device_id +
      "\r\nX-ZD-Token: " + token +
      "\r\nX-ZD-Port: 8765\r\nX-ZD-File-Name: telefon.txt\r\nConnection: close\r\n\r\nhallo";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::smatch date;
  ASSERT_TRUE(std::regex_search(answer, date, std::regex("\r\nDate: ([^\r]*)\r\n"))) << answer;
  const fs::path stored = a_.received("telefon.txt");
  EXPECT_EQ(answer, json_answer_bytes(200, {{"ok", true}, {"name", "telefon.txt"}, {"destination", stored.string()}},
                                      date[1].str()));
  EXPECT_EQ(test::read_file(stored), "hallo");
  auto received = event(a_, [](const json& e) { return e["kind"] == "received_file"; });
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->at("item").value("verified", true));
  EXPECT_TRUE(event(a_, [&](const json& e) {
    return e["kind"] == "log" && e.value("text", "") == "Empfangen von Beta: telefon.txt (" + human_size(5) +
                                                            ") \u2192 " + stored.parent_path().string();
  }));
  EXPECT_FALSE(fs::exists(parts()));
}

namespace {

// A program that runs beside the test until stopped (SIGTERM, then waited for).
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

// A watcher on the link during a pairing and a session of ping, clipboard and a file learns neither token, nor the
// code, nor any 16 bytes of the file or of the clipboard text.
TEST_F(TwoNamespaces, AWatcherOnTheLinkLearnsNothingOfAnEncryptedPair) {
  tools_["tcpdump"] = find_tool("tcpdump");
  ASSERT_FALSE(tools_["tcpdump"].empty()) << "tcpdump is needed (scripts/bootstrap installs it)";
  start();
  expect_found(b_, a_, 6.0);
  const fs::path capture = root_.path() / "link.pcap";
  // A capture buffer that holds the whole session (64 MiB): a slow or loaded machine must not drop packets, or
  // the test would look at less than travelled.
  Background watcher({tools_["tcpdump"], "-i", "zdtwoBp", "-U", "-B", "65536", "-s", "0", "-n", "-Z", "root", "-w",
                      capture.string(), "tcp"});
  // The file's header is written once the capture runs.
  ASSERT_TRUE(eventually([&] { return fs::exists(capture) && fs::file_size(capture) >= 24; }, 10.0));

  const std::string code = command(a_, {{"cmd", "code"}}).at("code").get<std::string>();
  command(b_, {{"cmd", "pair"}, {"ip", a_.address}, {"code", code}});
  const std::string token = command(a_, {{"cmd", "peers"}}).at("peers")[0].value("token", "");
  ASSERT_EQ(token.size(), 43u);
  command(b_, {{"cmd", "ping"}, {"device_id", a_.device_id}});
  command(a_, {{"cmd", "ping"}, {"device_id", b_.device_id}});
  const std::string clip = "Die Zugangsdaten für das Büro lauten: Kaffeemaschine-42, bitte nicht weitersagen";
  EXPECT_TRUE(command(b_, {{"cmd", "clipboard"}, {"device_id", a_.device_id}, {"text", clip}, {"manual", true}})
                  .at("sent")
                  .get<bool>());
  const std::string content = random_bytes(3 * 1048576 + 999, 11);
  const fs::path source = root_.path() / "out-B" / "Geheim.bin";
  fs::create_directories(source.parent_path());
  test::write_file(source, content);
  EXPECT_EQ(
      command(b_, {{"cmd", "send_file"}, {"device_id", a_.device_id}, {"path", source.string()}}).value("result", ""),
      "Geheim.bin");
  ASSERT_TRUE(eventually([&] { return fs::exists(a_.received("Geheim.bin")); }));
  EXPECT_TRUE(test::read_file(a_.received("Geheim.bin")) == content);
  // The file went over this link: once the capture has written it down, it holds at least its size.
  EXPECT_TRUE(eventually([&] { return fs::file_size(capture) > content.size(); }, 10.0));
  watcher.stop();

  const std::string wire = test::read_file(capture);
  ASSERT_GT(wire.size(), content.size());
  // It does see what travels in clear: the open status questions.
  EXPECT_NE(wire.find("GET /status HTTP/1.1"), std::string::npos);
  EXPECT_EQ(wire.find(token), std::string::npos) << "the token in clear";
  EXPECT_EQ(wire.find("\"" + code + "\""), std::string::npos) << "the code in clear";
  EXPECT_EQ(wire.find("X-ZD-Token"), std::string::npos);
  for (const std::string* secret : {&clip, &content}) {
    std::size_t found = 0;
    for (std::size_t at = 0; at + 16 <= secret->size(); at += secret == &clip ? 1 : 4093)
      found += wire.find(secret->substr(at, 16)) != std::string::npos;
    EXPECT_EQ(found, 0u) << (secret == &clip ? "the clipboard text" : "the file") << " in clear";
  }
}

}  // namespace
}  // namespace zd

namespace zd {
namespace {

// B's cable to the hosts' bridge can be pulled; A's side of the bridge is slowed, so that an upload from B lasts
// long enough to be cut in the middle.
class DeadLinks : public TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    tools_["tc"] = find_tool("tc");
    ASSERT_FALSE(tools_["tc"].empty()) << "tc is needed (scripts/bootstrap installs it)";
    start();
    must_run({tools_["tc"], "qdisc", "add", "dev", a_.iface + "p", "root", "tbf", "rate", "16mbit", "burst", "32kb",
              "latency", "400ms"});
    const std::string code = command(a_, {{"cmd", "code"}}).at("code").get<std::string>();
    command(b_, {{"cmd", "pair"}, {"ip", a_.address}, {"code", code}});
  }
  // The end of B's cable at the bridge: down, nothing passes either way and neither host is told.
  void cable(const Device& d, bool plugged) {
    must_run({tools_["ip"], "link", "set", d.iface + "p", plugged ? "up" : "down"});
  }
  fs::path parts() const { return a_.received(".zephyrdrop-parts"); }
  std::size_t part_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parts(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  static double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

TEST_F(DeadLinks, APulledCableEndsSenderReceiverAndCommandLineWithinSecondsAndTheNextSendGoesOn) {
  const std::string content = random_bytes(48 * 1048576 + 333, 4);
  const fs::path path = root_.path() / "out-B" / "Film.mkv";
  fs::create_directories(path.parent_path());
  test::write_file(path, content);

  // The command line of B, through B's running instance, as a user would type it.
  std::optional<test::ProgramResult> cli;
  Clock::time_point cli_end{};
  std::thread user([&] {
    cli = test::run_program(in_ns(b_, {test::headless_binary().string(), "send", "--to", "Alpha", path.string()}),
                            {{"HOME", b_.home.string()}, {"XDG_CONFIG_HOME", std::nullopt}}, 100.0);
    cli_end = Clock::now();
  });
  const auto joined = [&] {
    if (user.joinable()) user.join();
  };
  const auto under_way = event(
      a_, [](const json& e) { return e["kind"] == "incoming_progress" && e.value("received", 0) >= 4 * 1048576; },
      30.0);
  if (!under_way) {
    joined();
    FAIL() << "the upload never got going: " << (cli ? cli->err : "");
  }
  cable(b_, false);
  const Clock::time_point cut = Clock::now();

  // The receiver: the upload ends with the cause in the user's words, and the part stays for the next send.
  const auto failed = event(
      a_, [](const json& e) { return e["kind"] == "incoming_failed"; }, 40.0);
  const double receiver_gave_up = since(cut);
  joined();
  const double sender_gave_up = std::chrono::duration<double>(cli_end - cut).count();
  ASSERT_TRUE(failed) << "A never gave up";
  EXPECT_EQ(failed->value("cause", ""),
            "Verbindung zu Beta unterbrochen. Die Übertragung wird beim nächsten Senden "
            "fortgesetzt.");
  // Detected by the connection's watch, not by the cut itself (nothing tells either host) and not by the long
  // time-outs of a stuck peer.
  EXPECT_GE(receiver_gave_up, 8.0);
  EXPECT_LT(receiver_gave_up, 30.0);
  EXPECT_TRUE(eventually([&] { return part_files() == 2; })) << "A kept no part";

  // The sender and its command line.
  ASSERT_TRUE(cli);
  EXPECT_NE(cli->exit_code, 0);
  EXPECT_NE(cli->err.find("Verbindung zu Alpha unterbrochen. Die Übertragung wird beim nächsten Senden fortgesetzt."),
            std::string::npos)
      << cli->err;
  EXPECT_GE(sender_gave_up, 8.0);
  EXPECT_LT(sender_gave_up, 30.0);

  // Plugged in again, the next send goes on from what A kept and gives the exact file.
  cable(b_, true);
  // B's neighbour entry for A failed during the outage; it is found again with the next packets that go out.
  EXPECT_TRUE(eventually(
      [&] {
        return b_.host->command({{"cmd", "ping"}, {"device_id", a_.device_id}}, 20.0)
            .value_or(json::object())
            .value("ok", false);
      },
      20.0))
      << "the link never came back";
  EXPECT_EQ(
      command(b_, {{"cmd", "send_file"}, {"device_id", a_.device_id}, {"path", path.string()}}).value("result", ""),
      "Film.mkv");
  const auto resumed = event(
      a_, [](const json& e) { return e["kind"] == "received_file"; }, 60.0);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->at("item").value("verified", false));
  EXPECT_TRUE(test::read_file(a_.received("Film.mkv")) == content) << "the resumed file differs";
  EXPECT_EQ(part_files(), 0u);
}

// A phone that sends 2 MiB at 20 kB/s, in bursts a second apart: slow, but it moves, so nothing may cut it.
TEST_F(DeadLinks, ASlowButMovingPhoneUploadSucceeds) {
  constexpr const char* PHONE = "10.231.0.250";
  must_run({tools_["ip"], "addr", "add", PHONE + std::string("/24"), "dev", "zdtwobr"});
  // A phone pairs as phones do, in clear with the code: the desktops' own pair is encrypted and takes no
  // plain upload.
  const std::string code = command(a_, {{"cmd", "code"}}).at("code").get<std::string>();
  const std::string pair_body =
      R"({"deviceId": "phone-slow", "name": "Telefon", "role": "phone", "code": ")" + code + "\"}";
  const HttpAnswer paired = http_request(a_.address, 8765, "POST", "/pair",
                                         {{"Content-Type", "application/json"},
                                          {"Content-Length", std::to_string(pair_body.size())},
                                          {"Connection", "close"}},
                                         pair_body, 10.0);
  ASSERT_EQ(paired.status, 200u) << paired.body;
  const std::string token = json::parse(paired.body).value("token", "");
  const std::string content = random_bytes(2 * 1048576, 11);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8765);
  ::inet_pton(AF_INET, a_.address.c_str(), &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: " + a_.address +
      ":8765\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(content.size()) +
      "\r\nX-ZD-Device-ID: phone-slow\r\nX-ZD-Token: " + token +
      "\r\nX-ZD-Port: 8765\r\nX-ZD-File-Name: langsam.bin\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  constexpr std::size_t PER_SECOND = 20000;
  for (std::size_t sent = 0; sent < content.size();) {
    const std::size_t n = std::min(PER_SECOND, content.size() - sent);
    ASSERT_EQ(::send(fd, content.data() + sent, n, MSG_NOSIGNAL), static_cast<ssize_t>(n))
        << "cut after " << sent << " bytes: " << std::strerror(errno);
    sent += n;
    if (sent < content.size()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_TRUE(test::read_file(a_.received("langsam.bin")) == content);
  EXPECT_FALSE(event(
      a_, [](const json& e) { return e["kind"] == "incoming_failed"; }, 0.5));
}

}  // namespace
}  // namespace zd

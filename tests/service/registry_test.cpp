// The device registry: acceptance of announcements, merge with the stored peers, ageing, sorting, and the
// reachability checks against a real HTTP server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "service/http_server.h"
#include "service/runtime.h"
#include "support/runtime_access.h"
#include "support/test_support.h"

namespace zd {
namespace {

// Drives a Runtime whose service threads are not started, with a hand-moved clock and a store in a
// temporary folder, so ages come from clock->advance rather than from waiting. Announcements go in
// through accept_discovery; visible_devices gives them back merged with the stored peers, while
// RuntimeTestAccess shows the raw list of what was heard. The later tests put a loopback HTTP
// server behind probe_status and preflight, whose answers end in that same list. The last test
// runs the probe loop itself on a separate thread.
constexpr const char* OWN_ID = "00000000-0000-4000-8000-000000000001";

using test::eventually;

// A payload that is accepted as it stands, so a test that changes one key knows that this key
// decided the outcome. The port equals the registry's default of 8765; tests of port handling
// therefore need another number, such as 9001.
json announcement(const std::string& id, const std::string& name = "Handy") {
  return json{{"protocol", 5},   {"deviceId", id},        {"name", name},
              {"role", "phone"}, {"platform", "android"}, {"port", 8765}};
}

// An empty `ip` stands for a paired device whose address is not known. The token is derived from
// the id, so that two peers never compare equal by accident.
Peer stored_peer(const std::string& id, const std::string& name, const std::string& ip, int port = 8765,
                 const std::string& platform = "android") {
  Peer p;
  p.device_id = id;
  p.name = name;
  p.token = "token-" + id;
  p.role = "phone";
  p.platform = platform;
  p.ip = ip;
  p.port = port;
  return p;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The store gets its device id before the runtime is created from it. The "own id" cases depend
  // on this: an announcement or status answer carrying OWN_ID is refused because it matches this
  // setting.
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    config = std::make_shared<ConfigStore>(dir.path(), clock);
    config->update([&](Settings& settings) {
      settings.device_id = OWN_ID;
      settings.device_name = "Büro-PC";
    });
    runtime = Runtime::create(config, std::make_shared<EventChannel>(), clock);
  }
  // The ids in the raw list, in its own order and without the merge. Unlike visible_names and
  // visible, it also shows whether an entry was really removed or merely left out of the answer.
  std::vector<std::string> seen_ids() {
    std::vector<std::string> ids;
    for (const auto& d : RuntimeTestAccess::seen(*runtime)) ids.push_back(d.device_id);
    return ids;
  }
  std::vector<std::string> visible_names() {
    std::vector<std::string> names;
    for (const auto& d : runtime->registry().visible_devices()) names.push_back(d.name);
    return names;
  }
  // Returns a copy taken at the current clock time, so a test must call it again after advancing
  // the clock or changing a peer. Empty when the device is not listed.
  std::optional<SeenDevice> visible(const std::string& id) {
    for (const auto& d : runtime->registry().visible_devices()) {
      if (d.device_id == id) return d;
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last: the folder outlives the fixture's own handles to the
  // store and the runtime that use it.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<Runtime> runtime;
};

// ---- Acceptance -------------------------------------------------------------------------------------------

TEST_F(RegistryTest, AcceptanceTable) {
  // `check` looks at the resulting entry and is run only when the payload was accepted; rows
  // without one test acceptance alone.
  struct Case {
    const char* what;
    json payload;
    bool accepted;
    std::function<void(const SeenDevice&)> check = nullptr;
  };
  // Both helpers take the payload by value, so `base` stays intact and calls can be nested, as in
  // the row that adds "ok", "version" and "paired" together.
  auto with = [](json j, const char* key, json value) {
    j[key] = std::move(value);
    return j;
  };
  auto without = [](json j, const char* key) {
    j.erase(key);
    return j;
  };
  const json base = announcement("dev-a");
  const Case cases[] = {
      {"array", json::array({base}), false},
      {"number", json(5), false},
      {"own id", with(base, "deviceId", OWN_ID), false},
      {"protocol 4", with(base, "protocol", 4), false},
      {"protocol text", with(base, "protocol", "5"), false},
      {"protocol absent", without(base, "protocol"), false},
      {"protocol 5.0", with(base, "protocol", 5.0), true},
      {"no deviceId", without(base, "deviceId"), false},
      {"empty deviceId", with(base, "deviceId", ""), false},
      {"numeric deviceId", with(base, "deviceId", 42), true, [](const SeenDevice& d) { EXPECT_EQ(d.device_id, "42"); }},
      {"port abc", with(base, "port", "abc"), false},
      {"port fraction", with(base, "port", 8765.5), false},
      {"port list", with(base, "port", json::array({1})), false},
      {"port absent", without(base, "port"), true, [](const SeenDevice& d) { EXPECT_EQ(d.port, 8765); }},
      {"port 0", with(base, "port", 0), true, [](const SeenDevice& d) { EXPECT_EQ(d.port, 8765); }},
      {"port text", with(base, "port", " 9001 "), true, [](const SeenDevice& d) { EXPECT_EQ(d.port, 9001); }},
      {"port not range-checked", with(base, "port", 70000), true,
       [](const SeenDevice& d) { EXPECT_EQ(d.port, 70000); }},
      {"pairingAvailable absent", base, true, [](const SeenDevice& d) { EXPECT_TRUE(d.pairing_available); }},
      {"pairingAvailable false", with(base, "pairingAvailable", false), true,
       [](const SeenDevice& d) { EXPECT_FALSE(d.pairing_available); }},
      {"defaults", json{{"protocol", 5}, {"deviceId", "dev-b"}, {"name", ""}}, true,
       [](const SeenDevice& d) {
         // The payload has neither role nor platform. The role becomes "device", and the platform,
         // which falls back to the role, becomes "device" too; the next row shows the same
         // fallback giving "phone". An empty name counts as missing.
         EXPECT_EQ(d.name, "Gerät");
         EXPECT_EQ(d.role, "device");
         EXPECT_EQ(d.platform, "device");
         EXPECT_EQ(d.port, 8765);
       }},
      {"platform falls back to role", without(base, "platform"), true,
       [](const SeenDevice& d) { EXPECT_EQ(d.platform, "phone"); }},
      {"status answer keys ignored", with(with(with(base, "ok", true), "version", "0.12.2"), "paired", true), true,
       [](const SeenDevice& d) { EXPECT_FALSE(d.paired); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nearly all rows use the id dev-a. Without clearing, an entry from an earlier row would still
    // be there and the count of 0 after a refused payload would fail.
    RuntimeTestAccess::edit_seen(*runtime, [](std::vector<SeenDevice>& seen) { seen.clear(); });
    const auto result = runtime->registry().accept_discovery(c.payload, "127.0.0.9");
    EXPECT_EQ(result.has_value(), c.accepted);
    EXPECT_EQ(seen_ids().size(), c.accepted ? 1u : 0u);
    if (result) {
      EXPECT_EQ(result->ip, "127.0.0.9");
      EXPECT_EQ(result->last_seen, clock->monotonic());
      // For an unpaired device the returned value and the stored entry are the same. This does not
      // hold for a paired one, where the caller gets the sender's address and the registry keeps
      // the stored one.
      EXPECT_EQ(RuntimeTestAccess::seen(*runtime).front(), *result);
      if (c.check) c.check(*result);
    }
  }
}

TEST_F(RegistryTest, ReplacingKeepsPlaceAndDroppedIdGoesToTheEnd) {
  runtime->registry().accept_discovery(announcement("a", "Anna"), "127.0.0.2");
  runtime->registry().accept_discovery(announcement("b", "Bert"), "127.0.0.3");
  // Moves the time so that the last_seen check below can tell the second announcement of "a" from
  // the first.
  clock->advance(1.0);
  runtime->registry().accept_discovery(announcement("a", "Anna 2"), "127.0.0.4");
  EXPECT_THAT(seen_ids(), ::testing::ElementsAre("a", "b"));
  {
    const std::vector<SeenDevice> seen = RuntimeTestAccess::seen(*runtime);
    EXPECT_EQ(seen[0].name, "Anna 2");
    EXPECT_EQ(seen[0].ip, "127.0.0.4");
    EXPECT_EQ(seen[0].last_seen, clock->monotonic());
  }
  // After the drop nothing remembers the old place: "a" was first in a, b and comes back as b, a.
  // The order matters because devices whose names compare equal are listed in order of arrival.
  runtime->registry().drop_seen("a");
  EXPECT_THAT(seen_ids(), ::testing::ElementsAre("b"));
  runtime->registry().accept_discovery(announcement("a", "Anna"), "127.0.0.2");
  EXPECT_THAT(seen_ids(), ::testing::ElementsAre("b", "a"));
}

// Anyone on the LAN can announce a paired id; what the token is sent to must not follow such news.
TEST_F(RegistryTest, AnnouncementElsewhereNeverMovesAStoredPeer) {
  struct Case {
    const char* what;
    std::string stored_ip;
    std::string sender_ip;
    int announced_port;
  };
  const Case cases[] = {
      {"another address", "10.0.0.9", "10.0.0.66", 9001},
      {"the same address, another port", "10.0.0.9", "10.0.0.9", 9002},
      {"a peer without a stored address", "", "10.0.0.66", 9001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous row left behind, including its sighting, so that the one checked
    // at the end comes from this row. add_peer then replaces the stored p1 with this row's
    // address.
    runtime->registry().drop_seen("p1");
    const Peer before = stored_peer("p1", "Handy", c.stored_ip, 9001);
    config->add_peer(before);
    json payload = announcement("p1", "Telefon");
    payload["port"] = c.announced_port;
    const auto heard = runtime->registry().accept_discovery(payload, c.sender_ip);
    ASSERT_TRUE(heard);
    EXPECT_TRUE(heard->paired);
    EXPECT_EQ(heard->ip, c.sender_ip);  // what was heard, for the caller; the registry keeps the stored one
    EXPECT_EQ(config->peer("p1"), before);

    const auto listed = visible("p1");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->ip, c.stored_ip);
    EXPECT_EQ(listed->port, 9001);
    EXPECT_FALSE(listed->online(clock->monotonic()));  // the stored address has not been heard from
    ASSERT_TRUE(listed->unconfirmed);
    EXPECT_EQ(*listed->unconfirmed, (SeenDevice::Sighting{c.sender_ip, c.announced_port, clock->monotonic()}));
  }
}

TEST_F(RegistryTest, SightingOutlivesTheRealDevicesNewsAndEndsWhenStaleOrConfirmed) {
  config->add_peer(stored_peer("p1", "Handy", "10.0.0.9"));
  runtime->registry().accept_discovery(announcement("p1"), "10.0.0.66");
  clock->advance(10.0);
  // The device itself, at its stored address: online again, and the other sighting still shown.
  runtime->registry().accept_discovery(announcement("p1"), "10.0.0.9");
  auto listed = visible("p1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->online(clock->monotonic()));
  ASSERT_TRUE(listed->unconfirmed);
  EXPECT_EQ(listed->unconfirmed->ip, "10.0.0.66");

  clock->advance(20.0);  // the sighting is exactly 30 s old: still shown
  EXPECT_TRUE(visible("p1")->unconfirmed);
  // The sighting is now 10 + 20 + 0.5 = 30.5 s old and ends, although the device itself was heard
  // only 20.5 s ago: the two ages are counted separately.
  clock->advance(0.5);
  EXPECT_FALSE(visible("p1")->unconfirmed);

  // A request with the token from the new address moves the stored endpoint there; the sighting is then moot.
  runtime->registry().accept_discovery(announcement("p1"), "10.0.0.66");
  ASSERT_TRUE(visible("p1")->unconfirmed);
  // The clock does not move here, so the sighting cannot have aged out. It goes because its
  // address and port now equal the stored ones.
  config->update_peer_endpoint("p1", "10.0.0.66", 8765);
  listed = visible("p1");
  EXPECT_EQ(listed->ip, "10.0.0.66");
  EXPECT_FALSE(listed->unconfirmed);
}

// ---- Merge, ageing and order ------------------------------------------------------------------------------

TEST_F(RegistryTest, UnpairedEntriesAgeOutAfterThirtySecondsPairedOnesGoOffline) {
  // The announcement below comes from this same address and port, so it counts as hearing the peer
  // itself. From elsewhere it would only leave a sighting, and p1 would never be online.
  config->add_peer(stored_peer("p1", "Handy", "127.0.0.5"));
  runtime->registry().accept_discovery(announcement("u1", "Fremd"), "127.0.0.4");
  runtime->registry().accept_discovery(announcement("p1", "Handy"), "127.0.0.5");

  clock->advance(30.0);  // exactly 30.0 s: still listed and online
  auto u1 = visible("u1");
  ASSERT_TRUE(u1);
  EXPECT_TRUE(u1->online(clock->monotonic()));

  clock->advance(0.5);
  EXPECT_FALSE(visible("u1"));
  // Must follow the call of visible(): the raw list is looked at after the registry has answered
  // once at 30.5 s.
  EXPECT_THAT(seen_ids(), ::testing::Not(::testing::Contains("u1")));  // removed, not only hidden

  clock->advance(0.5);  // the paired one was heard 31 s ago
  auto p1 = visible("p1");
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->paired);
  EXPECT_FALSE(p1->online(clock->monotonic()));
}

// Neither peer has been heard, so the address alone decides. The listed entry is built from the
// stored fields, with no last_seen and therefore offline, and pairing is not offered for a device
// that is already paired.
TEST_F(RegistryTest, StoredPeersAreListedOnlyWithAnAddress) {
  config->add_peer(stored_peer("with-ip", "Tablet", "127.0.0.7", 9100, "linux"));
  config->add_peer(stored_peer("no-ip", "Laptop", ""));
  const auto devices = runtime->registry().visible_devices();
  ASSERT_EQ(devices.size(), 1u);
  const SeenDevice& d = devices[0];
  EXPECT_EQ(d.device_id, "with-ip");
  EXPECT_EQ(d.name, "Tablet");
  EXPECT_EQ(d.platform, "linux");
  EXPECT_EQ(d.ip, "127.0.0.7");
  EXPECT_EQ(d.port, 9100);
  EXPECT_TRUE(d.paired);
  EXPECT_FALSE(d.pairing_available);
  EXPECT_FALSE(d.last_seen.has_value());
  EXPECT_FALSE(d.online(clock->monotonic()));
  EXPECT_THAT(runtime->registry().paired_devices(), ::testing::ElementsAre(d));
}

TEST_F(RegistryTest, StoredPeerFieldsWinOverTheAnnouncement) {
  // An empty address alone would keep this peer off the list. Being heard puts it there, yet the
  // stored name and platform stay, and the sender's address appears only as unconfirmed.
  config->add_peer(stored_peer("p1", "Handy", "", 8765, "android"));
  json payload = announcement("p1", "Telefon");
  payload["platform"] = "ios";
  runtime->registry().accept_discovery(payload, "127.0.0.5");
  const auto d = visible("p1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Handy");
  EXPECT_EQ(d->platform, "android");
  EXPECT_EQ(d->ip, "");  // listed now that it was heard, but an announcement gives it no address
  ASSERT_TRUE(d->unconfirmed);
  EXPECT_EQ(d->unconfirmed->ip, "127.0.0.5");
}

// "zoe" would be last by name but is paired, so it leads. A plain byte comparison would put "Bert"
// before "anna", since capitals precede small letters in ASCII.
TEST_F(RegistryTest, PairedFirstThenNameCaseInsensitiveAndStable) {
  config->add_peer(stored_peer("z", "zoe", "127.0.0.30"));
  runtime->registry().accept_discovery(announcement("a", "anna"), "127.0.0.2");
  runtime->registry().accept_discovery(announcement("b", "Bert"), "127.0.0.3");
  EXPECT_THAT(visible_names(), ::testing::ElementsAre("zoe", "anna", "Bert"));
  EXPECT_THAT(runtime->registry().paired_devices(), ::testing::SizeIs(1));
}

TEST_F(RegistryTest, NonAsciiNamesSortByTheirLowerCase) {
  // "Äpfel" lowers to "äpfel", so the two compare equal and keep their order of arrival; both come after "Zebra"
  // because ä follows z. Cyrillic capitals must not jump ahead of small letters either.
  const char* names[] = {"äpfel", "Zebra", "Äpfel", "apfel", "Яков", "борис"};
  // Gives each name its own id, id0 to id5; with a shared id every announcement would replace the
  // one before and a single entry would remain.
  int n = 0;
  for (const char* name : names)
    runtime->registry().accept_discovery(announcement("id" + std::to_string(n++), name), "127.0.0.2");
  // By code point Я (U+042F) comes before б (U+0431), but its small form я (U+044F) comes after
  // it, hence борис first. The two spellings of "äpfel" stay in the order in which they were
  // announced.
  EXPECT_THAT(visible_names(), ::testing::ElementsAre("apfel", "Zebra", "äpfel", "Äpfel", "борис", "Яков"));
}

// ---- Reachability against a real server --------------------------------------------------------------------

// A status server on loopback whose answer the test sets.
class StatusServer {
 public:
  // Port 0 lets the system choose a free port. The server has to be open before status_answer is
  // called, because the answer contains port(), and answer_ is set before the serving thread
  // starts, so it needs no lock here.
  StatusServer() {
    HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    // Runs on the server's side and holds the lock until the answer is sent, so the status and
    // body always belong to the same set_answer call. The request is recorded before the answer
    // goes out; a client that has its answer finds it in last_request.
    server_ = HttpServer::open(options, [this](Exchange& exchange) {
      std::lock_guard lock(mutex_);
      ++requests_;
      last_target_ = std::string(exchange.head().target());
      last_method_ = std::string(exchange.head().method_string());
      last_connection_ = exchange.header("Connection").value_or("");
      exchange.send_json(status_, answer_);
    });
    answer_ = status_answer("dev-2");
    thread_ = std::thread([s = server_] { s->serve_forever(); });
  }
  // shutdown makes serve_forever return, without which join would wait forever. Closing comes
  // after the join, when the thread no longer uses the server, and the handler's members are still
  // alive until then.
  ~StatusServer() {
    server_->shutdown();
    thread_.join();
    server_->close();
  }
  std::uint16_t port() const { return server_->port(); }
  // Builds an answer without installing it, so tests can alter it first. The defaults describe a
  // compatible instance; passing protocol 4 or OWN_ID makes one that must be refused.
  json status_answer(const std::string& id, int protocol = 5) const {
    return json{{"ok", true},      {"protocol", protocol},    {"role", "desktop"}, {"platform", "linux"},
                {"deviceId", id},  {"name", "Werkstatt"},     {"port", port()},    {"version", "0.12.2"},
                {"paired", false}, {"pairingAvailable", true}};
  }
  void set_answer(unsigned status, json answer) {
    std::lock_guard lock(mutex_);
    status_ = status;
    answer_ = std::move(answer);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_method_ + " " + last_target_ + " Connection: " + last_connection_;
  }

 private:
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  // Guards the answer to give and the record of requests, which the test and the handler touch
  // from different threads. server_ and thread_ are set in the constructor and need no lock.
  std::mutex mutex_;
  unsigned status_ = 200;
  json answer_;
  int requests_ = 0;
  std::string last_target_, last_method_, last_connection_;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  // The system picks a free port for the acceptor, and the acceptor closes on return, so
  // connecting to the returned number finds no listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Only std::runtime_error is turned into its message; any other exception leaves the helper and
// fails the test. "(no failure)" makes a missing exception show up as a plain mismatch of strings.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST_F(RegistryTest, ProbeStatusEntersTheAnsweringDevice) {
  StatusServer server;
  const SeenDevice d = runtime->client().probe_status("127.0.0.1", server.port(), 2.0);
  EXPECT_EQ(server.last_request(), "GET /status Connection: close");
  EXPECT_EQ(d.device_id, "dev-2");
  EXPECT_EQ(d.name, "Werkstatt");
  // The status answer contains no address, so this is the one that was probed.
  EXPECT_EQ(d.ip, "127.0.0.1");
  EXPECT_EQ(d.port, server.port());
  EXPECT_EQ(d.last_seen, clock->monotonic());
  EXPECT_TRUE(visible("dev-2"));
}

TEST_F(RegistryTest, ProbeStatusRefusesWhatIsNoCompatibleInstance) {
  StatusServer server;
  const std::string incompatible =
      "Keine kompatible Zephyrdrop-Instanz unter 127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* what;
    unsigned status;
    json answer;
    std::string message;
  };
  json no_id = server.status_answer("x");
  no_id.erase("deviceId");
  json no_ok = server.status_answer("x");
  no_ok.erase("ok");
  const Case cases[] = {
      {"ok false", 200, json{{"ok", false}, {"error", "Nein."}}, incompatible},
      {"ok missing", 200, no_ok, incompatible},
      {"wrong protocol", 200, server.status_answer("dev-2", 4), incompatible},
      {"status 503", 503, server.status_answer("dev-2"), incompatible},
      {"own id", 200, server.status_answer(OWN_ID), "Ungültige Geräteantwort."},
      {"no device id", 200, no_id, "Ungültige Geräteantwort."},
  };
  // The messages show two stages: a wrong status, "ok" or protocol means no compatible instance,
  // while an answer that passes these but has a missing or own id is an invalid device answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_answer(c.status, c.answer);
    EXPECT_EQ(failure_of([&] { runtime->client().probe_status("127.0.0.1", server.port(), 2.0); }), c.message);
  }
  EXPECT_TRUE(seen_ids().empty());
  EXPECT_NE(failure_of([&] { runtime->client().probe_status("127.0.0.1", closed_port(), 2.0); }), "(no failure)");
  // 70000 does not fit a 16-bit port. The probe must report it unchanged in the message rather
  // than wrap it to 70000 - 65536 = 4464 and ask some other port.
  EXPECT_EQ(failure_of([&] { runtime->client().probe_status("127.0.0.1", 70000, 2.0); }),
            "Keine kompatible Zephyrdrop-Instanz unter 127.0.0.1:70000");
}

TEST_F(RegistryTest, PreflightChecksTheStoredAddressAndIdentity) {
  StatusServer server;
  config->add_peer(stored_peer("dev-2", "Werkstatt", "127.0.0.1", server.port(), "linux"));
  SeenDevice device;
  device.device_id = "dev-2";
  device.ip = "127.0.0.99";  // stale: the stored address wins
  // Nothing listens on this port, so the preflight can succeed only by using the stored endpoint.
  device.port = closed_port();
  const SeenDevice fresh = runtime->client().preflight(device);
  EXPECT_EQ(fresh.device_id, "dev-2");
  EXPECT_TRUE(fresh.online(clock->monotonic()));
}

TEST_F(RegistryTest, PreflightNoticesAnotherDeviceAtTheStoredAddress) {
  StatusServer server;
  server.set_answer(200, server.status_answer("intruder"));
  config->add_peer(stored_peer("dev-2", "Werkstatt", "127.0.0.1", server.port(), "linux"));
  SeenDevice device;
  device.device_id = "dev-2";
  EXPECT_EQ(failure_of([&] { runtime->client().preflight(device); }),
            "Die gespeicherte IP gehört inzwischen zu einem anderen Gerät.");
  // The answering device is entered under its own id even though the preflight fails, because the
  // answer itself was valid; only the identity did not match.
  EXPECT_TRUE(visible("intruder"));
}

// A status answer is as unauthenticated as a datagram: a paired id answering elsewhere moves nothing.
TEST_F(RegistryTest, StatusAnswerElsewhereNeverMovesAStoredPeer) {
  StatusServer server;
  const Peer dev2 = stored_peer("dev-2", "Werkstatt", "10.0.0.9", 8765, "linux");
  config->add_peer(dev2);
  EXPECT_EQ(runtime->client().probe_status("127.0.0.1", server.port(), 2.0).ip, "127.0.0.1");
  EXPECT_EQ(config->peer("dev-2"), dev2);

  // The preflight of another paired device whose stored address now answers with dev-2's id.
  config->add_peer(stored_peer("dev-3", "Laptop", "127.0.0.1", server.port(), "linux"));
  SeenDevice laptop;
  laptop.device_id = "dev-3";
  EXPECT_EQ(failure_of([&] { runtime->client().preflight(laptop); }),
            "Die gespeicherte IP gehört inzwischen zu einem anderen Gerät.");
  EXPECT_EQ(config->peer("dev-2"), dev2);
  const auto listed = visible("dev-2");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->ip, "10.0.0.9");
  EXPECT_FALSE(listed->online(clock->monotonic()));
  ASSERT_TRUE(listed->unconfirmed);
  EXPECT_EQ(listed->unconfirmed->ip, "127.0.0.1");
  EXPECT_EQ(listed->unconfirmed->port, server.port());
}

TEST_F(RegistryTest, PreflightWithoutStoredAddressUsesTheDevicesAddressAndTheStoredPort) {
  StatusServer server;
  config->add_peer(stored_peer("dev-2", "Werkstatt", "", server.port(), "linux"));
  SeenDevice device;
  device.device_id = "dev-2";
  device.ip = "127.0.0.1";
  // Address and port are chosen separately: the stored peer has no address, so the device's is
  // used, but the stored port still wins over this closed one. One request is enough to show it.
  device.port = closed_port();
  EXPECT_EQ(runtime->client().preflight(device).device_id, "dev-2");
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(RegistryTest, PreflightFailureMessages) {
  const std::uint16_t port = closed_port();
  const std::string unreachable = "Gerät nicht erreichbar (127.0.0.1:" + std::to_string(port) + ").";
  const std::string vpn_hint =
      " Falls auf dem Smartphone ein VPN aktiv ist: lokalen Netzwerkzugriff im VPN erlauben; bei GrapheneOS "
      "verhindert \u201aVerbindungen ohne VPN blockieren\u2018 lokalen WLAN-Verkehr.";

  SeenDevice windows;
  windows.device_id = "w";
  windows.platform = "windows";
  windows.ip = "127.0.0.1";
  windows.port = port;
  EXPECT_EQ(failure_of([&] { runtime->client().preflight(windows); }), unreachable);

  SeenDevice android = windows;
  android.device_id = "a";
  android.platform = "android";
  EXPECT_EQ(failure_of([&] { runtime->client().preflight(android); }), unreachable + vpn_hint);

  // The stored peer's platform counts too, and the probe's failure stays attached as the cause.
  config->add_peer(stored_peer("w2", "Handy", "127.0.0.1", port, "android"));
  SeenDevice listed_as_windows = windows;
  listed_as_windows.device_id = "w2";
  try {
    runtime->client().preflight(listed_as_windows);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), unreachable + vpn_hint);
    // std::throw_with_nested throws an object that derives from both the given exception and
    // std::nested_exception, so the cast finds the cause. A null nested_ptr would mean that no
    // exception was being handled at the throw.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_NE(nested->nested_ptr(), nullptr);
  }

  // Neither the device nor a stored peer has an address, so there is nothing to probe and the
  // message differs from "not reachable".
  SeenDevice nowhere;
  nowhere.device_id = "n";
  EXPECT_EQ(failure_of([&] { runtime->client().preflight(nowhere); }),
            "Für dieses Gerät ist keine IP-Adresse gespeichert.");
}

// ---- The probe loop -----------------------------------------------------------------------------------------

TEST_F(RegistryTest, ProbeLoopKeepsStoredPeersOnlineAndIdlesWhilePaused) {
  StatusServer server;
  config->add_peer(stored_peer("dev-2", "Werkstatt", "127.0.0.1", server.port(), "linux"));
  // This peer refuses connections and the next has no address; neither may keep the loop from
  // reaching dev-2.
  config->add_peer(stored_peer("silent", "Alt", "127.0.0.1", closed_port(), "linux"));
  config->add_peer(stored_peer("nowhere", "Ohne", "", 8765, "linux"));
  // Cleared before the loop starts, otherwise the first round could run before the pause.
  RuntimeTestAccess::enabled_flag(*runtime).clear();
  auto done = std::async(std::launch::async, [r = runtime] { RuntimeTestAccess::peer_probe_loop(*r); });
  // A failed ASSERT returns early, and the future from std::async waits in its destructor for the
  // loop to end. Declared after `done`, this object is destroyed before it and sets the stop flag,
  // so the test cannot hang.
  struct StopOnExit {
    Runtime& r;
    ~StopOnExit() { RuntimeTestAccess::stop_flag(r).set(); }
  } stop_on_exit{*runtime};

  // A negative check needs a window; a paused loop would probe at once otherwise.
  EXPECT_FALSE(eventually([&] { return server.requests() > 0; }, 0.5));
  RuntimeTestAccess::enabled_flag(*runtime).set();
  ASSERT_TRUE(eventually([&] { return server.requests() > 0; }, 6.0));
  // A counted request does not yet mean that the loop has processed the answer, hence a second
  // wait. The manual clock stands still, so the device cannot go offline again meanwhile.
  ASSERT_TRUE(eventually([&] {
    auto d = visible("dev-2");
    return d && d->online(clock->monotonic());
  }));

  // The stop ends the wait between rounds at once.
  RuntimeTestAccess::stop_flag(*runtime).set();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

}  // namespace
}  // namespace zd

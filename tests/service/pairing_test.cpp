// Pairing in both roles and the authentication of requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/json_text.h"
#include "service/canned_server.h"
#include "service/service_node.h"

namespace zd::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";
const char* const NOT_PAIRED = "Gerät ist nicht gekoppelt.";

// Starts from a valid request and applies extra on top: a null removes the key, any other value
// replaces or adds it. A null can therefore not be sent as a value through this helper.
std::string pair_body(const std::string& code, const std::string& device_id = "phone-1", json extra = json::object()) {
  json body = {{"protocol", 5},         {"deviceId", device_id}, {"name", "Handy"}, {"role", "phone"},
               {"platform", "android"}, {"port", 9100},          {"code", code}};
  for (auto& [key, value] : extra.items()) {
    if (value.is_null())
      body.erase(key);
    else
      body[key] = value;
  }
  return body.dump();
}

// Returns the keys in the order in which the object holds them, so a test can check the field
// order of an answer.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class PairServer : public ::testing::Test {
 protected:
  Node node{"desk-id", "Schreibtisch"};
};

TEST_F(PairServer, RightCodePairsAndRenewsTheCode) {
  const std::string code = node.code();
  // The events raised so far are dropped, so exactly one new code can be expected further down.
  node.drain();
  auto ex = node.post("/pair", pair_body(code), {}, "192.168.1.30");
  ASSERT_EQ(ex->status(), 200u) << ex->answer().dump();
  const json& answer = ex->answer();
  EXPECT_THAT(keys_of(answer), ElementsAre("ok", "deviceId", "name", "role", "platform", "port", "token"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["deviceId"], "desk-id");
  EXPECT_EQ(answer["name"], "Schreibtisch");
  EXPECT_EQ(answer["role"], "desktop");
  EXPECT_EQ(answer["platform"], std::string(PLATFORM));
  EXPECT_EQ(answer["port"], 8765);
  const std::string token = answer["token"];
  // The token later travels in a request header. Letters, digits, hyphen and underscore need no
  // escaping there.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));

  auto stored = node.store->peer("phone-1");
  ASSERT_TRUE(stored);
  // The request body has no address, so the stored one is the address the request came from. The
  // port comes from the body, and the token is the one just handed out in the answer.
  EXPECT_EQ(*stored, (Peer{"phone-1", "Handy", token, "phone", "android", "192.168.1.30", 9100}));

  // A fresh code was drawn and announced; the log names the new peer.
  auto events = node.drain();
  std::vector<std::string> codes, logs;
  // get_if gives null for the other event types, so events that are neither codes nor logs are
  // passed over.
  for (auto& e : events) {
    if (auto* c = std::get_if<ev::PairCode>(&e)) codes.push_back(c->code);
    if (auto* l = std::get_if<ev::Log>(&e)) logs.push_back(l->text);
  }
  ASSERT_EQ(codes.size(), 1u);
  // The announced code must be the one now in force, or the user would be shown a code that does
  // not work.
  EXPECT_EQ(codes[0], node.code());
  EXPECT_THAT(logs, ElementsAre("Gekoppelt: Handy"));
  // The new code gets the full 600 seconds, counted from the pairing and not from the old code's
  // start.
  EXPECT_DOUBLE_EQ(node.rt->pair_codes().current().expires, node.clock->wall() + 600.0);
}

TEST_F(PairServer, TokensDifferPerPairing) {
  auto first = node.post("/pair", pair_body(node.code()));
  // The code has to be read again, because the first pairing replaced it.
  auto second = node.post("/pair", pair_body(node.code()));
  ASSERT_EQ(first->status(), 200u);
  ASSERT_EQ(second->status(), 200u);
  EXPECT_NE(first->answer()["token"], second->answer()["token"]);
  // Pairing again replaces the stored record, so only the newest token counts.
  EXPECT_EQ(node.store->peer("phone-1")->token, second->answer()["token"]);
}

TEST_F(PairServer, FieldDefaults) {
  struct Case {
    const char* what;
    json extra;
    std::string name, role, platform;
    int port;
  };
  // Empty texts count as missing. A missing platform takes the role first and only then the
  // general default, so a phone without a platform is stored as phone. A port given as text is
  // parsed, while 0 and 70000 are both out of range and become 8765.
  const std::vector<Case> cases = {
      {"all absent",
       {{"name", nullptr}, {"role", nullptr}, {"platform", nullptr}, {"port", nullptr}},
       "Gerät",
       "device",
       "device",
       8765},
      {"empty texts, port 0",
       {{"name", ""}, {"role", ""}, {"platform", ""}, {"port", 0}},
       "Gerät",
       "device",
       "device",
       8765},
      {"platform from role", {{"platform", nullptr}}, "Handy", "phone", "phone", 9100},
      {"port as text", {{"port", "9200"}}, "Handy", "phone", "android", 9200},
      {"port out of range", {{"port", 70000}}, "Handy", "phone", "android", 8765},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each successful pass renews the code, so it is fetched inside the loop.
    auto ex = node.post("/pair", pair_body(node.code(), "dev", c.extra));
    ASSERT_EQ(ex->status(), 200u) << ex->answer().dump();
    auto peer = node.store->peer("dev");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->name, c.name);
    EXPECT_EQ(peer->role, c.role);
    EXPECT_EQ(peer->platform, c.platform);
    EXPECT_EQ(peer->port, c.port);
  }
}

TEST_F(PairServer, RefusalsKeepTheCode) {
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::string code = node.code();
  const std::vector<Case> cases = {
      {"wrong code", pair_body(code == "000000" ? "000001" : "000000"), 403, WRONG_CODE},
      {"no code", pair_body(code, "phone-1", {{"code", nullptr}}), 403, WRONG_CODE},
      {"no deviceId", pair_body(code, "phone-1", {{"deviceId", nullptr}}), 400, "Geräte-ID fehlt."},
      {"empty deviceId", pair_body(code, ""), 400, "Geräte-ID fehlt."},
      {"port not a number", pair_body(code, "phone-1", {{"port", "abc"}}), 400, "Ungültige Portangabe."},
      {"port with fraction", pair_body(code, "phone-1", {{"port", 8765.5}}), 400, "Ungültige Portangabe."},
      {"not an object", "[1]", 400, "JSON-Objekt erwartet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ex = node.post("/pair", c.body);
    EXPECT_EQ(ex->status(), c.status);
    EXPECT_EQ(ex->answer(), (json{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_FALSE(node.store->has_peers());
  EXPECT_EQ(node.code(), code);
  EXPECT_EQ(node.post("/pair", pair_body(code))->status(), 200u);
}

TEST_F(PairServer, ExpiresAfter600Seconds) {
  const std::string code = node.code();
  node.clock->advance(599.9);
  EXPECT_TRUE(node.rt->pair_codes().available());
  node.clock->advance(0.1);
  EXPECT_FALSE(node.rt->pair_codes().available());
  auto ex = node.post("/pair", pair_body(code));
  EXPECT_EQ(ex->status(), 403u);
  EXPECT_EQ(ex->answer()["error"], WRONG_CODE);
  EXPECT_FALSE(node.store->has_peers());
  // The user's "Neuer Code" brings pairing back.
  EXPECT_EQ(node.post("/pair", pair_body(node.rt->pair_codes().renew()))->status(), 200u);
}

TEST_F(PairServer, CodeComparedAsText) {
  node.set_code("123456");
  // The empty code given to pair_body is only a placeholder that extra replaces. Passing the value
  // as JSON allows a number as well as a text.
  auto body = [](json code) { return pair_body("", "phone-1", {{"code", code}}); };
  // The number 123456 is accepted because its decimal text equals the code.
  EXPECT_EQ(node.post("/pair", body(123456))->status(), 200u);
  // The pairing just before drew a new code, so the known one has to be set again.
  node.set_code("012345");
  // A number has no leading zero: 12345 turns into the text 12345, which is not 012345. A sender
  // has to transmit the code as text.
  EXPECT_EQ(node.post("/pair", body(12345))->status(), 403u);
  EXPECT_EQ(node.post("/pair", body("012345"))->status(), 200u);
}

TEST_F(PairServer, PausedAnswers503) {
  RuntimeTestAccess::enabled_flag(*node.rt).clear();
  // The code is right, so only the pause can be the reason for the refusal.
  auto ex = node.post("/pair", pair_body(node.code()));
  EXPECT_EQ(ex->status(), 503u);
  EXPECT_EQ(ex->answer()["error"], "Empfang ist pausiert.");
  EXPECT_FALSE(node.store->has_peers());
}

TEST_F(PairServer, SameCodePairsOnlyOnce) {
  const std::string code = node.code();
  EXPECT_EQ(node.post("/pair", pair_body(code, "first"))->status(), 200u);
  auto second = node.post("/pair", pair_body(code, "second"));
  EXPECT_EQ(second->status(), 403u);
  EXPECT_EQ(second->answer()["error"], WRONG_CODE);
  EXPECT_FALSE(node.store->peer("second"));
}

// Checking the code, storing the peer and renewing the code must act as one step. If two requests
// could both pass the check before the renewal, both would be answered with 200.
TEST_F(PairServer, SameCodeFromTwoThreadsAtOncePairsOnlyOnce) {
  // A race does not show on every run, so the attempt is repeated with a new code each time.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string code = node.rt->pair_codes().renew();
    std::atomic<int> ready{0};
    // Each thread writes only its own element, so the array needs no lock.
    unsigned status[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which holds because both threads are joined before the round ends.
      threads.emplace_back([&, i] {
        // Each thread reports in and spins until the other has done so too, which brings the two
        // requests as close together as possible.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        status[i] =
            node.post("/pair", pair_body(code, "dev-" + std::to_string(round) + "-" + std::to_string(i)))->status();
      });
    }
    for (auto& t : threads) t.join();
    // Either thread may win, so the results are sorted before they are compared.
    std::vector<unsigned> both = {status[0], status[1]};
    std::sort(both.begin(), both.end());
    EXPECT_THAT(both, ElementsAre(200u, 403u));
  }
  // Every request used its own device id, so one winner in each of 20 rounds leaves exactly 20
  // peers.
  EXPECT_EQ(node.store->peers_snapshot().size(), 20u);
}

// Six digits fall to a few thousand guesses; a code is locked after ten wrong ones.
class BruteForce : public PairServer {
 protected:
  std::string wrong() { return node.code() == "999999" ? "999998" : "999999"; }
  unsigned guess(const std::string& code, int sender) {
    return node
        .post("/pair", pair_body(code, "guess-" + std::to_string(sender)), {},
              "192.168.1." + std::to_string(10 + sender))
        ->status();
  }
  static constexpr const char* LOCKED = "Kopplungscode nach zu vielen Fehlversuchen gesperrt.";
};

TEST_F(BruteForce, TenthWrongAttemptLocksTheCode) {
  const std::string code = node.code();
  const std::string bad = wrong();
  node.drain();
  // Spread over senders: the count belongs to the code, not to a connection.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(guess(bad, i), 403u);
  EXPECT_TRUE(node.rt->pair_codes().available());
  EXPECT_THAT(node.logs(), IsEmpty());

  EXPECT_EQ(guess(bad, 9), 403u);
  EXPECT_FALSE(node.rt->pair_codes().available());
  EXPECT_THAT(node.logs(), ElementsAre(LOCKED));

  // The right code no longer helps, exactly as after expiry; further guesses log nothing more.
  auto ex = node.post("/pair", pair_body(code));
  EXPECT_EQ(ex->status(), 403u);
  EXPECT_EQ(ex->answer()["error"], WRONG_CODE);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guess(bad, i), 403u);
  EXPECT_THAT(node.logs(), IsEmpty());
  EXPECT_FALSE(node.store->has_peers());

  // A new code starts a fresh allowance.
  const std::string fresh = node.rt->pair_codes().renew();
  EXPECT_TRUE(node.rt->pair_codes().available());
  for (int i = 0; i < 9; ++i) ASSERT_EQ(guess(fresh == "999999" ? "999998" : "999999", i), 403u);
  EXPECT_EQ(node.post("/pair", pair_body(fresh))->status(), 200u);
}

TEST_F(BruteForce, StatusReportsTheLockedCodeAsUnavailable) {
  const std::string bad = wrong();
  for (int i = 0; i < 10; ++i) guess(bad, i);
  // The request carries no credentials and is still answered with 200, so a device can ask for the
  // status before it is paired.
  FakeExchange ex("GET", "/status");
  Handler(node.rt, ex).handle();
  ASSERT_EQ(ex.status(), 200u);
  // A locked code is reported like an expired one, as not available, so another device can see
  // that there is no point in trying it.
  EXPECT_EQ(ex.answer()["pairingAvailable"], false);
}

TEST_F(BruteForce, SuccessfulPairingStartsAFreshCount) {
  // Nine is one short of the lock. wrong() is called for every guess, so the same loop also works
  // after the code has changed.
  for (int i = 0; i < 9; ++i) guess(wrong(), i);
  ASSERT_EQ(node.post("/pair", pair_body(node.code()))->status(), 200u);
  // These make 18 wrong guesses in all, but no more than nine against either code, so nothing is
  // locked.
  for (int i = 0; i < 9; ++i) guess(wrong(), i);
  EXPECT_TRUE(node.rt->pair_codes().available());
  EXPECT_EQ(node.post("/pair", pair_body(node.code(), "other"))->status(), 200u);
}

TEST_F(BruteForce, AttemptsAgainstAnExpiredCodeAreNotCounted) {
  node.clock->advance(600);
  node.drain();
  // Twelve attempts are more than the ten that lock a live code. The empty log shows that an
  // expired code is refused without counting.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(guess(wrong(), i), 403u);
  EXPECT_THAT(node.logs(), IsEmpty());
}

// Requests from a peer that pairing stored.
class Authentication : public PairServer {
 protected:
  void SetUp() override {
    auto ex = node.post("/pair", pair_body(node.code()), {}, "192.168.1.30");
    ASSERT_EQ(ex->status(), 200u);
    token = ex->answer()["token"];
  }
  // By default the request comes from the paired address, so a ping changes the stored address
  // only when a test names another one.
  std::unique_ptr<FakeExchange> ping(std::vector<std::pair<std::string, std::string>> headers,
                                     const std::string& target = "/ping", const std::string& remote = "192.168.1.30") {
    return node.post(target, R"({"message": "hi"})", headers, remote);
  }
  std::string token;
};

TEST_F(Authentication, RightTokenPasses) {
  auto ex = ping({{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token}, {"X-ZD-Port", "9100"}});
  EXPECT_EQ(ex->status(), 200u);
  // Header names match without regard to case.
  ex = ping({{"x-zd-device-id", "phone-1"}, {"x-zd-token", token}});
  EXPECT_EQ(ex->status(), 200u);
}

TEST_F(Authentication, WrongCredentialsAre403) {
  std::string off_by_one = token;
  off_by_one[20] = off_by_one[20] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"one character differs", {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", off_by_one}}},
      {"one character shorter", {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token.substr(0, 42)}}},
      {"one character longer", {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token + "A"}}},
      {"no token", {{"X-ZD-Device-ID", "phone-1"}}},
      {"empty token", {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", ""}}},
      {"unknown device", {{"X-ZD-Device-ID", "phone-2"}, {"X-ZD-Token", token}}},
      {"no headers", {}},
  };
  for (const auto& [what, headers] : cases) {
    SCOPED_TRACE(what);
    auto ex = ping(headers);
    EXPECT_EQ(ex->status(), 403u);
    EXPECT_EQ(ex->answer(), (json{{"ok", false}, {"error", NOT_PAIRED}}));
  }
  EXPECT_THAT(node.drain_of<ev::PingReceived>(), IsEmpty());
}

TEST_F(Authentication, StoredPeerWithoutTokenNeverAuthenticates) {
  // The stored token is empty, and so is a missing or empty header. Comparing the two alone would
  // find them equal, so an empty token has to be refused in its own right.
  Peer bare{"bare", "Alt", "", "desktop", "linux", "192.168.1.40", 8765};
  node.store->add_peer(bare);
  EXPECT_EQ(ping({{"X-ZD-Device-ID", "bare"}})->status(), 403u);
  EXPECT_EQ(ping({{"X-ZD-Device-ID", "bare"}, {"X-ZD-Token", ""}})->status(), 403u);
}

TEST_F(Authentication, UnknownPathIs403UnpairedAnd404Paired) {
  auto unpaired = ping({}, "/nowhere");
  EXPECT_EQ(unpaired->status(), 403u);
  EXPECT_EQ(unpaired->answer()["error"], NOT_PAIRED);
  auto paired = ping({{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token}}, "/nowhere");
  EXPECT_EQ(paired->status(), 404u);
  EXPECT_EQ(paired->answer(), (json{{"ok", false}, {"error", "Nicht gefunden."}}));
}

TEST_F(Authentication, RequestMovesTheStoredEndpoint) {
  struct Case {
    const char* what;
    std::optional<std::string> port_header;
    int expected_port;
  };
  // A missing or unreadable header leaves the stored 9100 alone. A number is taken over, but 65536
  // and 0 are outside the valid range and become 8765.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 9100}, {"not a number", "abc", 9100}, {"valid", "9300", 9300},
      {"above 65535", "65536", 8765}, {"zero", "0", 8765},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start each case from the paired endpoint.
    node.store->update_peer_endpoint("phone-1", "192.168.1.30", 9100);
    std::vector<std::pair<std::string, std::string>> headers = {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token}};
    if (c.port_header) headers.emplace_back("X-ZD-Port", *c.port_header);
    const std::string from = "192.168.1." + std::to_string(100 + n++);
    ASSERT_EQ(ping(headers, "/ping", from)->status(), 200u);
    auto stored = node.store->peer("phone-1");
    EXPECT_EQ(stored->ip, from);
    EXPECT_EQ(stored->port, c.expected_port);
  }
}

TEST_F(Authentication, FailedAuthenticationLeavesTheEndpoint) {
  // Address and port both differ from the stored ones, so an update made before the token check
  // would show. Otherwise a request without a valid token could redirect later messages.
  ping({{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", "nope"}, {"X-ZD-Port", "1234"}}, "/ping", "10.0.0.9");
  auto stored = node.store->peer("phone-1");
  EXPECT_EQ(stored->ip, "192.168.1.30");
  EXPECT_EQ(stored->port, 9100);
}

// --- Client side ---------------------------------------------------------------------------------------

SeenDevice canned_device(int port, std::string name = "Handy", std::string platform = "android") {
  SeenDevice device;
  // Differs from the id B in the canned answers, which lets the tests show that the stored id
  // comes from the answer and not from the seen device.
  device.device_id = "seen-id";
  device.name = std::move(name);
  device.role = "phone";
  device.platform = std::move(platform);
  device.ip = "127.0.0.1";
  device.port = port;
  return device;
}

TEST(PairClient, RequestOnTheWire) {
  CannedServer server([](const CannedRequest&) {
    return CannedServer::answer(
        200, R"({"ok": true, "deviceId": "B", "name": "Handy", "role": "phone", "platform": "android", "port": 9100,
                 "token": "tok"})");
  });
  Node node("desk-id", "Schreibtisch \u00fc\u2013\U0001F600");
  Peer peer = node.rt->client().pair(canned_device(server.port()), "012345");
  ASSERT_EQ(server.requests().size(), 1u);
  const CannedRequest request = server.requests()[0];
  EXPECT_EQ(request.request_line(), "POST /pair HTTP/1.1");
  // Content-Type and Content-Length besides Host; no Connection header.
  std::string lower;
  // Header names may be written in any case, so the whole head is lowered before the search.
  for (char c : request.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << request.head;
  EXPECT_NE(lower.find("\r\ncontent-length: " + std::to_string(request.body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(lower.find("\r\nconnection:"), std::string::npos) << request.head;
  // Characters outside ASCII are escaped here, and the emoji U+1F600 needs a surrogate pair: 1F600
  // less 10000 is F600, which splits into d83d and de00. The code is sent as text and keeps its
  // leading zero.
  EXPECT_EQ(request.body,
            "{\"protocol\": 5, \"deviceId\": \"desk-id\", \"name\": \"Schreibtisch \\u00fc\\u2013"
            "\\ud83d\\ude00\", \"role\": \"desktop\", \"platform\": \"" +
                std::string(PLATFORM) + "\", \"port\": 8765, \"code\": \"012345\"}");
  // The port is the 9100 from the answer, not the one the request went to. The address comes from
  // the seen device, as the answer has none.
  EXPECT_EQ(peer, (Peer{"B", "Handy", "tok", "phone", "android", "127.0.0.1", 9100}));
  EXPECT_EQ(node.store->peer("B"), peer);
}

TEST(PairClient, AnswerRules) {
  struct Case {
    const char* what;
    std::string answer;
    std::string failure;  // "" = success
  };
  const std::vector<Case> cases = {
      {"502 without error", CannedServer::answer(502, R"({"ok": false})"), "HTTP 502"},
      {"502 with empty error", CannedServer::answer(502, R"({"ok": false, "error": ""})"), "HTTP 502"},
      {"403 with error",
       CannedServer::answer(403, R"({"ok": false, "error": "Kopplungscode falsch oder abgelaufen."})"), WRONG_CODE},
      {"200 but ok false", CannedServer::answer(200, R"({"ok": false, "error": "Nein."})"), "Nein."},
      {"200 but ok is 1", CannedServer::answer(200, R"({"ok": 1, "deviceId": "B", "token": "t"})"), "HTTP 200"},
      {"no token", CannedServer::answer(200, R"({"ok": true, "deviceId": "B"})"),
       "Die Antwort des Geräts enthält kein Token."},
      {"no deviceId", CannedServer::answer(200, R"({"ok": true, "token": "t"})"),
       "Die Antwort des Geräts enthält keine Geräte-ID."},
      {"array", CannedServer::answer(200, "[]"), "Ungültige Geräteantwort."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server([&](const CannedRequest&) { return c.answer; });
    Node node("desk-id", "Schreibtisch");
    EXPECT_EQ(failure_of([&] { node.rt->client().pair(canned_device(server.port()), "123456"); }), c.failure);
    EXPECT_FALSE(node.store->has_peers());
  }
}

// Whatever the peer answers, the failure that follows "Kopplung fehlgeschlagen: " is German: the JSON reader's and
// the HTTP parser's own English words never come through.
TEST(PairClient, AnswersThatCannotBeReadFailInGerman) {
  const struct {
    const char* what;
    std::string answer;
    std::string failure;  // {where} stands for host:port
  } cases[] = {
      {"a proxy's page", CannedServer::answer(502, "Bad Gateway", "text/plain"),
       "Die Antwort des Geräts ist kein gültiges JSON (Zeile 1, Zeichen 1)."},
      {"an empty body", CannedServer::answer(200, ""), "Die Antwort des Geräts ist kein gültiges JSON (keine Daten)."},
      {"cut JSON", CannedServer::answer(200, "{\"ok\": true,\n \"token\""),
       "Die Antwort des Geräts ist kein gültiges JSON (Zeile 2, Zeichen 9)."},
      {"not UTF-8", CannedServer::answer(200, "{\"ok\": \"\xff\"}"),
       "Die Antwort des Geräts ist kein gültiges UTF-8 (Zeile 1, Zeichen 9)."},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "Ungültige Antwort von {where}."},
      {"a bad header line", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "Ungültige Antwort von {where}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server([&](const CannedRequest&) { return c.answer; });
    Node node("desk-id", "Schreibtisch");
    std::string expected = c.failure;
    if (const auto at = expected.find("{where}"); at != std::string::npos)
      expected.replace(at, 7, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(failure_of([&] { node.rt->client().pair(canned_device(server.port()), "123456"); }), expected);
    EXPECT_FALSE(node.store->has_peers());
  }
}

TEST(PairClient, MissingFieldsComeFromTheSeenDevice) {
  CannedServer server([](const CannedRequest&) {
    return CannedServer::answer(200, R"({"ok": true, "deviceId": "B", "token": "tok", "name": "", "port": 0})");
  });
  Node node("desk-id", "Schreibtisch");
  Peer peer = node.rt->client().pair(canned_device(server.port(), "Tablet", "android"), "123456");
  // The empty name and port 0 count as missing, just like the absent role and platform. All four
  // come from the seen device, so the port is the one it was reached on and not the default 8765.
  EXPECT_EQ(peer, (Peer{"B", "Tablet", "tok", "phone", "android", "127.0.0.1", server.port()}));
}

TEST(PairClient, UnreachableDeviceFailsWithoutStoringAnything) {
  Node node("desk-id", "Schreibtisch");
  int port;
  {
    // The server is opened only to obtain a port number. It closes at the end of the block, so
    // nobody is listening there when pair() connects.
    CannedServer closed([](const CannedRequest&) { return std::string(); });
    port = closed.port();
  }
  // The text depends on the system, so it only has to be non-empty; failure_of returns an empty
  // string when nothing was thrown.
  EXPECT_NE(failure_of([&] { node.rt->client().pair(canned_device(port), "123456"); }), "");
  EXPECT_FALSE(node.store->has_peers());
}

TEST(PairClient, ReplacedPeersAreRemoved) {
  CannedServer server([](const CannedRequest&) {
    return CannedServer::answer(
        200, R"({"ok": true, "deviceId": "B", "name": "Handy", "role": "phone", "platform": "android", "token": "t"})");
  });
  Node node("desk-id", "Schreibtisch");
  // A has the same name, platform and address as the newly paired device but another id, so it
  // counts as the same device under an old id. Each of the next four differs in one of these
  // points or has no address to compare, and has to stay.
  node.store->add_peer({"A", "Handy", "old", "phone", "android", "127.0.0.1", 8765});
  node.store->add_peer({"no-ip", "Handy", "old", "phone", "android", "", 8765});
  node.store->add_peer({"other-ip", "Handy", "old", "phone", "android", "127.0.0.2", 8765});
  node.store->add_peer({"other-platform", "Handy", "old", "desktop", "linux", "127.0.0.1", 8765});
  node.store->add_peer({"other-name", "Telefon", "old", "phone", "android", "127.0.0.1", 8765});
  // A is also put into the registry, so the test can check that it disappears there as well as
  // from the store.
  node.rt->registry().accept_discovery(
      {{"protocol", 5}, {"deviceId", "A"}, {"name", "Handy"}, {"platform", "android"}, {"port", 8765}}, "127.0.0.1");

  node.rt->client().pair(canned_device(server.port()), "123456");

  std::vector<std::string> ids;
  for (const Peer& p : node.store->peers_snapshot()) ids.push_back(p.device_id);
  // The remaining records keep the order in which they were added, with the new one at the end.
  EXPECT_THAT(ids, ElementsAre("no-ip", "other-ip", "other-platform", "other-name", "B"));
  std::vector<std::string> seen;
  for (const SeenDevice& d : node.rt->registry().visible_devices()) seen.push_back(d.device_id);
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("A")));
  EXPECT_THAT(seen, ::testing::Contains("B"));
}

TEST(PairClient, RegistryKnowsTheNewPeerAsPairedAndOnline) {
  CannedServer server([](const CannedRequest&) {
    return CannedServer::answer(200, R"({"ok": true, "deviceId": "B", "name": "Handy", "platform": "android",
                                          "port": 9100, "token": "t"})");
  });
  Node node("desk-id", "Schreibtisch");
  node.rt->client().pair(canned_device(server.port()), "123456");
  auto devices = node.rt->registry().visible_devices();
  auto it = std::find_if(devices.begin(), devices.end(), [](const SeenDevice& d) { return d.device_id == "B"; });
  // Must be an assertion that ends the test, because the iterator is dereferenced right after it.
  ASSERT_NE(it, devices.end());
  EXPECT_TRUE(it->paired);
  EXPECT_FALSE(it->pairing_available);
  // Being online is judged by the monotonic clock, so a change of the wall clock does not affect
  // it.
  EXPECT_TRUE(it->online(node.clock->monotonic()));
  EXPECT_EQ(it->ip, "127.0.0.1");
  EXPECT_EQ(it->port, 9100);
  EXPECT_EQ(it->role, "phone");  // taken from the seen device: the answer has no role
}

// Where a pairing goes: a paired device heard at a new address, and not since at its stored one, has moved there.
TEST(PairClient, EndpointOfAMovedDevice) {
  struct Case {
    const char* what;
    bool paired;
    std::optional<double> last_seen;  // at the stored address
    std::optional<double> sighted;    // at 10.0.0.9:9000
    std::string ip;
    int port;
  };
  const std::vector<Case> cases = {
      {"unpaired", false, 10.0, std::nullopt, "10.0.0.1", 8765},
      {"paired, not heard elsewhere", true, 10.0, std::nullopt, "10.0.0.1", 8765},
      {"paired, heard elsewhere last", true, 10.0, 12.0, "10.0.0.9", 9000},
      {"paired, heard only elsewhere in this run", true, std::nullopt, 12.0, "10.0.0.9", 9000},
      {"paired, heard at home since", true, 14.0, 12.0, "10.0.0.1", 8765},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeenDevice device;
    device.device_id = "B";
    device.paired = c.paired;
    device.ip = "10.0.0.1";
    device.last_seen = c.last_seen;
    if (c.sighted) device.unconfirmed = SeenDevice::Sighting{"10.0.0.9", 9000, *c.sighted};
    const Endpoint endpoint = pairing_endpoint(device);
    EXPECT_EQ(endpoint.ip, c.ip);
    EXPECT_EQ(endpoint.port, c.port);
  }
}

// A paired phone got a new address: the stored one answers no more. Pairing it again from here, with its code,
// goes where it was heard and moves the stored endpoint there.
TEST(PairClient, AMovedPeerIsPairedAgainWhereItWasHeard) {
  CannedServer server([](const CannedRequest&) {
    return CannedServer::answer(200, R"({"ok": true, "deviceId": "B", "name": "Handy", "platform": "android",
                                          "token": "neu"})");
  });
  int gone;
  {
    CannedServer closed([](const CannedRequest&) { return std::string(); });
    gone = closed.port();
  }
  Node node("desk-id", "Schreibtisch");
  node.store->add_peer({"B", "Handy", "alt", "phone", "android", "127.0.0.1", gone});
  node.rt->registry().accept_discovery(
      {{"protocol", 5}, {"deviceId", "B"}, {"name", "Handy"}, {"platform", "android"}, {"port", server.port()}},
      "127.0.0.1");
  std::optional<SeenDevice> listed;
  for (const SeenDevice& d : node.rt->registry().visible_devices())
    if (d.device_id == "B") listed = d;
  ASSERT_TRUE(listed && listed->unconfirmed);

  node.rt->client().pair(*listed, "123456");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(node.store->peer("B"), (Peer{"B", "Handy", "neu", "phone", "android", "127.0.0.1", server.port()}));
  for (const SeenDevice& d : node.rt->registry().visible_devices()) {
    if (d.device_id == "B") {
      EXPECT_FALSE(d.unconfirmed);
    }
  }
}

// --- Both roles, over real sockets ---------------------------------------------------------------------

class TwoDevices : public ::testing::Test {
 protected:
  // Both nodes listen on real ports of one machine, which is why their port numbers differ.
  void SetUp() override {
    a.start();
    b.start();
  }
  Node a{"aaaaaaaa-0000-4000-8000-000000000001", "Arbeitsplatz", 18765};
  Node b{"bbbbbbbb-0000-4000-8000-000000000002", "Laptop", 28765};
};

TEST_F(TwoDevices, PairWithTheCode) {
  Peer peer = a.rt->client().pair(b.as_seen(), b.code());
  EXPECT_EQ(peer.device_id, b.id());
  EXPECT_EQ(peer.name, "Laptop");
  EXPECT_EQ(peer.port, 28765);
  // b has stored a in the course of the same request: a's port comes from the request body and its
  // address from the connection. Both sides hold one shared token, so either can send to the
  // other.
  auto back = b.store->peer(a.id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, peer.token);
  EXPECT_EQ(back->ip, "127.0.0.1");
  EXPECT_EQ(back->port, 18765);
  EXPECT_THAT(b.logs(), ::testing::Contains("Gekoppelt: Arbeitsplatz"));
  // Both sides wrote the pair to config.json at once.
  EXPECT_EQ(ConfigStore(a.dir.path(), a.clock).peer(b.id()), a.store->peer(b.id()));
  // A second store opened on the same directory can know only what has been written to disk, not
  // what b holds in memory.
  EXPECT_EQ(ConfigStore(b.dir.path(), b.clock).peer(a.id()), back);
}

TEST_F(TwoDevices, WrongCodeThenRightCode) {
  const std::string code = b.code();
  const std::string bad = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), bad); }), WRONG_CODE);
  EXPECT_FALSE(a.store->has_peers());
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), code); }), "");
  EXPECT_TRUE(a.store->peer(b.id()));
}

TEST_F(TwoDevices, ExpiredCode) {
  const std::string code = b.code();
  b.clock->advance(600);
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), code); }), WRONG_CODE);
}

TEST_F(TwoDevices, LockedCodeAfterTenWrongAttempts) {
  const std::string code = b.code();
  const std::string bad = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), bad); }), WRONG_CODE);
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), code); }), WRONG_CODE);
  EXPECT_FALSE(a.rt->client().probe_status("127.0.0.1", 28765).pairing_available);
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), b.rt->pair_codes().renew()); }), "");
}

}  // namespace
}  // namespace zd::test

namespace zd::test {
namespace {

// The notice that the other side forgot the pair: who is asked, what goes on the wire, and who may send it.
TEST(UnpairNotice, OnlyADesktopThatAnnouncesItAndIsTheStoredDeviceIsTold) {
  struct Case {
    const char* what;
    std::string role;
    std::string status;  // the /status answer at the stored address
    std::vector<std::string> request_lines;
    bool told;
  };
  const std::string own = R"({"ok": true, "protocol": 5, "role": "desktop", "deviceId": "B", "port": 8765)";
  const std::vector<Case> cases = {
      {"a desktop that understands it",
       "desktop",
       own + R"(, "unpairNotice": true})",
       {"GET /status HTTP/1.1", "POST /unpair HTTP/1.1"},
       true},
      {"an older desktop", "desktop", own + "}", {"GET /status HTTP/1.1"}, false},
      {"another device at the address",
       "desktop",
       R"({"ok": true, "protocol": 5, "deviceId": "C", "unpairNotice": true})",
       {"GET /status HTTP/1.1"},
       false},
      {"a phone is never asked anything", "phone", own + R"(, "unpairNotice": true})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server([&](const CannedRequest& request) {
      if (request.request_line().rfind("GET /status ", 0) == 0) return CannedServer::answer(200, c.status);
      return CannedServer::answer(200, R"({"ok": true})");
    });
    Node node("desk-id", "Schreibtisch");
    const Peer peer{"B", "Laptop", "tok-B", c.role, "linux", "127.0.0.1", server.port()};
    EXPECT_EQ(node.rt->client().notify_unpaired(peer), c.told);
    std::vector<std::string> lines;
    for (const CannedRequest& request : server.requests()) lines.push_back(request.request_line());
    EXPECT_EQ(lines, c.request_lines);
    if (c.told) {
      const CannedRequest notice = server.requests().back();
      // Signed like every paired request: the other side knows it from its own token only.
      EXPECT_NE(notice.head.find("\r\nX-ZD-Device-ID: desk-id\r\n"), std::string::npos) << notice.head;
      EXPECT_NE(notice.head.find("\r\nX-ZD-Token: tok-B\r\n"), std::string::npos) << notice.head;
      EXPECT_EQ(notice.body, "{}");
    }
  }
}

TEST_F(Authentication, TheNoticeNeedsThePairsTokenAndThenForgetsThePeer) {
  // A stranger, or the right id with a wrong token: refused, and the pair stays.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token + "x"}},
           {{"X-ZD-Device-ID", "someone"}, {"X-ZD-Token", token}}}) {
    auto ex = node.post("/unpair", "{}", headers);
    EXPECT_EQ(ex->status(), 403u);
    EXPECT_EQ(ex->answer()["error"], NOT_PAIRED);
    EXPECT_TRUE(node.store->peer("phone-1").has_value());
  }
  auto ex = node.post("/unpair", "{}", {{"X-ZD-Device-ID", "phone-1"}, {"X-ZD-Token", token}});
  EXPECT_EQ(ex->status(), 200u);
  EXPECT_EQ(ex->answer(), json({{"ok", true}}));
  EXPECT_FALSE(node.store->peer("phone-1").has_value());
  const auto visible = node.rt->registry().visible_devices();
  EXPECT_TRUE(
      std::none_of(visible.begin(), visible.end(), [](const SeenDevice& d) { return d.device_id == "phone-1"; }));
  const auto logs = node.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Handy hat die Kopplung aufgehoben."), logs.end());
}

// "Gerät ist nicht gekoppelt." to the pair's token marks the device, keeps the pair, and a later success clears it.
TEST(RefusedPairing, ANotPairedAnswerMarksTheDeviceUntilTheTokenIsAcceptedOrReplaced) {
  std::atomic<int> status{403};
  CannedServer server([&](const CannedRequest& request) {
    if (request.request_line().rfind("GET /status ", 0) == 0)
      return CannedServer::answer(200, R"({"ok": true, "protocol": 5, "role": "desktop", "deviceId": "B"})");
    if (status == 403) return CannedServer::answer(403, R"({"ok": false, "error": "Gerät ist nicht gekoppelt."})");
    if (status == 500) return CannedServer::answer(500, R"({"ok": false, "error": "Kaputt."})");
    return CannedServer::answer(200, R"({"ok": true, "reply": "pong"})");
  });
  Node node("desk-id", "Schreibtisch");
  node.store->add_peer(Peer{"B", "Laptop", "tok-B", "desktop", "linux", "127.0.0.1", server.port()});
  const auto device_b = [&] {
    for (const SeenDevice& d : node.rt->registry().visible_devices())
      if (d.device_id == "B") return d;
    ADD_FAILURE() << "B is not listed";
    return SeenDevice{};
  };
  EXPECT_FALSE(device_b().refused);
  EXPECT_THROW(node.rt->client().send_ping(device_b()), std::runtime_error);
  EXPECT_TRUE(device_b().refused);
  EXPECT_TRUE(node.store->peer("B").has_value()) << "the word alone deletes nothing";
  // Another failure says nothing about the pair.
  status = 500;
  EXPECT_THROW(node.rt->client().send_ping(device_b()), std::runtime_error);
  EXPECT_TRUE(device_b().refused);
  status = 200;
  node.rt->client().send_ping(device_b());
  EXPECT_FALSE(device_b().refused);
  // A new pairing replaces the token that was refused.
  status = 403;
  EXPECT_THROW(node.rt->client().send_ping(device_b()), std::runtime_error);
  node.store->add_peer(Peer{"B", "Laptop", "tok-new", "desktop", "linux", "127.0.0.1", server.port()});
  EXPECT_FALSE(device_b().refused);
}

}  // namespace
}  // namespace zd::test

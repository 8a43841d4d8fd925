// The code-keyed pairing between desktops, both roles over real sockets, and its negotiation with older ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "common/json_text.h"
#include "service/canned_server.h"
#include "service/service_node.h"
#include "service/spake2.h"
#include "service/tls.h"

namespace zd::test {
namespace {

const char* const WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";

// The code-keyed pairing comes with TLS: a build without it neither offers nor answers it.
const char* const NO_TLS = "this build has no TLS, so it neither offers nor answers the encrypted pairing";
#define SKIP_WITHOUT_TLS() \
  if (!tls::available()) GTEST_SKIP() << NO_TLS

// The raw answer of a loopback server to one request (it closes the connection after its answer).
std::string forward(int port, const CannedRequest& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  const std::string bytes = request.head + request.body;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  for (decltype(::recv(fd, buffer, sizeof buffer, 0)) n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  close_socket(fd);
  return answer;
}

// A relay in front of a device that keeps every byte it passes on, both ways.
class Relay {
 public:
  explicit Relay(int port)
      : server_([this, port](const CannedRequest& request) {
          std::string answer = forward(port, request);
          std::lock_guard lock(mutex_);
          wire_ += request.head + request.body + answer;
          return answer;
        }) {}
  int port() const { return server_.port(); }
  std::vector<CannedRequest> requests() const { return server_.requests(); }
  std::string wire() const {
    std::lock_guard lock(mutex_);
    return wire_;
  }

 private:
  mutable std::mutex mutex_;
  std::string wire_;
  CannedServer server_;
};

class Desktops : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start();
    b.start();
  }
  SeenDevice b_through(const Relay& relay) {
    SeenDevice device = b.as_seen();
    device.port = relay.port();
    return device;
  }
  Node a{"aaaaaaaa-0000-4000-8000-000000000001", "Arbeitsplatz", 18765};
  Node b{"bbbbbbbb-0000-4000-8000-000000000002", "Laptop", 28765};
};

TEST_F(Desktops, PairThroughTheCodeWithoutSendingItAndPinEachOthersKey) {
  SKIP_WITHOUT_TLS();
  Relay relay(28765);
  const std::string code = b.code();
  const Peer peer = a.rt->client().pair(b_through(relay), code);
  const auto back = b.store->peer(a.id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, peer.token);
  EXPECT_EQ(peer.device_id, b.id());
  EXPECT_EQ(back->name, "Arbeitsplatz");
  EXPECT_EQ(back->port, 18765);
  EXPECT_EQ(a.rt->trust().pins().key_of(b.id()), b.rt->trust().own_key().public_hex());
  EXPECT_EQ(b.rt->trust().pins().key_of(a.id()), a.rt->trust().own_key().public_hex());
  EXPECT_THAT(b.logs(), ::testing::Contains("Gekoppelt: Arbeitsplatz"));
  EXPECT_NE(b.code(), code);  // one code pairs one device

  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[0].request_line(), "POST /pair/spake2 HTTP/1.1");
  EXPECT_EQ(relay.requests()[1].request_line(), "POST /pair/spake2/confirm HTTP/1.1");
  // Neither the code, nor the token, nor a name travels readable.
  const std::string wire = relay.wire();
  for (const std::string& secret : {code, peer.token, std::string("Arbeitsplatz"), std::string("Laptop")})
    EXPECT_EQ(wire.find(secret), std::string::npos) << secret;
  // The pins outlive a restart (their own file beside config.json).
  EXPECT_EQ(PinnedKeys(a.dir.path() / PINNED_KEYS_FILE).key_of(b.id()), b.rt->trust().own_key().public_hex());
}

TEST_F(Desktops, AWrongCodeFailsBothSidesAndCountsOneAttempt) {
  const std::string code = b.code();
  const std::string bad = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), bad); }), WRONG_CODE);
  EXPECT_EQ(b.rt->pair_codes().wrong_attempts(), 1);
  EXPECT_FALSE(a.store->has_peers());
  EXPECT_FALSE(b.store->has_peers());
  EXPECT_FALSE(a.rt->trust().pins().key_of(b.id()));
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), code); }), "");
}

TEST_F(Desktops, AGuessThatIsNeverConfirmedStillCountsAndTheLockHolds) {
  SKIP_WITHOUT_TLS();
  // An attacker who learns from the answer that its guess was wrong and never confirms.
  for (int i = 0; i < 10; ++i) {
    pake::Spake2 guess(pake::Side::a, "999999", "mallory", b.id());
    const json start = {{"protocol", 5}, {"deviceId", "mallory"}, {"message", pake::to_hex(guess.start())}};
    auto exchange = b.post("/pair/spake2", start.dump(), {}, "127.0.0.1");
    EXPECT_EQ(exchange->status(), 200u);
  }
  auto locked = b.post("/pair/spake2", json{{"deviceId", "mallory"}, {"message", ""}}.dump(), {}, "127.0.0.1");
  EXPECT_EQ(locked->status(), 403u);
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), b.code()); }), WRONG_CODE);
}

TEST_F(Desktops, AConfirmationIsTakenOnceAndASealedRequestCannotBeChanged) {
  SKIP_WITHOUT_TLS();
  pake::Spake2 own(pake::Side::a, b.code(), a.id(), b.id());
  const json start = {{"deviceId", a.id()}, {"message", pake::to_hex(own.start())}};
  auto offer = b.post("/pair/spake2", start.dump(), {}, "127.0.0.1");
  ASSERT_EQ(offer->status(), 200u);
  const json answer = offer->answer();
  own.finish(pake::from_hex(answer["message"].get<std::string>()));
  ASSERT_TRUE(own.check_confirmation(pake::from_hex(answer["confirm"].get<std::string>())));
  const json inner = {{"deviceId", a.id()}, {"publicKey", std::string(64, 'a')}};
  pake::Bytes sealed = pake::seal(own.session_key(), SEALED_PAIR_REQUEST, inner.dump());
  sealed.back() ^= 1;
  json confirm = {{"session", answer["session"]},
                  {"confirm", pake::to_hex(own.own_confirmation())},
                  {"sealed", pake::to_hex(sealed)}};
  // A watcher who read the session's id cannot spend it from elsewhere.
  const json bogus = {{"session", answer["session"]}, {"confirm", std::string(64, '0')}, {"sealed", ""}};
  EXPECT_EQ(b.post("/pair/spake2/confirm", bogus.dump(), {}, "192.168.1.66")->status(), 403u);
  EXPECT_EQ(b.rt->pair_codes().wrong_attempts(), 1);  // the one guess of the start, no more
  EXPECT_EQ(b.post("/pair/spake2/confirm", confirm.dump(), {}, "127.0.0.1")->status(), 400u);
  // The session went with its first confirmation, changed or not.
  sealed.back() ^= 1;
  confirm["sealed"] = pake::to_hex(sealed);
  EXPECT_EQ(b.post("/pair/spake2/confirm", confirm.dump(), {}, "127.0.0.1")->status(), 403u);
  EXPECT_FALSE(b.store->has_peers());
}

// A man in the middle at the pairing moment runs the exchange with each side under its one guess: both sides fail,
// and the device that showed the code counts one wrong attempt.
TEST_F(Desktops, AManInTheMiddleFailsBothWaysForTheCostOfOneGuess) {
  SKIP_WITHOUT_TLS();
  const std::string guess = b.code() == "000000" ? "000001" : "000000";
  std::mutex mutex;
  std::unique_ptr<pake::Spake2> towards_a;
  CannedServer mallory([&](const CannedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.request_line() != "POST /pair/spake2 HTTP/1.1") return CannedServer::answer(404, "{}");
    const json asked = parse_json_text(request.body);
    // Towards B it plays A, with its guess.
    pake::Spake2 towards_b(pake::Side::a, guess, asked["deviceId"].get<std::string>(), b.id());
    const json start = {{"deviceId", asked["deviceId"]}, {"message", pake::to_hex(towards_b.start())}};
    auto offer = b.post("/pair/spake2", start.dump(), {}, "127.0.0.1");
    const bool b_agrees = offer->status() == 200 && [&] {
      towards_b.finish(pake::from_hex(offer->answer()["message"].get<std::string>()));
      return towards_b.check_confirmation(pake::from_hex(offer->answer()["confirm"].get<std::string>()));
    }();
    EXPECT_FALSE(b_agrees);
    // Towards A it plays B, with the same guess.
    towards_a = std::make_unique<pake::Spake2>(pake::Side::b, guess, asked["deviceId"].get<std::string>(), b.id());
    const pake::Bytes own = towards_a->start();
    towards_a->finish(pake::from_hex(asked["message"].get<std::string>()));
    const json answer = {{"ok", true},
                         {"session", "s"},
                         {"message", pake::to_hex(own)},
                         {"confirm", pake::to_hex(towards_a->own_confirmation())}};
    return CannedServer::answer(200, answer.dump());
  });
  SeenDevice b_at_mallory = b.as_seen();
  b_at_mallory.port = mallory.port();
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b_at_mallory, b.code()); }), WRONG_CODE);
  ASSERT_EQ(mallory.requests().size(), 1u) << "A confirmed nothing to the man in the middle";
  EXPECT_EQ(b.rt->pair_codes().wrong_attempts(), 1);
  EXPECT_FALSE(a.store->has_peers());
  EXPECT_FALSE(b.store->has_peers());
  // The code still pairs the real devices.
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(b.as_seen(), b.code()); }), "");
}

// An older desktop answers the unknown path through its authentication gate; a stand-in may answer 404.
TEST(PairWithOlderDesktop, GetsTodaysPairingByteForByte) {
  const std::string plain_answer =
      R"({"ok": true, "deviceId": "old-id", "name": "Alt", "role": "desktop", "platform": "linux", "port": 8765,)"
      R"( "token": "tok"})";
  for (const std::string& refusal : {std::string(R"({"ok": false, "error": "Gerät ist nicht gekoppelt."})"),
                                     std::string(R"({"ok": false, "error": "Nicht gefunden."})")}) {
    SCOPED_TRACE(refusal);
    const int status = refusal.find("Nicht gefunden") != std::string::npos ? 404 : 403;
    CannedServer server([&](const CannedRequest& request) {
      if (request.request_line() == "POST /pair HTTP/1.1") return CannedServer::answer(200, plain_answer);
      return CannedServer::answer(status, refusal);
    });
    Node node("desk-id", "Schreibtisch");
    SeenDevice device;
    device.device_id = "old-id";
    device.name = "Alt";
    device.role = "desktop";
    device.platform = "linux";
    device.ip = "127.0.0.1";
    device.port = server.port();
    const Peer peer = node.rt->client().pair(device, "012345");
    EXPECT_EQ(peer.token, "tok");
    // A build without TLS offers nothing it could not go on with and asks the plain way at once.
    const std::size_t offers = tls::available() ? 1 : 0;
    ASSERT_EQ(server.requests().size(), offers + 1);
    if (offers > 0) {
      EXPECT_EQ(server.requests()[0].request_line(), "POST /pair/spake2 HTTP/1.1");
      EXPECT_EQ(server.requests()[0].body.find("012345"), std::string::npos);
    }
    EXPECT_EQ(server.requests()[offers].request_line(), "POST /pair HTTP/1.1");
    EXPECT_EQ(server.requests()[offers].body,
              "{\"protocol\": 5, \"deviceId\": \"desk-id\", \"name\": \"Schreibtisch\", "
              "\"role\": \"desktop\", \"platform\": \"" +
                  std::string(PLATFORM) + "\", \"port\": 8765, \"code\": \"012345\"}");
    EXPECT_FALSE(node.rt->trust().pins().key_of("old-id"));

    // Pins come only from the encrypted pairing, which a build without TLS never makes.
    if (offers == 0) continue;
    // Once its key is pinned, the same id no longer gets the code in clear.
    node.rt->trust().pins().pin("old-id", std::string(64, 'a'));
    EXPECT_THAT(failure_of([&] { node.rt->client().pair(device, "012345"); }),
                ::testing::HasSubstr("keine verschlüsselte Kopplung"));
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

TEST(PairWithPhone, OnlyTodaysPairing) {
  CannedServer server([](const CannedRequest&) {
    return CannedServer::answer(200, R"({"ok": true, "deviceId": "B", "token": "tok"})");
  });
  Node node("desk-id", "Schreibtisch");
  SeenDevice phone;
  phone.device_id = "B";
  phone.role = "phone";
  phone.platform = "android";
  phone.ip = "127.0.0.1";
  phone.port = server.port();
  node.rt->client().pair(phone, "012345");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line(), "POST /pair HTTP/1.1");
}

// Whoever learnt a code (from a phone's plain pairing, or as a stand-in that answered 404) must not use it to
// drop a pin and take the pinned device's place; only the code-keyed exchange pairs a pinned device again.
TEST_F(Desktops, APlainPairingNeverDropsOrReplacesAPin) {
  SKIP_WITHOUT_TLS();
  const Peer b_at_a = a.rt->client().pair(b.as_seen(), b.code());
  const std::string a_key = a.rt->trust().own_key().public_hex();
  const std::string token = b.store->peer(a.id())->token;
  ASSERT_EQ(b.rt->trust().pins().key_of(a.id()), a_key);
  EXPECT_EQ(b.drain_of<ev::PeerPaired>().size(), 1u);  // the tray tells of it as of a plain pairing

  // The answering side: a plain /pair under the pinned id, with the right code, from another address.
  const std::string code = b.code();
  const json plain = {{"deviceId", a.id()}, {"name", "Arbeitsplatz"}, {"role", "desktop"}, {"code", code}};
  const auto refused = b.post("/pair", plain.dump(), {}, "192.168.1.66");
  EXPECT_EQ(refused->status(), 403u);
  EXPECT_THAT(refused->answer().value("error", ""), ::testing::HasSubstr("verschlüsselt gekoppelt"));
  EXPECT_EQ(b.rt->trust().pins().key_of(a.id()), a_key);
  EXPECT_EQ(b.store->peer(a.id())->token, token);
  EXPECT_EQ(b.store->peer(a.id())->ip, "127.0.0.1");
  EXPECT_EQ(b.code(), code);  // not spent on the refusal
  EXPECT_EQ(b.rt->pair_codes().wrong_attempts(), 0);

  // The asking side: a stranger elsewhere, seen as a new device, that answers the plain pairing in B's name.
  CannedServer stranger([&](const CannedRequest& request) {
    if (request.request_line() != "POST /pair HTTP/1.1") return CannedServer::answer(404, R"({"ok": false})");
    return CannedServer::answer(200, R"({"ok": true, "deviceId": ")" + b.id() + R"(", "name": "Laptop", )" +
                                         R"("role": "desktop", "token": "stolen"})");
  });
  SeenDevice fake;
  fake.device_id = "cccccccc-0000-4000-8000-000000000003";
  fake.name = "Laptop";
  fake.role = "desktop";
  fake.ip = "127.0.0.1";
  fake.port = stranger.port();
  EXPECT_THAT(failure_of([&] { a.rt->client().pair(fake, "123456"); }), ::testing::HasSubstr("nicht unverschlüsselt"));
  // And a discovery answer that now calls the pinned device a phone gets no plain pairing either.
  SeenDevice as_phone = b.as_seen();
  as_phone.role = "phone";
  as_phone.port = stranger.port();
  EXPECT_THAT(failure_of([&] { a.rt->client().pair(as_phone, "123456"); }),
              ::testing::HasSubstr("nicht unverschlüsselt"));
  EXPECT_EQ(stranger.requests().size(), 2u);  // the fake's two; nothing for the "phone"
  EXPECT_EQ(a.rt->trust().pins().key_of(b.id()), b.rt->trust().own_key().public_hex());
  EXPECT_EQ(a.store->peer(b.id())->token, b_at_a.token);
  EXPECT_EQ(a.store->peer(b.id())->port, b.rt->options.http_port);

  // Once the user removed the pair, a plain pairing is a new one, and the pin left behind goes.
  b.store->remove_peer(a.id());
  const json again = {{"deviceId", a.id()}, {"name", "Arbeitsplatz"}, {"role", "desktop"}, {"code", b.code()}};
  EXPECT_EQ(b.post("/pair", again.dump(), {}, "192.168.1.66")->status(), 200u);
  EXPECT_FALSE(b.rt->trust().pins().key_of(a.id()));
  a.store->remove_peer(b.id());
  EXPECT_EQ(failure_of([&] { a.rt->client().pair(as_phone, "123456"); }), "");
  EXPECT_FALSE(a.rt->trust().pins().key_of(b.id()));
}

// A desktop that can encrypt offers the code-keyed pairing first. A build without TLS answers that as a desktop
// that knows nothing of it, takes no guess for it, and the plain pairing that follows pairs the two for good.
TEST_F(Desktops, WithoutTlsAnOfferedEncryptedPairingEndsInAPlainPairThatWorks) {
  if (tls::available()) GTEST_SKIP() << "this build answers the encrypted pairing (the tests above show it)";
  const auto request = [](const std::string& path, const json& body) {
    const std::string text = body.dump();
    return CannedRequest{"POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n",
                         text};
  };
  const std::string code = b.code();
  pake::Spake2 offer(pake::Side::a, code, a.id(), b.id());
  const std::string refused = forward(
      28765,
      request("/pair/spake2", {{"protocol", 5}, {"deviceId", a.id()}, {"message", pake::to_hex(offer.start())}}));
  EXPECT_EQ(refused.substr(0, 13), "HTTP/1.1 404 ") << refused;
  EXPECT_NE(refused.find("Nicht gefunden."), std::string::npos) << refused;
  EXPECT_EQ(b.rt->pair_codes().wrong_attempts(), 0);
  EXPECT_EQ(b.code(), code);

  // The plain pairing exactly as the other desktop then sends it.
  const std::string paired = forward(28765, request("/pair", {{"protocol", 5},
                                                              {"deviceId", a.id()},
                                                              {"name", "Arbeitsplatz"},
                                                              {"role", "desktop"},
                                                              {"platform", "linux"},
                                                              {"port", 18765},
                                                              {"code", code}}));
  ASSERT_EQ(paired.substr(0, 13), "HTTP/1.1 200 ") << paired;
  const json answer = parse_json_text(paired.substr(paired.find("\r\n\r\n") + 4));
  const std::string token = answer.value("token", "");
  ASSERT_FALSE(token.empty()) << paired;
  const auto back = b.store->peer(a.id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, token);
  EXPECT_EQ(back->platform, "linux");
  EXPECT_FALSE(b.rt->trust().pins().key_of(a.id()));

  // The pair works in clear both ways: the other desktop reaches this one with the token, and back.
  a.store->add_peer(Peer{b.id(), "Laptop", token, "desktop", std::string(PLATFORM), "127.0.0.1", 28765});
  EXPECT_EQ(failure_of([&] { a.rt->client().send_ping(b.as_seen()); }), "");
  SeenDevice a_seen = a.as_seen();
  a_seen.platform = "linux";
  EXPECT_EQ(failure_of([&] { b.rt->client().send_ping(a_seen); }), "");
}

}  // namespace
}  // namespace zd::test

// Ping and clipboard requests: the receiving branches, the sending side and both together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.h"
#include "service/canned_server.h"
#include "service/service_node.h"

namespace zd::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests ping and clipboard messages by what leaves a node and what reaches it. Requests posted
// into a node that has one stored peer are checked by their answer and by the events they leave
// behind. A node's client is run against a server with fixed answers, which records the requests
// it gets. Two started nodes then pair and exchange messages over sockets. Draining takes events
// out of the queue, so a test sees just what was posted since the last drain.
const Peer PHONE{"phone-1", "Handy", "secret-token", "phone", "android", "192.168.1.30", 9100};

// A receiver with one stored peer; requests carry that peer's credentials.
class Receiver : public ::testing::Test {
 protected:
  // The drain after storing the peer discards whatever that step may have posted, so a test that
  // expects exactly one event, or none, counts its own requests only.
  void SetUp() override {
    node.store->add_peer(PHONE);
    node.drain();
  }
  std::unique_ptr<FakeExchange> send(const std::string& path, const std::string& body) {
    return node.post(path, body, {{"X-ZD-Device-ID", PHONE.device_id}, {"X-ZD-Token", PHONE.token}});
  }
  void set_auto(bool on) {
    node.store->update([&](Settings& settings) { settings.clipboard_auto = on; });
  }
  Node node{"desk-id", "Schreibtisch"};
};

TEST_F(Receiver, PingAnswersPongWithTheTime) {
  // The fraction is chosen to tell cutting from rounding: 1700000000.9876 s is 1700000000987.6 ms,
  // and the answer must carry 987, not 988.
  node.clock->set_wall(1'700'000'000.9876);
  auto ex = send("/ping", R"({"message": "Ping von Anna", "sentAt": 1})");
  ASSERT_EQ(ex->status(), 200u);
  // Comparing the dumped text also fixes the key order. With sorted keys, receivedAt would come
  // before reply and this would fail.
  EXPECT_EQ(ex->answer().dump(), R"({"ok":true,"reply":"pong","receivedAt":1700000000987})");
  auto pings = node.drain_of<ev::PingReceived>();
  ASSERT_EQ(pings.size(), 1u);
  // The name is the stored peer's, whatever the message claims.
  EXPECT_EQ(pings[0].sender, "Handy");
  EXPECT_EQ(pings[0].message, "Ping von Anna");
}

// A missing message, an empty one and a null one are all valid requests, and each is reported with
// the text "Ping". The drain inside the loop keeps one body's event from being counted for the
// next.
TEST_F(Receiver, PingMessageDefaults) {
  for (const char* body : {"{}", R"({"message": ""})", R"({"message": null})"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(send("/ping", body)->status(), 200u);
    auto pings = node.drain_of<ev::PingReceived>();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].message, "Ping");
  }
}

TEST_F(Receiver, PingBodyLimitIs32KiB) {
  // The wrapping takes 15 bytes: 13 for the opening up to the quote of the value and 2 for the
  // closing quote and brace. 32768 - 15 = 32753 characters therefore give a body of exactly the
  // limit.
  const std::string message(32768 - 15, 'x');
  const std::string fits = R"({"message": ")" + message + "\"}";
  ASSERT_EQ(fits.size(), 32768u);
  EXPECT_EQ(send("/ping", fits)->status(), 200u);
  // The extra x makes the body 32769 bytes, one over the limit, so the two requests together pin
  // the boundary.
  auto ex = send("/ping", R"({"message": "x)" + message + "\"}");
  EXPECT_EQ(ex->status(), 400u);
  EXPECT_EQ(ex->answer()["error"], "Ungültige Datengröße.");
}

// The manual value is judged by its truth, not its type: 1 counts as manual, while an empty string
// or an absent key counts as automatic. A manual text is applied whatever the setting; an
// automatic one needs clipboard_auto. A text that is not applied still gets status 200 with ok
// true, so the sender must look at applied.
TEST_F(Receiver, ClipboardManualAndAutomatic) {
  struct Case {
    const char* what;
    std::string body;
    bool automatic;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"auto send, auto on", R"({"text": "a", "manual": false})", true, true},
      {"auto send, auto off", R"({"text": "a", "manual": false})", false, false},
      {"manual send, auto off", R"({"text": "a", "manual": true})", false, true},
      {"manual absent, auto off", R"({"text": "a"})", false, false},
      {"manual as 1, auto off", R"({"text": "a", "manual": 1})", false, true},
      {"manual as \"\", auto off", R"({"text": "a", "manual": ""})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every case, so that no case depends on the setting the one before it left behind.
    set_auto(c.automatic);
    auto ex = send("/clipboard", c.body);
    ASSERT_EQ(ex->status(), 200u);
    EXPECT_EQ(ex->answer(), (json{{"ok", true}, {"applied", c.applied}}));
    auto received = node.drain_of<ev::ClipboardReceived>();
    if (c.applied) {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].sender, "Handy");
      EXPECT_EQ(received[0].text, "a");
    } else {
      EXPECT_THAT(received, IsEmpty());
    }
  }
}

// The request has no text key at all. It is taken as an empty text and still posts its event
// instead of being refused.
TEST_F(Receiver, EmptyTextIsAppliedToo) {
  ASSERT_EQ(send("/clipboard", R"({"manual": true})")->status(), 200u);
  auto received = node.drain_of<ev::ClipboardReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "");
  EXPECT_TRUE(received[0].manual);
}

TEST_F(Receiver, ClipboardSizeLimits) {
  // Exactly 1 MiB of UTF-8 (two-byte characters) is accepted.
  std::string mib;
  // 524288 repeats of a two-byte character are 1048576 bytes but only half as many characters, so
  // a limit counted in characters would not be met here.
  for (int i = 0; i < 1048576 / 2; ++i) mib += "\xC3\xA4";
  auto ex = send("/clipboard", json{{"text", mib}, {"manual", true}}.dump());
  ASSERT_EQ(ex->status(), 200u);
  EXPECT_EQ(node.drain_of<ev::ClipboardReceived>().at(0).text, mib);

  // One more byte makes 1048577. The error is the one about the text, not about the body, so the
  // body limit has to leave room for the JSON around a full-size text.
  ex = send("/clipboard", json{{"text", mib + "x"}, {"manual", true}}.dump());
  EXPECT_EQ(ex->status(), 400u);
  EXPECT_EQ(ex->answer()["error"], "Zwischenablage ist größer als 1 MiB.");

  // Under 1 MiB of text, but escaping pushes the body over the limit.
  ex = send("/clipboard", json{{"text", std::string(600000, '"')}, {"manual", true}}.dump());
  // Each of the 600000 quotes is sent as two bytes, a backslash and the quote, so the body exceeds
  // 1200000 bytes and is refused for its size although the text alone would fit.
  EXPECT_EQ(ex->status(), 400u);
  EXPECT_EQ(ex->answer()["error"], "Ungültige Datengröße.");
  // The accepted text was already drained above, so an event found here could only come from one
  // of the two refused requests.
  EXPECT_THAT(node.drain_of<ev::ClipboardReceived>(), IsEmpty());
}

TEST_F(Receiver, BrokenBodiesAre400WithoutEvents) {
  for (const std::string path : {"/ping", "/clipboard"}) {
    SCOPED_TRACE(path);
    // An array is valid JSON but not an object, which has its own error text. For the cut-off body
    // below only the status is checked.
    auto ex = send(path, "[]");
    EXPECT_EQ(ex->status(), 400u);
    EXPECT_EQ(ex->answer()["error"], "JSON-Objekt erwartet.");
    ex = send(path, "{\"text\": ");
    EXPECT_EQ(ex->status(), 400u);
  }
  // Drains events of every type, after both paths, so a refused body may not leave a trace of any
  // kind.
  EXPECT_THAT(node.drain(), IsEmpty());
}

// An exact half goes to the even millisecond: 2500000 ns gives 2 and 3500000 ns gives 4, where
// rounding halves up would give 3 and 4. A single nanosecond off the half decides as usual:
// 2500001 ns gives 3.
TEST(RoundTrip, HalvesGoToTheEvenNeighbour) {
  using std::chrono::nanoseconds;
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {2'500'000, 2}, {3'500'000, 4}, {2'500'001, 3}, {2'499'999, 2},   {0, 0},
      {499'999, 0},   {500'000, 0},   {1'500'000, 2}, {12'000'000, 12},
  };
  for (const auto& [ns, ms] : cases) EXPECT_EQ(round_half_even_ms(nanoseconds(ns)), ms) << ns << " ns";
}

// --- Sending side against answers of any kind ----------------------------------------------------------

// A peer that answers GET /status like a device of ours with the given id and `post` to every POST.
class CannedPeer {
 public:
  // The handler captures this and reads the port and the stored answer when a request arrives, so
  // a CannedPeer has to stay where it was built; copying or moving it would leave the handler
  // pointing at the old object.
  CannedPeer(std::string post_answer, std::string id = "peer-id")
      : post_answer_(std::move(post_answer)), server_([this, id](const CannedRequest& request) {
          if (request.request_line().rfind("GET /status", 0) == 0)
            return CannedServer::answer(200, json{{"ok", true},
                                                  {"protocol", 5},
                                                  {"deviceId", id},
                                                  {"name", "Handy"},
                                                  {"platform", "android"},
                                                  {"port", server_.port()}}
                                                 .dump());
          return post_answer_;
        }) {}
  int port() const { return server_.port(); }
  // Leaves out the status requests the client may make before sending, so tests can count the
  // messages themselves.
  std::vector<CannedRequest> posts() const {
    std::vector<CannedRequest> posts;
    for (auto& r : server_.requests())
      if (r.request_line().rfind("POST", 0) == 0) posts.push_back(r);
    return posts;
  }

 private:
  // Declared before server_ on purpose of order: members are built in this order and destroyed in
  // reverse, so the string exists for as long as the server whose handler returns it.
  std::string post_answer_;
  CannedServer server_;
};

class Sender : public ::testing::Test {
 protected:
  // Stores the peer and returns a seen device with the same endpoint. The id is always "peer-id",
  // whatever id the server reports in its status, so a CannedPeer built with another id plays a
  // different device at the stored address.
  SeenDevice pair_with(const CannedPeer& peer) {
    node.store->add_peer({"peer-id", "Handy", "the-token", "phone", "android", "127.0.0.1", peer.port()});
    SeenDevice device;
    device.device_id = "peer-id";
    device.name = "Handy";
    device.platform = "android";
    device.ip = "127.0.0.1";
    device.port = peer.port();
    return device;
  }
  Node node{"desk-id", "Schreibtisch"};
};

TEST_F(Sender, PostJsonRequestOnTheWire) {
  CannedPeer peer(CannedServer::answer(200, R"({"ok": true, "x": 1})"));
  const SeenDevice device = pair_with(peer);
  const json answer =
      node.rt->client().post_json(device, "/ping", json{{"message", "Grüße \u2013 \"a\""}, {"n", 1}}, 5);
  EXPECT_EQ(answer, (json{{"ok", true}, {"x", 1}}));
  ASSERT_EQ(peer.posts().size(), 1u);
  const CannedRequest request = peer.posts()[0];
  EXPECT_EQ(request.request_line(), "POST /ping HTTP/1.1");
  // The body on the wire has a blank after each colon and comma, which dump() without arguments
  // does not write. Non-ASCII characters go out as UTF-8 rather than as escapes, and
  // Content-Length below counts those bytes.
  const std::string body = "{\"message\": \"Grüße \u2013 \\\"a\\\"\", \"n\": 1}";
  EXPECT_EQ(request.body, body);
  // The headers in this order after Host.
  const std::string expected =
      "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nX-ZD-Device-ID: desk-id\r\nX-ZD-Token: the-token\r\nX-ZD-Port: 8765\r\n"
      "Connection: close\r\n\r\n";
  // The inner search finds the line break before Host, and + 2 steps past it. The outer search
  // then finds the end of the Host line, and its + 2 lands on the first character of the next
  // header. Host is left out of the comparison because it is not part of the expected text.
  const auto host_end = request.head.find("\r\n", request.head.find("\r\nHost:") + 2) + 2;
  EXPECT_EQ(request.head.substr(host_end), expected);
}

TEST_F(Sender, WithoutStoredPeerNothingIsSent) {
  // The server reports the same id the device has, so the refusal can only come from the missing
  // stored peer and not from a mismatch of ids.
  CannedPeer peer(CannedServer::answer(200, R"({"ok": true})"), "stranger");
  SeenDevice device;
  device.device_id = "stranger";
  device.ip = "127.0.0.1";
  device.port = peer.port();
  EXPECT_EQ(failure_of([&] { node.rt->client().post_json(device, "/ping", json::object(), 5); }),
            "Gerät ist nicht gekoppelt.");
  EXPECT_EQ(failure_of([&] { node.rt->client().send_ping(device); }), "Gerät ist nicht gekoppelt.");
  EXPECT_THAT(peer.posts(), IsEmpty());
}

TEST_F(Sender, StoredEndpointWinsOverTheSeenOne) {
  CannedPeer peer(CannedServer::answer(200, R"({"ok": true})"));
  SeenDevice device = pair_with(peer);
  // The seen address and port are made wrong, so the request can reach the server only through the
  // stored endpoint.
  device.ip = "127.0.0.9";
  device.port = 1;
  EXPECT_NO_THROW(node.rt->client().post_json(device, "/ping", json::object(), 5));
  EXPECT_EQ(peer.posts().size(), 1u);
}

TEST_F(Sender, WithoutStoredAddressTheTokenGoesNowhere) {
  // The registry may have heard the device somewhere, but only a stored address has been proven.
  CannedPeer peer(CannedServer::answer(200, R"({"ok": true})"));
  // Only the address is empty; token and port are stored, and the seen device carries the address
  // that works. A fallback to the seen address would therefore reach the server and show up in
  // posts().
  node.store->add_peer({"peer-id", "Handy", "the-token", "phone", "android", "", peer.port()});
  SeenDevice device;
  device.device_id = "peer-id";
  device.ip = "127.0.0.1";
  device.port = peer.port();
  const std::string no_address = "Für dieses Gerät ist keine IP-Adresse gespeichert.";
  EXPECT_EQ(failure_of([&] { node.rt->client().post_json(device, "/ping", json::object(), 5); }), no_address);
  EXPECT_EQ(failure_of([&] { node.rt->client().send_ping(device); }), no_address);
  EXPECT_EQ(failure_of([&] { node.rt->client().send_clipboard(device, "x", true); }), no_address);
  const auto file = node.dir.path() / "a.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before send_file gets its path and a missing file cannot be the cause of the failure.
  std::ofstream(file) << "abc";
  EXPECT_EQ(failure_of([&] { node.rt->client().send_file(device, file.string(), {}); }), no_address);
  EXPECT_THAT(peer.posts(), IsEmpty());
}

TEST_F(Sender, AnswerRules) {
  struct Case {
    const char* what;
    std::string answer;
    std::string failure;
  };
  // The failure text is the error value if there is one, turned into text if needed (42 becomes
  // "42"). JSON without an error and an empty body give the HTTP status, and a body that is not
  // JSON is shown itself. Status 200 is not enough without ok. In the byte cases E2 82 before b is
  // one cut-off sequence and gives one U+FFFD, while ED A0 can start no valid character, so ED A0
  // 80 gives three.
  const std::vector<Case> cases = {
      {"502 JSON without error", CannedServer::answer(502, R"({"ok": false})"), "HTTP 502"},
      {"502 empty body", CannedServer::answer(502, ""), "HTTP 502"},
      {"502 plain-text page", CannedServer::answer(502, "Bad Gateway", "text/plain"), "Bad Gateway"},
      {"403 with error", CannedServer::answer(403, R"({"ok": false, "error": "Gerät ist nicht gekoppelt."})"),
       "Gerät ist nicht gekoppelt."},
      {"503 paused", CannedServer::answer(503, R"({"ok": false, "error": "Empfang ist pausiert."})"),
       "Empfang ist pausiert."},
      {"200 with ok false", CannedServer::answer(200, R"({"ok": false})"), "HTTP 200"},
      {"200 with a page", CannedServer::answer(200, "<html>nope</html>", "text/html"), "<html>nope</html>"},
      {"200 with an array", CannedServer::answer(200, "[1, 2]"), "Ungültige Geräteantwort."},
      {"error that is not text", CannedServer::answer(500, R"({"ok": false, "error": 42})"), "42"},
      // Every maximal invalid sequence turns into one U+FFFD; valid characters stay.
      {"latin-1 page", CannedServer::answer(500, "Fehler: Ger\xE4t", "text/plain"), "Fehler: Ger\uFFFDt"},
      {"truncated sequence",
       CannedServer::answer(500,
                            "a\xE2\x82"
                            "b",
                            "text/plain"),
       "a\uFFFDb"},
      {"surrogate bytes",
       CannedServer::answer(500, "\xED\xA0\x80|\xF4\x90\x80\x80|\xC0\xAF|\xE2\x82\xAC", "text/plain"),
       "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\u20AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts its own server, and pair_with stores its port under the same id again. The
    // new entry has to replace the old one for the request to reach this server.
    CannedPeer peer(c.answer);
    const SeenDevice device = pair_with(peer);
    EXPECT_EQ(failure_of([&] { node.rt->client().post_json(device, "/ping", json::object(), 5); }), c.failure);
  }
}

// Without an applied key the text counts as applied; if the key is there, its truth decides, so
// null and 0 both mean false.
TEST_F(Sender, ClipboardResultFollowsApplied) {
  struct Case {
    const char* what;
    std::string body;
    bool result;
  };
  const std::vector<Case> cases = {
      {"applied true", R"({"ok": true, "applied": true})", true},
      {"applied false", R"({"ok": true, "applied": false})", false},
      {"no applied", R"({"ok": true})", true},
      {"applied null", R"({"ok": true, "applied": null})", false},
      {"applied 0", R"({"ok": true, "applied": 0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedPeer peer(CannedServer::answer(200, c.body));
    const SeenDevice device = pair_with(peer);
    EXPECT_EQ(node.rt->client().send_clipboard(device, "hallo", false), c.result);
    ASSERT_EQ(peer.posts().size(), 1u);
    const json sent = json::parse(peer.posts()[0].body);
    EXPECT_EQ(sent["text"], "hallo");
    EXPECT_EQ(sent["manual"], false);
    // The clock is read again after the send, so this holds only while the node's clock stands
    // still. The product is cut to whole milliseconds, as in the receiver's time.
    EXPECT_EQ(sent["sentAt"], static_cast<std::int64_t>(node.clock->wall() * 1000));
  }
}

TEST_F(Sender, ClipboardSizeCheckedBeforeAnyTraffic) {
  CannedPeer peer(CannedServer::answer(200, R"({"ok": true})"));
  const SeenDevice device = pair_with(peer);
  EXPECT_EQ(failure_of([&] { node.rt->client().send_clipboard(device, std::string(1048577, 'x'), true); }),
            "Die Zwischenablage ist größer als 1 MiB.");
  EXPECT_THAT(peer.posts(), IsEmpty());
  // Exactly 1048576 bytes pass. The answer has no applied key, which counts as applied, hence
  // true.
  EXPECT_EQ(node.rt->client().send_clipboard(device, std::string(1048576, 'x'), true), true);
  EXPECT_EQ(json::parse(peer.posts().at(0).body)["text"].get<std::string>().size(), 1048576u);
}

TEST_F(Sender, PreflightFailureIsTheSendFailure) {
  // The server reports "someone-else" while the stored peer at that address is "peer-id". Both
  // sends must notice this from the status and stop before a POST with the token goes out.
  CannedPeer other(CannedServer::answer(200, R"({"ok": true})"), "someone-else");
  const SeenDevice device = pair_with(other);
  const std::string moved = "Die gespeicherte IP gehört inzwischen zu einem anderen Gerät.";
  EXPECT_EQ(failure_of([&] { node.rt->client().send_ping(device); }), moved);
  EXPECT_EQ(failure_of([&] { node.rt->client().send_clipboard(device, "x", true); }), moved);
  EXPECT_THAT(other.posts(), IsEmpty());
}

TEST_F(Sender, PingMessageAndTime) {
  CannedPeer peer(CannedServer::answer(200, R"({"ok": true, "reply": "pong"})"));
  const SeenDevice device = pair_with(peer);
  const std::int64_t ms = node.rt->client().send_ping(device);
  // The result is a measured duration, so only its range can be checked; the upper bound is wide
  // for a local connection.
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 5000);
  ASSERT_EQ(peer.posts().size(), 1u);
  const json sent = json::parse(peer.posts()[0].body);
  EXPECT_EQ(sent["message"], "Ping von Schreibtisch");
  EXPECT_EQ(sent["sentAt"], static_cast<std::int64_t>(node.clock->wall() * 1000));
}

// --- Two devices of ours over real sockets -------------------------------------------------------------

class PairedDevices : public ::testing::Test {
 protected:
  // Both nodes must be running before the pairing, because a sends its request to b with b's
  // current code. One pairing is enough for both directions, as the tests that send from b to a
  // rely on. The drains remove the events it caused.
  void SetUp() override {
    a.start();
    b.start();
    a.rt->client().pair(b.as_seen(), b.code());
    a.drain();
    b.drain();
  }
  // The two nodes run on one machine, so each needs a port of its own.
  Node a{"aaaaaaaa-0000-4000-8000-000000000001", "Arbeitsplatz", 18765};
  Node b{"bbbbbbbb-0000-4000-8000-000000000002", "Laptop", 28765};
};

TEST_F(PairedDevices, PingBothWays) {
  EXPECT_GE(a.rt->client().send_ping(b.as_seen()), 0);
  auto at_b = b.drain_of<ev::PingReceived>();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].sender, "Arbeitsplatz");
  EXPECT_EQ(at_b[0].message, "Ping von Arbeitsplatz");

  EXPECT_GE(b.rt->client().send_ping(a.as_seen()), 0);
  auto at_a = a.drain_of<ev::PingReceived>();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].sender, "Laptop");
}

TEST_F(PairedDevices, ClipboardBothWaysWithTheAutoRule) {
  b.store->update([&](Settings& settings) { settings.clipboard_auto = false; });
  // False here is not a failure: b answered the request but did not apply the text, because its
  // automatic clipboard is off. A refused request would throw instead.
  EXPECT_FALSE(a.rt->client().send_clipboard(b.as_seen(), "automatisch", false));
  EXPECT_THAT(b.drain_of<ev::ClipboardReceived>(), IsEmpty());
  // The text mixes a two-byte and a four-byte character, so it shows that both survive the way
  // through JSON and back.
  EXPECT_TRUE(a.rt->client().send_clipboard(b.as_seen(), "von Hand \u00e4\U0001F600", true));
  auto at_b = b.drain_of<ev::ClipboardReceived>();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].sender, "Arbeitsplatz");
  EXPECT_EQ(at_b[0].text, "von Hand \u00e4\U0001F600");
  EXPECT_TRUE(at_b[0].manual);

  EXPECT_TRUE(b.rt->client().send_clipboard(a.as_seen(), "zurück", false));  // a's automatic clipboard is on
  auto at_a = a.drain_of<ev::ClipboardReceived>();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].text, "zurück");
  EXPECT_FALSE(at_a[0].manual);
}

// The JSON around the text makes the body larger than 1 MiB, so sender and receiver must both
// measure the limit on the text and let the somewhat larger body through.
TEST_F(PairedDevices, FullSizeClipboardCrossesTheWire) {
  const std::string text(1048576, 'z');
  EXPECT_TRUE(a.rt->client().send_clipboard(b.as_seen(), text, true));
  EXPECT_EQ(b.drain_of<ev::ClipboardReceived>().at(0).text, text);
}

TEST_F(PairedDevices, ReceiverPausedOrUnpaired) {
  RuntimeTestAccess::enabled_flag(*b.rt).clear();
  // Straight to the request: the paused receiver still answers its status, so only the POST is refused.
  EXPECT_EQ(failure_of([&] { a.rt->client().send_ping(b.as_seen()); }), "Empfang ist pausiert.");
  // Receiving is switched on again so that the next refusal can only come from the removed peer.
  RuntimeTestAccess::enabled_flag(*b.rt).set();
  // Only b forgets the pairing. a still has b stored and sends its request, so the same text that
  // a's own check would give comes from b's answer here.
  b.store->remove_peer(a.id());
  EXPECT_EQ(failure_of([&] { a.rt->client().send_clipboard(b.as_seen(), "x", true); }), "Gerät ist nicht gekoppelt.");
}

}  // namespace
}  // namespace zd::test

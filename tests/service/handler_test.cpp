/*
 * Pins down what the HTTP handler answers: status codes, exact error texts, key order, and the
 * events a request leaves in the runtime's log. Requests go in two ways. LiveRuntime opens a real
 * listener that gets raw bytes through a socket, while FakeExchange passes a prepared request
 * straight to read_json or Handler and can tell how many body bytes were consumed. Over a socket,
 * start() comes first because it yields the port, and local requests are then wrapped with the
 * secret and clock of that same runtime. No runtime is shared between tests, so stored peers and
 * logged events cannot carry over.
 */
#include "service/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/raw_http.h"
#include "service/runtime.h"
#include "service/runtime_fixture.h"
#include "support/fake_exchange.h"

namespace zd::test {
namespace {

using json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing this list checks the order of the keys as
// well as their presence. Plain nlohmann::json would return them sorted and hide a changed order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ---- read_json over a real socket, through /local/enqueue (limit 524288) ----

struct BodyCase {
  // Also becomes the test's name suffix, so it must be unique within the table and use only
  // characters that gtest accepts in a name.
  const char* name;
  std::string request;  // exact bytes on the wire
  // Needed where the body is shorter than announced: without the end of the stream the server
  // could not know that the rest will not come.
  bool close_after_write;
  std::string error;  // expected message; empty: only "some parser message"
  // gtest finds this through argument-dependent lookup and shows the case name instead of dumping
  // the raw request bytes, some of which are not valid UTF-8.
  friend void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }
};

class ReadJsonOverSocket : public ::testing::TestWithParam<BodyCase> {};

// Sends one prepared request per case and reads until the server closes. The five-second limit on
// that read is what turns a server stuck waiting for more body into a failure.
TEST_P(ReadJsonOverSocket, RefusesWith400AndMessage) {
  LiveRuntime live;
  const auto port = live.start();
  const BodyCase& c = GetParam();
  RawConnection connection("127.0.0.1", port);
  // Wrapped with this runtime's own port, secret and clock, so that the body or its headers are
  // the reason for the refusal and the answer is 400 rather than 403.
  connection.write(as_owner(as_local_program(c.request, port), live.secret(), live.clock->wall()));
  // Ends only the sending direction; the answer is still read from the same connection below.
  if (c.close_after_write) connection.finish_writing();
  // The server must answer without waiting for bytes that never come (its idle time-out is 60 s).
  const auto answer = parse_answer(connection.read_until_closed(5.0));
  EXPECT_EQ(answer.status, 400);
  const auto body = answer.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"ok", "error"}));
  EXPECT_EQ(body["ok"], false);
  if (c.error.empty())
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  else
    EXPECT_EQ(body["error"], c.error);
  // A refused body must not reach the application, not even as an event with an empty list.
  EXPECT_TRUE(live.log.of<ev::ExternalFiles>().empty());
}

// Deliberately lacks the blank line that ends the headers, so each case adds its own headers and
// then the terminator. MissingLength adds just the terminator.
const std::string HEAD = "POST /local/enqueue HTTP/1.1\r\nHost: test\r\n";

// TooLargeNotRead announces 524289 bytes, one over the limit, and sends none, so the refusal has
// to come from the header alone. ShortBody announces 40 bytes but sends 11 and then ends the
// stream. Positions in parser messages count from 1: in {paths: 1} the first wrong character is
// the p at 2, and in BadUtf8 thirteen valid characters precede the byte 0xff at 14.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ReadJsonOverSocket,
    ::testing::Values(
        BodyCase{"TooLargeNotRead", HEAD + "Content-Length: 524289\r\n\r\n", false, "Ungültige Datengröße."},
        BodyCase{"MissingLength", HEAD + "\r\n", false, "Ungültige Datengröße."},
        BodyCase{"Chunked", HEAD + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "Ungültige Datengröße."},
        BodyCase{"LengthWithASign", HEAD + "Content-Length: +2\r\n\r\n{}", false, "Ungültige Datengröße."},
        BodyCase{"OtherCoding", HEAD + "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}", false,
                 "Nicht unterstützte Übertragungskodierung."},
        BodyCase{"ShortBody", HEAD + "Content-Length: 40\r\n\r\n{\"paths\": [", true,
                 "Verbindung wurde vorzeitig beendet."},
        BodyCase{"EmptyBody", HEAD + "Content-Length: 0\r\n\r\n", false, "Ungültiges JSON (keine Daten)."},
        BodyCase{"NotJson", post_bytes("/local/enqueue", "{paths: 1}"), false, "Ungültiges JSON (Zeile 1, Zeichen 2)."},
        BodyCase{"BadUtf8", post_bytes("/local/enqueue", "{\"paths\": [\"a\xff\xfe\"]}"), false,
                 "Ungültiges UTF-8 (Zeile 1, Zeichen 14)."},
        BodyCase{"ArrayNotObject", post_bytes("/local/enqueue", "[\"a\"]"), false, "JSON-Objekt erwartet."},
        BodyCase{"PathsMissing", post_bytes("/local/enqueue", "{\"files\": []}"), false, "Dateiliste fehlt."},
        BodyCase{"PathsNotArray", post_bytes("/local/enqueue", "{\"paths\": \"/tmp/a\"}"), false, "Dateiliste fehlt."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Counterpart of TooLargeNotRead: the limit is inclusive, so 524288 bytes pass and 524289 do not.
TEST(ReadJsonOverSocketLimit, BodyOfExactlyTheLimitIsAccepted) {
  LiveRuntime live;
  const auto port = live.start();
  std::string body = "{\"paths\": [\"/a\"]}";
  // The text has 17 bytes, so 524271 spaces go in before the closing brace. Placed there, they are
  // legal JSON whitespace, and the object is complete only once the last byte has been read.
  body.insert(body.size() - 1, std::string(524288 - body.size(), ' '));
  ASSERT_EQ(body.size(), 524288u);
  const auto answer = raw_request(
      port, as_owner(as_local_program(post_bytes("/local/enqueue", body), port), live.secret(), live.clock->wall()));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["count"], 1);
}

// ---- read_json on its own (values a real HTTP parser would already refuse) ----

struct LengthCase {
  // Sent as it stands and not derived from body, so the two can disagree on purpose.
  const char* content_length;
  std::string body;
  std::int64_t maximum;
  std::string error;
};

// Calls read_json without a server in between. It reports a refusal by throwing
// std::runtime_error, so a plain return counts as a failure; an exception of another type, such as
// nlohmann's own parse error, would not be caught here and would fail the test too.
TEST(ReadJson, RefusalsTable) {
  // The length must be plain digits: no sign, list, hex prefix or inner space, and no overflow.
  // For "1 0" the body holds ten bytes, so a reader that skipped the space would get past the
  // length check and fail with a different message. Likewise "101" comes with all 101 bytes, which
  // leaves the maximum of 100 as the only reason to refuse. "5" passes the length check but finds
  // only two bytes.
  const std::vector<LengthCase> cases = {
      {"abc", "{}", 100, "Ungültige Datengröße."},
      {"12x", "{}", 100, "Ungültige Datengröße."},
      {"", "{}", 100, "Ungültige Datengröße."},
      {"-1", "{}", 100, "Ungültige Datengröße."},
      {"+-2", "{}", 100, "Ungültige Datengröße."},
      {"+2", "{}", 100, "Ungültige Datengröße."},
      {"2, 2", "{}", 100, "Ungültige Datengröße."},
      {"0x2", "{}", 100, "Ungültige Datengröße."},
      {"1 0", std::string(10, ' '), 100, "Ungültige Datengröße."},
      {"99999999999999999999999", "{}", 100, "Ungültige Datengröße."},
      {"101", std::string(101, ' '), 100, "Ungültige Datengröße."},
      {"5", "{}", 100, "Verbindung wurde vorzeitig beendet."},
      {"3", "[1]", 100, "JSON-Objekt erwartet."},
      {"2", "42", 100, "JSON-Objekt erwartet."},
      {"3", "{x}", 100, "Ungültiges JSON (Zeile 1, Zeichen 2)."},
      {"7", "[1e999]", 100, "Ungültiges JSON (Zahl außerhalb des Wertebereichs)."},
  };
  for (const auto& c : cases) {
    FakeExchange exchange("POST", "/x", c.body);
    exchange.set("Content-Length", c.content_length);
    try {
      read_json(exchange, c.maximum);
      ADD_FAILURE() << "accepted Content-Length " << c.content_length;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << "Content-Length " << c.content_length;
    }
  }
}

// A JSON body has a length and no transfer coding; a coding of another name is refused as such.
TEST(ReadJson, AnyTransferCodingIsRefusedUnread) {
  // The value is compared as a whole, ignoring case and surrounding whitespace: " Chunked\t"
  // counts as chunked and gets the length message, while "identity, chunked" is treated as a
  // different coding.
  const struct {
    const char* coding;
    std::string error;
  } cases[] = {
      {"chunked", "Ungültige Datengröße."},
      {" Chunked\t", "Ungültige Datengröße."},
      {"xchunked", "Nicht unterstützte Übertragungskodierung."},
      {"identity, chunked", "Nicht unterstützte Übertragungskodierung."},
      {"gzip", "Nicht unterstützte Übertragungskodierung."},
      {"", "Nicht unterstützte Übertragungskodierung."},
  };
  for (const auto& c : cases) {
    FakeExchange exchange("POST", "/x", "{}");
    // Length and body are valid together, so the transfer coding is the only possible cause of the
    // refusal.
    exchange.set("Content-Length", "2").set("Transfer-Encoding", c.coding);
    try {
      read_json(exchange, 100);
      ADD_FAILURE() << "accepted Transfer-Encoding " << c.coding;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << "Transfer-Encoding " << c.coding;
    }
    // The coding is checked before the first read, even though a usable length is present.
    EXPECT_EQ(exchange.consumed(), 0u);
  }
}

// All 200 bytes are available, so a count of zero shows that the limit of 100 was applied before
// reading and not after.
TEST(ReadJson, RefusedLengthIsNotRead) {
  FakeExchange exchange("POST", "/x", std::string(200, 'x'));
  exchange.set("Content-Length", "200");
  EXPECT_THROW(read_json(exchange, 100), std::runtime_error);
  EXPECT_EQ(exchange.consumed(), 0u);
}

// The length counts bytes, not characters: the object has 23 characters but 24 bytes, because ä
// takes two in UTF-8. What follows the object must stay unread in the exchange.
TEST(ReadJson, ReadsExactlyTheLengthInSmallPieces) {
  const std::string object = "{\"a\": \"ä\", \"b\": [1, 2]}";
  FakeExchange exchange("POST", "/x", object + "trailing bytes of the next thing");
  exchange.set("Content-Length", std::to_string(object.size()));
  // One byte per read forces read_json to loop until the length is reached, and splits the two
  // bytes of ä across reads.
  exchange.piece = 1;
  const auto value = read_json(exchange, 1000);
  EXPECT_EQ(value["a"], "ä");
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(exchange.consumed(), object.size());
}

TEST(ReadJson, TransportFailureKeepsItsMessage) {
  FakeExchange exchange("POST", "/x", "{\"a\": 1}");
  exchange.set("Content-Length", "8");
  // Breaks off after 3 of the 8 announced bytes. The transport's own message must come through,
  // not the one for a body that ended early.
  exchange.fail_after(3);
  try {
    read_json(exchange, 100);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Verbindung unterbrochen.");
  }
}

// Both calls throw, so the exception alone proves nothing; the consumed count tells them apart. At
// 1052672 the two available bytes are read before the body turns out short, while at 1052673
// nothing is read.
TEST(ReadJson, DefaultLimitIsClipboardPlusHeadroom) {
  FakeExchange fits("POST", "/x", "{}");
  fits.set("Content-Length", "1052672");
  EXPECT_THROW(read_json(fits), std::runtime_error);  // too short, so it was allowed to read
  EXPECT_EQ(fits.consumed(), 2u);
  FakeExchange too_big("POST", "/x", "{}");
  too_big.set("Content-Length", "1052673");
  EXPECT_THROW(read_json(too_big), std::runtime_error);
  EXPECT_EQ(too_big.consumed(), 0u);
}

// ---- GET ----

TEST(Status, KeysInOrderWithValuesAlsoWhilePaused) {
  // Pausing must not affect this route: both runs expect the same body, whereas the other
  // non-local routes answer 503 when paused.
  for (bool enabled : {true, false}) {
    LiveRuntime live(enabled);
    const auto port = live.start();
    const auto answer = raw_request(port, "GET /status HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_EQ(answer.status, 200) << "enabled " << enabled;
    EXPECT_NE(answer.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    const auto body = answer.json();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"ok", "protocol", "role", "platform", "deviceId", "name", "port",
                                                       "version", "paired", "pairingAvailable", "unpairNotice"}));
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["protocol"], 5);
    EXPECT_EQ(body["role"], "desktop");
#ifdef _WIN32
    EXPECT_EQ(body["platform"], "windows");
#else
    EXPECT_EQ(body["platform"], "linux");
#endif
    EXPECT_EQ(body["deviceId"], "3f2c1d4e-0000-4000-8000-00000000abcd");
    EXPECT_EQ(body["name"], "Büro-PC");
    EXPECT_EQ(body["port"], 8765);  // the constant, not the test's listener
    EXPECT_EQ(body["version"], "0.12.2");
    EXPECT_EQ(body["paired"], false);
    EXPECT_EQ(body["pairingAvailable"], true);
  }
}

// Needs no listener, since Handler works on the exchange directly. The peer is added and the clock
// moved before the request is handled, so the answer has to reflect the state at that moment.
TEST(Status, PairedAndPairingAvailableFollowStoreAndClock) {
  LiveRuntime live;
  Peer peer;
  peer.device_id = "peer-1";
  peer.name = "Telefon";
  peer.token = "t";
  live.store->add_peer(peer);
  live.clock->advance(600.0);
  FakeExchange exchange("GET", "/status");
  Handler(live.runtime, exchange).handle();
  ASSERT_EQ(exchange.status(), 200u);
  EXPECT_EQ(exchange.answer()["paired"], true);
  EXPECT_EQ(exchange.answer()["pairingAvailable"], false);
}

// GET compares the target literally: a query, fragment, trailing slash or other case makes it
// unknown. POST differs, as it drops query and fragment before matching. /local/quit exists for
// POST only, hence 404 here.
TEST(Status, OnlyTheExactTargetIsFound) {
  LiveRuntime live;
  const auto port = live.start();
  for (const char* target : {"/status?x=1", "/status/", "/Status", "/status#a", "/", "/local/quit"}) {
    const auto answer = raw_request(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Nicht gefunden."}})) << target;
  }
}

// ---- POST: local routes ----

TEST(LocalQuit, QueryIgnoredAnswerThenEvent) {
  LiveRuntime live(false);  // answered while paused, too
  const auto port = live.start();
  const auto answer =
      raw_request(port, as_owner(as_local_program(post_bytes("/local/quit?x=1", "ignored, not JSON"), port),
                                 live.secret(), live.clock->wall()));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), json({{"ok", true}, {"message", "Zephyrdrop wird beendet."}}));
  // Waits instead of looking once, because the client can have its answer before the event is in
  // the log.
  EXPECT_EQ(live.log.wait<ev::ExternalQuit>(1).size(), 1u);
}

// Announces 1000 bytes, sends none and keeps the connection open, so a handler that tried to read
// the body would miss the five-second limit.
TEST(LocalQuit, BodyIsNotRead) {
  LiveRuntime live;
  const auto port = live.start();
  RawConnection connection("127.0.0.1", port);
  connection.write(
      as_owner(as_local_program("POST /local/quit HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n", port),
               live.secret(), live.clock->wall()));
  EXPECT_EQ(parse_answer(connection.read_until_closed(5.0)).status, 200);
}

TEST(LocalRoutes, RefusedFromNonLoopbackSource) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second address from a network namespace with a veth pair (Linux only)";
#endif
  add_lan_address();
  LiveRuntime live;
  const auto port = live.start();
  for (const char* target : {"/local/quit", "/local/enqueue"}) {
    // Wrapped just like an accepted local request, so only the source address can cause the 403.
    const auto answer =
        raw_request(port,
                    as_owner(as_local_program(post_bytes(target, "{\"paths\": [\"/etc/passwd\"]}"), port),
                             live.secret(), live.clock->wall()),
                    "10.77.0.1", "10.77.0.1");
    EXPECT_EQ(answer.status, 403) << target;
    EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Nur lokal erlaubt."}})) << target;
  }
  // Any 127/8 source counts as local.
  const auto local = raw_request(port,
                                 as_owner(as_local_program(post_bytes("/local/enqueue", "{\"paths\": []}"), port),
                                          live.secret(), live.clock->wall()),
                                 "127.0.0.1", "127.3.4.5");
  EXPECT_EQ(local.status, 200);
  // Neither refused request left an event. The single ExternalFiles entry belongs to the loopback
  // request, whose empty list is still reported.
  EXPECT_TRUE(live.log.of<ev::ExternalQuit>().empty());
  EXPECT_EQ(live.log.of<ev::ExternalFiles>().size(), 1u);
}

// Entries that are not strings are dropped without an error, and count covers only what was kept:
// of "/tmp/ä b.txt", 7, null and "/x", two remain in their original order.
TEST(LocalEnqueue, KeepsTextsInOrderAlsoWhilePaused) {
  for (bool enabled : {true, false}) {
    LiveRuntime live(enabled);
    const auto port = live.start();
    auto answer = raw_request(
        port, as_owner(as_local_program(
                           post_bytes("/local/enqueue", "{\"paths\": [\"/tmp/ä b.txt\", 7, null, \"/x\"]}"), port),
                       live.secret(), live.clock->wall()));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), json({{"ok", true}, {"count", 2}}));
    answer = raw_request(port, as_owner(as_local_program(post_bytes("/local/enqueue", "{\"paths\": []}"), port),
                                        live.secret(), live.clock->wall()));
    EXPECT_EQ(answer.json(), json({{"ok", true}, {"count", 0}}));
    // Two events are expected because the empty list is also posted, as an event without paths.
    const auto files = live.log.wait<ev::ExternalFiles>(2);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].paths, (std::vector<std::string>{"/tmp/ä b.txt", "/x"}));
    EXPECT_TRUE(files[1].paths.empty());
  }
}

// ---- POST: gates and path forms (route level) ----

struct RouteCase {
  const char* method;
  const char* target;
  bool enabled;
  unsigned status;
  const char* error;  // nullptr: success
};

// Shows the order of the gates for POST: local routes first, then the pause (503), then pairing
// (403). An unknown path therefore gives 503 or 403 here, and 404 appears only behind both gates.
TEST(Routing, GatesAndPathForms) {
  const std::vector<RouteCase> cases = {
      {"POST", "/local/quit", true, 200, nullptr},
      {"POST", "/local/quit#top", true, 200, nullptr},
      {"POST", "http://192.168.1.5:8765/local/quit?a=b", true, 200, nullptr},
      {"POST", "/local/quit/", true, 403, "Gerät ist nicht gekoppelt."},
      {"POST", "/local%2Fquit", true, 403, "Gerät ist nicht gekoppelt."},
      {"POST", "/LOCAL/QUIT", true, 403, "Gerät ist nicht gekoppelt."},
      {"POST", "/nowhere", false, 503, "Empfang ist pausiert."},
      {"POST", "/ping", false, 503, "Empfang ist pausiert."},
      {"POST", "/pair", false, 503, "Empfang ist pausiert."},
      {"POST", "/nowhere", true, 403, "Gerät ist nicht gekoppelt."},
      {"POST", "/ping", true, 403, "Gerät ist nicht gekoppelt."},
      {"POST", "/upload?name=x", true, 403, "Gerät ist nicht gekoppelt."},
      {"GET", "http://host/status", true, 404, "Nicht gefunden."},
  };
  for (const auto& c : cases) {
    LiveRuntime live(c.enabled);
    FakeExchange exchange(c.method, c.target, "{}");
    exchange.set("Content-Length", "2");
    exchange.set("Host", "127.0.0.1:8765");
    exchange.set("Content-Type", "application/json");
    // Every case carries this same signature, made for the bare path. It is accepted for the forms
    // with query, fragment or host, so the signed path is the one left after cutting.
    exchange.set(LOCAL_SIGNATURE_HEADER,
                 local_signature_value(live.secret(), "POST", "/local/quit", "", live.clock->wall()));
    Handler(live.runtime, exchange).handle();
    EXPECT_EQ(exchange.status(), c.status) << c.method << " " << c.target;
    if (c.error) {
      EXPECT_EQ(exchange.answer(), json({{"ok", false}, {"error", c.error}})) << c.target;
    }
  }
}

// Repeats two rows of the table through a real listener, this time without the local signature.
TEST(Routing, PausedUnknownPathOverSocket) {
  LiveRuntime paused(false);
  auto answer = raw_request(paused.start(), post_bytes("/does/not/exist", "{}"));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Empfang ist pausiert."}}));

  LiveRuntime active(true);
  answer = raw_request(active.start(), post_bytes("/does/not/exist", "{}"));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Gerät ist nicht gekoppelt."}}));
}

// Only a paired device learns that a path does not exist. The pause still comes first, so even
// valid credentials get 503 while receiving is off.
TEST(Routing, AuthenticatedUnknownPathIsNotFoundUnlessPaused) {
  for (bool enabled : {true, false}) {
    LiveRuntime live(enabled);
    Peer peer;
    peer.device_id = "9d1e0c7a-1111-4000-8000-000000000001";
    peer.name = "Telefon";
    peer.token = "secret-token-of-this-pair";
    live.store->add_peer(peer);
    const std::string headers = "X-ZD-Device-ID: " + peer.device_id + "\r\nX-ZD-Token: " + peer.token + "\r\n";
    const auto answer = raw_request(live.start(), post_bytes("/nowhere", "{}", headers));
    if (enabled) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Nicht gefunden."}}));
    } else {
      EXPECT_EQ(answer.status, 503);
    }
  }
}

// For a method other than GET and POST, handle() returns without writing anything, even on a known
// path. The caller has to check for that and send the reply itself.
TEST(Routing, OtherMethodsAreLeftToTheServer) {
  LiveRuntime live;
  FakeExchange exchange("PUT", "/status");
  Handler(live.runtime, exchange).handle();
  EXPECT_FALSE(exchange.answered());
}

}  // namespace
}  // namespace zd::test

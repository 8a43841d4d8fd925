// The request handling of a running Runtime over real loopback sockets: what the framing headers of a request
// lead to, and which loopback requests count as coming from a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/raw_http.h"
#include "service/runtime_fixture.h"

namespace zd::test {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The same id and token are put into the store as a peer and sent in the headers of each upload,
// so an upload case is not about an unknown sender. Both places must keep using these constants.
const char* const PEER_ID = "9d1e0c7a-1111-4000-8000-000000000001";
const char* const TOKEN = "secret-token-of-this-pair";
// The error texts are compared in full with the "error" field of the JSON answer, so a change of
// wording, umlauts included, has to be made here as well.
const char* const BAD_SIZE = "Ungültige Datengröße.";
const char* const NO_SIZE = "Dateigröße fehlt.";
const char* const BAD_CODING = "Nicht unterstützte Übertragungskodierung.";
// 20 GiB is 20 * 1024^3 = 21474836480 bytes; the table uses 21474836481, one byte more, to land
// just above the limit.
const char* const TOO_LARGE = "Datei ist größer als 20 GiB.";
const char* const LOCAL_ONLY = "Nur lokal erlaubt.";

struct FramingCase {
  const char* label;
  const char* target;   // /upload (as the stored peer) or /local/enqueue (as this program)
  // Pasted unchanged into the request head, so an empty string sends neither header, and repeated,
  // folded or contradictory lines go out exactly as written.
  std::string framing;  // the Content-Length and Transfer-Encoding lines, each ending in CR LF
  std::string body;
  int status;
  std::string error;   // empty for a success
  // For an upload with an error this stays empty and means that no file may exist. The
  // /local/enqueue cases leave it empty because it is not looked at for them.
  std::string stored;  // upload: the content of the stored file
};

class FramingOverSocket : public TempHome {};

// Framing that an HTTP parser of its own accord would refuse reaches the routes, which answer as they must:
// only exactly "chunked" and plain digits are taken.
TEST_F(FramingOverSocket, EveryRouteGivesItsOwnAnswer) {
  // One chunk of 5 bytes, then the chunk of size 0 and the blank line that end the body. Where
  // "hello" is stored, the chunk framing has been stripped.
  const std::string hello_chunked = "5\r\nhello\r\n0\r\n\r\n";
  // The count matters: it is the 13 in the Content-Length lines below and the chunk size "d"
  // (hexadecimal 13) in the chunked JSON case.
  const std::string empty_list = "{\"paths\": []}";  // 13 bytes
  // The two routes differ on purpose. An upload answers 411 to "abc" but 400 to "+5" or "-1",
  // while the JSON route answers 400 to all of these. A chunked upload may carry a length that
  // does not fit: with "Content-Length: 3" all 5 bytes of "hello" are still stored. A signed or
  // too large length is refused even beside chunked. The JSON route takes no chunked body at all.
  const std::vector<FramingCase> cases = {
      {"upload, length not a number", "/upload", "Content-Length: abc\r\n", "hello", 411, NO_SIZE, ""},
      {"upload, negative length", "/upload", "Content-Length: -1\r\n", "hello", 400, BAD_SIZE, ""},
      {"upload, empty length", "/upload", "Content-Length: \r\n", "hello", 411, NO_SIZE, ""},
      {"upload, length with a plus sign", "/upload", "Content-Length: +5\r\n", "hello", 400, BAD_SIZE, ""},
      {"upload, blanks around the length", "/upload", "Content-Length:  5 \t\r\n", "hello", 200, "", "hello"},
      {"upload, no length", "/upload", "", "hello", 411, NO_SIZE, ""},
      {"upload, length beyond 64 bits", "/upload", "Content-Length: 99999999999999999999999\r\n", "", 413, TOO_LARGE,
       ""},
      {"upload, two equal lengths", "/upload", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200, "", "hello"},
      {"upload, two equal lengths in one field", "/upload", "Content-Length: 5, 5\r\n", "hello", 411, NO_SIZE, ""},
      {"upload, chunked with a length", "/upload", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", hello_chunked,
       200, "", "hello"},
      {"upload, length then chunked", "/upload", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", hello_chunked,
       200, "", "hello"},
      {"upload, chunked in capitals", "/upload", "TRANSFER-ENCODING: CHUNKED\r\n", hello_chunked, 200, "", "hello"},
      {"upload, chunked with a length that is no number", "/upload",
       "Content-Length: abc\r\nTransfer-Encoding: chunked\r\n", hello_chunked, 200, "", "hello"},
      {"upload, chunked with a signed length", "/upload", "Content-Length: +5\r\nTransfer-Encoding: chunked\r\n",
       hello_chunked, 400, BAD_SIZE, ""},
      {"upload, chunked with a length above 20 GiB", "/upload",
       "Transfer-Encoding: chunked\r\nContent-Length: 21474836481\r\n", hello_chunked, 413, TOO_LARGE, ""},
      {"upload, a name that contains chunked", "/upload", "Transfer-Encoding: xchunked\r\n", hello_chunked, 400,
       BAD_CODING, ""},
      {"upload, a list ending in chunked", "/upload", "Transfer-Encoding: identity, chunked\r\n", hello_chunked, 400,
       BAD_CODING, ""},
      {"upload, chunked in two fields", "/upload", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       hello_chunked, 400, BAD_CODING, ""},
      {"upload, chunked twice", "/upload", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       hello_chunked, 400, BAD_CODING, ""},
      {"upload, chunked folded onto a second line", "/upload", "Transfer-Encoding: chunked\r\n gzip\r\n", hello_chunked,
       400, BAD_CODING, ""},
      {"upload, other coding with a length", "/upload", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello",
       400, BAD_CODING, ""},
      {"upload, other coding without a length", "/upload", "Transfer-Encoding: gzip\r\n", "hello", 400, BAD_CODING, ""},
      {"json, length not a number", "/local/enqueue", "Content-Length: abc\r\n", empty_list, 400, BAD_SIZE, ""},
      {"json, negative length", "/local/enqueue", "Content-Length: -1\r\n", empty_list, 400, BAD_SIZE, ""},
      {"json, length with a plus sign", "/local/enqueue", "Content-Length: +13\r\n", empty_list, 400, BAD_SIZE, ""},
      {"json, plain length", "/local/enqueue", "Content-Length: 13\r\n", empty_list, 200, "", ""},
      {"json, length beyond 64 bits", "/local/enqueue", "Content-Length: 99999999999999999999999\r\n", empty_list, 400,
       BAD_SIZE, ""},
      {"json, chunked with a length", "/local/enqueue", "Transfer-Encoding: chunked\r\nContent-Length: 13\r\n",
       "d\r\n" + empty_list + "\r\n0\r\n\r\n", 400, BAD_SIZE, ""},
      {"json, other coding with a length", "/local/enqueue", "Content-Length: 13\r\nTransfer-Encoding: gzip\r\n",
       empty_list, 400, BAD_CODING, ""},
  };
  LiveRuntime live;
  Peer peer;
  peer.device_id = PEER_ID;
  peer.name = "Telefon";
  peer.token = TOKEN;
  // The peer is stored before the runtime starts, so it is known when the first upload arrives.
  live.store->add_peer(peer);
  const auto port = live.start();
  const fs::path folder = home / "Downloads" / "Zephyrdrop";
  // Counts JSON cases too, despite its name. What matters is that each case gets its own file name
  // (f0.txt, f1.txt and so on), so a file left by an earlier case can neither satisfy nor break a
  // later check.
  int uploads = 0;
  for (const auto& c : cases) {
    const bool upload = std::string(c.target) == "/upload";
    const std::string name = "f" + std::to_string(uploads++) + ".txt";
    std::string head =
        std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + c.framing;
    if (upload)
      head += std::string("X-ZD-Device-ID: ") + PEER_ID + "\r\nX-ZD-Token: " + TOKEN + "\r\nX-ZD-File-Name: " + name +
              "\r\n";
    else
      head += "Content-Type: application/json\r\n";
    // A fresh connection for each case, so bytes left unread after a refused request cannot be
    // taken for the start of the next one.
    RawConnection connection("127.0.0.1", port);
    // The upload identifies itself with the peer headers added above. The JSON request is passed
    // whole, head and body, through as_owner with the runtime's secret and its own clock's time
    // instead.
    connection.write(upload ? head + "\r\n" + c.body
                            : as_owner(head + "\r\n" + c.body, live.secret(), live.clock->wall()));
    // Writing ends before the answer is read, so a request whose framing and body do not match
    // cannot leave both ends waiting for each other.
    connection.finish_writing();
    RawAnswer answer;
    // An assertion, not an expectation: without a parsed answer the checks below have nothing to
    // work on, so the whole test stops here and the label names the case.
    ASSERT_NO_THROW(answer = parse_answer(connection.read_until_closed(5.0))) << c.label;
    EXPECT_EQ(answer.status, c.status) << c.label;
    ASSERT_NO_THROW(answer.json()) << c.label << ": " << answer.body;
    if (c.error.empty()) {
      EXPECT_EQ(answer.json()["ok"], true) << c.label;
    } else {
      // Compares the whole object, so an additional field in an error answer fails the test too.
      EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", c.error}})) << c.label;
    }
    if (upload) {
      // The error is part of the condition so that a successful upload of an empty file, if one is
      // added, would be compared by content and not expected to be missing.
      if (c.stored.empty() && c.error.size())
        EXPECT_FALSE(fs::exists(folder / name)) << c.label;
      else
        EXPECT_EQ(read_file(folder / name), c.stored) << c.label;
    }
  }
}

// A web page in the user's browser can post to 127.0.0.1 too; only requests that come from a program are taken.
TEST(LocalRoutes, RefuseWhatABrowserSends) {
  struct Case {
    const char* label;
    std::string host;     // "" for none; PORT stands for the listening port
    std::string headers;  // further header lines
    std::string type;     // Content-Type, "" for none
    bool taken;
  };
  // Each refused case differs from the first one in a single point, the host, the further headers
  // or the type, so a failure shows which check let it through.
  const std::vector<Case> cases = {
      {"as this program sends it", "127.0.0.1:PORT", "", "application/json", true},
      {"JSON type with parameters, any case", "127.0.0.1:PORT", "", "Application/JSON ; charset=utf-8", true},
      {"Origin of a page", "127.0.0.1:PORT", "Origin: https://example.com\r\n", "application/json", false},
      {"Origin null", "127.0.0.1:PORT", "Origin: null\r\n", "application/json", false},
      {"Sec-Fetch-Site", "127.0.0.1:PORT", "Sec-Fetch-Site: cross-site\r\n", "application/json", false},
      {"Sec-Fetch-Mode", "127.0.0.1:PORT", "sec-fetch-mode: no-cors\r\n", "application/json", false},
      {"form body", "127.0.0.1:PORT", "", "application/x-www-form-urlencoded", false},
      {"plain text body", "127.0.0.1:PORT", "", "text/plain", false},
      {"no body type", "127.0.0.1:PORT", "", "", false},
      {"a look-alike type", "127.0.0.1:PORT", "", "application/jsonp", false},
      {"rebound host name", "attacker.example:PORT", "", "application/json", false},
      {"localhost", "localhost:PORT", "", "application/json", false},
      {"another port", "127.0.0.1:1", "", "application/json", false},
      {"no port", "127.0.0.1", "", "application/json", false},
      {"no Host", "", "", "application/json", false},
  };
  LiveRuntime live;
  const auto port = live.start();
  // Counts requests, not cases: every taken case adds two, one for each target.
  std::size_t taken = 0;
  for (const auto& c : cases) {
    // Later cases still need answers after a taken /local/quit, so the test relies on the runtime
    // going on to serve when it has reported the quit.
    for (const char* target : {"/local/enqueue", "/local/quit"}) {
      std::string host = c.host;
      if (const auto at = host.find("PORT"); at != std::string::npos) host.replace(at, 4, std::to_string(port));
      const std::string body = "{\"paths\": [\"/tmp/a\"]}";
      std::string request = std::string("POST ") + target + " HTTP/1.1\r\n";
      if (!host.empty()) request += "Host: " + host + "\r\n";
      if (!c.type.empty()) request += "Content-Type: " + c.type + "\r\n";
      // The length is always right (21 for this body), so framing cannot be the cause of a
      // refusal.
      request += c.headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      // Refused requests go through as_owner just like taken ones, so it is their headers that
      // decide and not a missing proof of the owner.
      const auto answer = raw_request(port, as_owner(request, live.secret(), live.clock->wall()));
      if (c.taken) {
        ++taken;
        EXPECT_EQ(answer.status, 200) << c.label << " " << target;
      } else {
        EXPECT_EQ(answer.status, 403) << c.label << " " << target;
        EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", LOCAL_ONLY}})) << c.label << " " << target;
      }
    }
  }
  // Exactly the requests that were taken had their effect.
  EXPECT_EQ(live.log.wait<ev::ExternalFiles>(taken / 2).size(), taken / 2);
  // Two taken cases times two targets make taken 4, so each kind of event is expected 4 / 2 = 2
  // times.
  EXPECT_EQ(live.log.wait<ev::ExternalQuit>(taken / 2).size(), taken / 2);
}

}  // namespace
}  // namespace zd::test

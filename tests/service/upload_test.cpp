// File upload: the receiving route (through FakeExchange and over real sockets) and Runtime::send_file.
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sockets.h"
#include "common/event_channel.h"
#include "service/handler.h"
#include "service/runtime.h"
#include "service/transfer_check.h"
#include "service/upload.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "storage/partial_parts.h"
#include "common/utf8.h"
#include "canned_server.h"
#include "raw_http.h"
#include "runtime_fixture.h"
#include "support/fake_exchange.h"
#include "support/runtime_access.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::FakeExchange;
using test::folder_names;
using ::testing::HasSubstr;

const Peer PEER{"peer-0001", "Handy", "token-abc", "android", "android", "127.0.0.1", HTTP_PORT};

// Repeatable content: the same size and seed give the same bytes in each run, and a shorter result
// is a prefix of a longer one with the same seed. Tests that must tell two bodies apart therefore
// need different seeds, not just different sizes.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // The generator yields 32 bits per call and the cast keeps the low eight, so the output holds
  // zeros, line feeds and bytes that are not UTF-8. A receiver that treated the body as text would
  // change it.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What do_POST makes of handle_upload: its own answer, or 400 with the failure's message.
struct Outcome {
  unsigned status = 0;
  json answer;
  // The answer must be a JSON object here, because value() throws on other types, the null of a
  // default Outcome included. A missing key gives an empty string, so a success compares equal to
  // "no error".
  std::string error() const { return answer.value("error", ""); }
};

class UploadTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    clock = std::make_shared<ManualClock>();
    config = std::make_shared<ConfigStore>(home / "settings", clock);
    events = std::make_shared<EventChannel>();
    rt = Runtime::create(config, events, clock);
    config->add_peer(PEER);
    drain();  // the first pair code
  }

  Outcome upload(FakeExchange& ex) { return upload(ex, rt); }
  Outcome upload(FakeExchange& ex, const std::shared_ptr<Runtime>& runtime) {
    Handler handler(runtime, ex);
    try {
      handler.handle_upload(PEER);
    } catch (const std::exception& e) {
      EXPECT_FALSE(ex.answered()) << "answered and then failed";
      return {400, {{"ok", false}, {"error", e.what()}}};
    }
    EXPECT_TRUE(ex.answered());
    return {ex.status(), ex.answer()};
  }

  // Takes what is queued now and stops at the first empty result, without waiting. That is enough
  // after upload(), which returns only when the handler is done; tests against a live server wait
  // on its log instead.
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto e = events->try_take()) out.push_back(std::move(*e));
    return out;
  }

  // The receive folder below the temporary home. Tests list it to see that a failed upload left
  // nothing, and mount a small disk over it to run out of space.
  fs::path folder() const { return home / "Downloads" / "Zephyrdrop"; }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<Runtime> rt;
};

// Builds a POST to /upload with just these headers, so a case with an empty list really sends
// neither a length nor a transfer coding. Read size, break point and the move into the file are
// set on the result by the caller.
FakeExchange upload_request(const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  FakeExchange ex("POST", "/upload", std::move(body));
  for (const auto& [name, value] : headers) ex.set(name, value);
  return ex;
}

// ----------------------------------------------------------------------------------------------------------
// The body decoder

struct BodyCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned status;
  std::string error_or_content;  // the error for a failure, the stored content for a success
};

TEST_F(UploadTest, BodyDecoding) {
  const std::string te = "Transfer-Encoding";
  const std::string cl = "Content-Length";
  const std::vector<BodyCase> cases = {
      {"empty declared", {{cl, "0"}}, "", 200, ""},
      {"declared, extra bytes after it are not read", {{cl, "5"}}, "helloEXTRA", 200, "hello"},
      {"declared, stream ends early", {{cl, "10"}}, "hello", 400, "Verbindung wurde vorzeitig beendet."},
      {"Chunked in mixed case", {{te, "Chunked"}}, "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"chunked with blanks around it", {{te, " chunked\t"}}, "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"declared with leading zeros", {{cl, "005"}}, "hello", 200, "hello"},
      {"extension ignored", {{te, "chunked"}}, "5;ext=1\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"hex of either case, LF-only size lines, blanks",
       {{te, "chunked"}},
       "A \r\n0123456789\r\n b\n0123456789a\r\n0\n\n",
       200,
       "01234567890123456789a"},
      {"trailers skipped, bytes after them not read",
       {{te, "chunked"}},
       "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\nGARBAGE",
       200,
       "hello"},
      {"trailer section ended by the stream", {{te, "chunked"}}, "5\r\nhello\r\n0\r\nX-Sum: 1\r\n", 200, "hello"},
      {"chunked wins over a declared length", {{te, "chunked"}, {cl, "3"}}, "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"lone LF after data", {{te, "chunked"}}, "5\r\nhello\n0\r\n\r\n", 400, "Ungültige Chunk-Begrenzung."},
      {"stream ends after data", {{te, "chunked"}}, "5\r\nhello", 400, "Ungültige Chunk-Begrenzung."},
      {"stream ends before a size line",
       {{te, "chunked"}},
       "5\r\nhello\r\n",
       400,
       "Chunked-Verbindung wurde vorzeitig beendet."},
      {"stream ends inside data", {{te, "chunked"}}, "a\r\nhello", 400, "Chunked-Verbindung wurde vorzeitig beendet."},
      {"size line not hex", {{te, "chunked"}}, "zz\r\nhello\r\n0\r\n\r\n", 400, "Ungültige Chunk-Größe."},
      {"size line empty", {{te, "chunked"}}, "\r\nhello\r\n0\r\n\r\n", 400, "Ungültige Chunk-Größe."},
      {"size line with a sign", {{te, "chunked"}}, "+5\r\nhello\r\n0\r\n\r\n", 400, "Ungültige Chunk-Größe."},
      {"size line longer than 256 bytes",
       {{te, "chunked"}},
       std::string(300, '0') + "5\r\nhello\r\n0\r\n\r\n",
       400,
       "Ungültige Chunk-Größe."},
      {"one chunk above 20 GiB", {{te, "chunked"}}, "500000001\r\nhello\r\n", 400, "Datei ist größer als 20 GiB."},
      {"chunks adding up to above 20 GiB",
       {{te, "chunked"}},
       "5\r\nhello\r\n4FFFFFFFC\r\nxx",
       400,
       "Datei ist größer als 20 GiB."},
      {"huge hex number", {{te, "chunked"}}, std::string(40, 'f') + "\r\n", 400, "Datei ist größer als 20 GiB."},
      {"a chunk of exactly 20 GiB passes the check",
       {{te, "chunked"}},
       "500000000\r\nhello",
       400,
       "Chunked-Verbindung wurde vorzeitig beendet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder());
    auto ex = upload_request(c.headers, c.body);
    ex.piece = 3;  // size lines and boundaries straddle reads
    const Outcome out = upload(ex);
    EXPECT_EQ(out.status, c.status) << out.answer.dump();
    if (c.status == 200) {
      ASSERT_EQ(folder_names(folder()), std::vector<std::string>{"Datei"});
      EXPECT_EQ(test::read_file(folder() / "Datei"), c.error_or_content);
    } else {
      EXPECT_EQ(out.error(), c.error_or_content);
      EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty()) << "partial file left";
    }
  }
  // Only the successes are in the history.
  EXPECT_EQ(config->snapshot().received_files.size(), 10u);
}

struct HeadCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status;
  std::string error;
};

// Framing that is not exactly "chunked" or plain digits is refused: a proxy in front of us might read it
// otherwise and take the rest of the body for a request of its own.
TEST_F(UploadTest, RefusedBeforeReadingAnyByte) {
  const std::string te = "Transfer-Encoding";
  const std::string cl = "Content-Length";
  const std::string bad_size = "Ungültige Datengröße.";
  const std::string bad_coding = "Nicht unterstützte Übertragungskodierung.";
  const std::vector<HeadCase> cases = {
      {"no length, not chunked", {}, 411, "Dateigröße fehlt."},
      {"length not a number", {{cl, "abc"}}, 411, "Dateigröße fehlt."},
      {"empty length", {{cl, ""}}, 411, "Dateigröße fehlt."},
      {"negative length", {{cl, "-1"}}, 400, bad_size},
      {"length with a plus sign", {{cl, "+15"}}, 400, bad_size},
      {"length with an underscore", {{cl, "1_5"}}, 400, bad_size},
      {"length in hex", {{cl, "0x5"}}, 411, "Dateigröße fehlt."},
      {"two lengths in one field", {{cl, "5, 5"}}, 411, "Dateigröße fehlt."},
      {"blank inside the length", {{cl, "1 5"}}, 411, "Dateigröße fehlt."},
      {"chunked with a signed length", {{te, "chunked"}, {cl, "+5"}}, 400, bad_size},
      {"unknown coding", {{te, "gzip"}, {cl, "5"}}, 400, bad_coding},
      {"unknown coding, no length", {{te, "gzip"}}, 400, bad_coding},
      {"a name that contains chunked", {{te, "xchunked"}}, 400, bad_coding},
      {"a list ending in chunked", {{te, "identity, chunked"}}, 400, bad_coding},
      {"a list starting with chunked", {{te, "chunked, gzip"}}, 400, bad_coding},
      {"chunked with a parameter", {{te, "chunked;q=1"}}, 400, bad_coding},
      {"empty coding", {{te, ""}}, 400, bad_coding},
      {"one byte above 20 GiB", {{"Content-Length", "21474836481"}}, 413, "Datei ist größer als 20 GiB."},
      {"beyond 64 bits", {{"Content-Length", "99999999999999999999999"}}, 413, "Datei ist größer als 20 GiB."},
      {"chunked with a length above 20 GiB",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "21474836481"}},
       413,
       "Datei ist größer als 20 GiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ex = upload_request(c.headers, "5\r\nhello\r\n0\r\n\r\n");
    const Outcome out = upload(ex);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.answer, json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(ex.consumed(), 0u);
    EXPECT_TRUE(drain().empty());
  }
  EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
}

TEST_F(UploadTest, ExactlyTwentyGiBGetsPastTheSizeCheck) {
  // The stream breaks after 3 MiB; what matters is that it was read at all.
  auto ex = upload_request({{"Content-Length", "21474836480"}, {"X-ZD-File-Name", "big.bin"}}, random_bytes(4 << 20));
  ex.fail_after(3 << 20);
  const Outcome out = upload(ex);
  EXPECT_EQ(out.status, 400u);
  EXPECT_EQ(out.error(), "Verbindung unterbrochen.");
  EXPECT_EQ(ex.consumed(), 3u << 20);
  const auto evs = drain();
  ASSERT_FALSE(evs.empty());
  const auto& start = std::get<ev::IncomingStart>(evs.front());
  EXPECT_EQ(start.length, 21474836480LL);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(std::get<ev::IncomingProgress>(evs[evs.size() - 2]).received, 3 << 20);
  // The receiver's display learns that this upload ended without a file, and why.
  EXPECT_EQ(std::get<ev::IncomingFailed>(evs.back()).file_name, "big.bin");
  EXPECT_EQ(std::get<ev::IncomingFailed>(evs.back()).cause, "Verbindung unterbrochen.");
  EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
  EXPECT_TRUE(config->snapshot().received_files.empty());
}

TEST_F(UploadTest, LargeBodiesArriveWholeWithOneProgressEventPerPiece) {
  const std::string content = random_bytes((3 << 20) + 17);
  {
    auto ex =
        upload_request({{"Content-Length", std::to_string(content.size())}, {"X-ZD-File-Name", "a.bin"}}, content);
    ex.piece = 100000;
    ASSERT_EQ(upload(ex).status, 200u);
    EXPECT_EQ(test::read_file(folder() / "a.bin"), content);
    std::vector<std::int64_t> received;
    for (const auto& e : drain())
      if (auto* p = std::get_if<ev::IncomingProgress>(&e)) {
        EXPECT_EQ(p->total, static_cast<std::int64_t>(content.size()));
        received.push_back(p->received);
      }
    EXPECT_EQ(received, (std::vector<std::int64_t>{1 << 20, 2 << 20, 3 << 20, (3 << 20) + 17}));
  }
  {
    // One chunk of 2.5 MiB and one of the rest: pieces never cross a chunk.
    const std::size_t first = (5 << 20) / 2;
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", first);
    char rest_line[32];
    std::snprintf(rest_line, sizeof rest_line, "%zX\r\n", content.size() - first);
    const std::string body = std::string(size_line) + content.substr(0, first) + "\r\n" + rest_line +
                             content.substr(first) + "\r\n0\r\n\r\n";
    auto ex = upload_request({{"Transfer-Encoding", "chunked"}, {"X-ZD-File-Name", "b.bin"}}, body);
    ASSERT_EQ(upload(ex).status, 200u);
    EXPECT_EQ(test::read_file(folder() / "b.bin"), content);
    std::vector<std::int64_t> received;
    for (const auto& e : drain())
      if (auto* p = std::get_if<ev::IncomingProgress>(&e)) {
        EXPECT_EQ(p->total, -1);
        received.push_back(p->received);
      }
    // Chunked progress goes out per whole MiB (the test clock stands still), and with the whole count at the end.
    const std::int64_t a = 1 << 20, all = static_cast<std::int64_t>(content.size());
    EXPECT_EQ(received, (std::vector<std::int64_t>{a, 2 * a, 3 * a, all}));
  }
}

TEST_F(UploadTest, ManyChunksOfMixedSizesArriveWholeWhateverTheReadSizes) {
  // Sizes around the points where the decoder changes how it reads (small chunks are gathered in its
  // buffer, large ones are read into the piece), with size lines and boundaries split across reads.
  const std::vector<std::size_t> sizes = {1,      2,       100,           65524,  65536, 131071, 131072, 131073,
                                          200000, 262143,  262144,        262145, 7,     65524,  65524,  65524,
                                          65524,  1 << 20, (1 << 20) + 3, 3,      65524, 131072, 5};
  std::string content, body;
  std::int64_t at = 0;
  for (const std::size_t size : sizes) {
    const std::string data = random_bytes(size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    body += line + data + "\r\n";
    content += data;
    at += static_cast<std::int64_t>(size);
  }
  body += "0\r\n\r\n";
  for (const std::size_t read_size :
       {std::size_t{1} << 30, std::size_t{300000}, std::size_t{65536}, std::size_t{4099}, std::size_t{7}}) {
    SCOPED_TRACE(read_size);
    auto ex = upload_request({{"Transfer-Encoding", "chunked"}}, body);
    ex.piece = read_size;
    const Outcome out = upload(ex);
    ASSERT_EQ(out.status, 200u) << out.answer.dump();
    EXPECT_EQ(test::read_file(path_from_utf8(out.answer["destination"].get<std::string>())), content);
    // However small the chunks: an event only after at least a MiB more (the test clock stands still), the
    // last one with the whole count.
    std::vector<std::int64_t> received;
    for (const auto& e : drain())
      if (auto* p = std::get_if<ev::IncomingProgress>(&e)) received.push_back(p->received);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), at);
    for (std::size_t i = 1; i + 1 < received.size(); ++i) EXPECT_GE(received[i] - received[i - 1], 1 << 20) << i;
    EXPECT_GE(received.front(), 1 << 20);
    EXPECT_LE(received.size(), static_cast<std::size_t>(at / (1 << 20)) + 1);
  }
}

// A chunked body of random chunks of these sizes, each size line with `extension` after the size; `rest` ends it.
struct ChunkedBody {
  std::string content, body;
};
// Keeps the framed body and the bare content side by side. The extension is inserted as given, so
// it must bring its own semicolon. Passing "0\r\n" as rest leaves the trailer section to the end
// of the stream, and an empty rest leaves the body without its last chunk.
ChunkedBody chunked_body(const std::vector<std::size_t>& sizes, const std::string& extension = {},
                         const std::string& rest = "0\r\n\r\n") {
  ChunkedBody out;
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    // The seed grows with each chunk, so two chunks of equal size differ and a lost, doubled or
    // swapped one changes the stored file.
    const std::string data = random_bytes(size, seed++);
    char line[32];
    std::snprintf(line, sizeof line, "%zx", size);
    out.body += line + extension + "\r\n" + data + "\r\n";
    out.content += data;
  }
  out.body += rest;
  return out;
}

#ifndef _WIN32
// Runs each body twice, once read through the buffer and once moved into the file, and compares
// the results. The plain path serves as the reference, so the expected progress figures need not
// be written out for each cut and read size.
TEST_F(UploadTest, ChunkedBodyMovedIntoTheFileEndsExactlyAsWhenRead) {
  // The zero-copy move against the ordinary path as the reference: the same answer, the same file, the same
  // progress figures, for whole bodies and for bodies cut anywhere, whatever the connection hands out per read.
  const std::size_t big = 65524;  // curl's chunk
  const ChunkedBody mixed = chunked_body({big, big, 1, 4095, 4096, big, 65536, (1 << 20) + 1, big, 3, 300000, big});
  const ChunkedBody curl_like = chunked_body(std::vector<std::size_t>(40, big), ";x=y", "0\r\nX-Sum: 1\r\n\r\n");
  const ChunkedBody one_large = chunked_body({(2 << 20) + 7}, "", "0\r\n");
  // Three chunks make 196572 bytes. The next size, 4FFFFFFF0, is 16 below the limit by itself, so
  // only the sum with the data already moved goes over 20 GiB.
  const ChunkedBody too_large = chunked_body({big, big, big}, "", "4FFFFFFF0\r\nxx");
  // Holds a reference to its body, so the bodies above must outlive the table. stored says whether
  // the full content is expected in spite of the cut.
  struct Cut {
    std::string label;
    const ChunkedBody& of;
    std::size_t at;  // the body ends after this many bytes
    bool stored;     // the file arrives all the same (the stream may end the trailer section)
  };
  // Gives an offset measured from the first match at or after from. The needle must occur there,
  // since skip is added to the result of find without a check.
  const auto after = [](const ChunkedBody& b, const std::string& needle, std::size_t skip, std::size_t from = 0) {
    return b.body.find(needle, from) + skip;
  };
  // With the extension, a chunk of curl_like takes 10 bytes of size line, 65524 of data and 2 of
  // CRLF, 65536 in all. The search starts shortly before the end of the third chunk and finds the
  // CRLF that closes it, at 3 * 65536 - 2 = 196606.
  const std::size_t third_line = after(curl_like, "\r\nfff4;", 0, 3 * big);
  // Offsets from third_line walk through the framing: +1 splits the CRLF, +2 ends before the size,
  // +4 keeps "ff" of "fff4". At the end of curl_like the last 17 bytes are the CRLF after the
  // data, "0\r\n", a trailer line of 10 bytes and the blank line, so cutting them off leaves all
  // data without its closing CRLF.
  const std::vector<Cut> cuts = {
      {"whole, mixed sizes", mixed, mixed.body.size(), true},
      {"whole, curl's chunks with an extension and a trailer", curl_like, curl_like.body.size(), true},
      {"whole, one chunk of 2 MiB and the stream's end for the trailer", one_large, one_large.body.size(), true},
      {"chunks adding up to above 20 GiB after moved data", too_large, too_large.body.size(), false},
      {"in the CRLF after moved data", curl_like, third_line + 1, false},
      {"before the size line after moved data", curl_like, third_line + 2, false},
      {"inside the size line after moved data", curl_like, third_line + 4, false},
      {"inside the extension", curl_like, third_line + 8, false},
      {"right after a size line", curl_like, third_line + 10, false},
      {"inside moved data", curl_like, third_line + 10 + 40000, false},
      {"inside a 1 MiB chunk", mixed, after(mixed, "100001\r\n", 8) + 700000, false},
      {"in the CRLF after the last data", curl_like, curl_like.body.size() - 17, false},
      {"inside the trailer", curl_like, curl_like.body.size() - 5, true},
      {"inside the last CRLF", curl_like, curl_like.body.size() - 1, true},
  };
  for (const Cut& cut : cuts) {
    for (const std::size_t piece :
         {std::size_t{1} << 30, std::size_t{300000}, std::size_t{65536}, std::size_t{4099}, std::size_t{7}}) {
      SCOPED_TRACE(cut.label + ", reads of " + std::to_string(piece));
      const std::string body = cut.of.body.substr(0, cut.at);
      struct Result {
        Outcome outcome;
        std::optional<std::string> stored;
        std::vector<std::int64_t> progress;
      };
      // One upload of the cut body. The flag is the only difference between the two runs; read
      // size, headers and bytes are the same.
      const auto run = [&](bool into_file) {
        auto ex = upload_request({{"Transfer-Encoding", "chunked"}}, body);
        ex.piece = piece;
        ex.into_file = into_file;
        Result r;
        r.outcome = upload(ex);
        if (r.outcome.status == 200)
          r.stored = test::read_file(path_from_utf8(r.outcome.answer["destination"].get<std::string>()));
        for (const auto& e : drain())
          if (auto* p = std::get_if<ev::IncomingProgress>(&e)) r.progress.push_back(p->received);
        // Clears the folder so that the second run meets the same state as the first and the
        // listing stays short over the many combinations.
        for (const auto& name : folder_names(folder())) fs::remove(folder() / name);
        // The move is demanded only for reads of at least 64 KiB and bodies that arrive whole.
        // With smaller reads either way of writing is accepted, as long as the results agree.
        if (into_file && piece >= 65536 && cut.stored) {
          EXPECT_GT(ex.moved(), 0u);
        }
        return r;
      };
      const Result read = run(false);
      const Result moved = run(true);
      EXPECT_EQ(moved.outcome.status, read.outcome.status);
      EXPECT_EQ(moved.outcome.answer.value("error", ""), read.outcome.answer.value("error", ""));
      EXPECT_EQ(moved.stored, read.stored);
      EXPECT_EQ(moved.progress, read.progress);
      // The comparison alone would pass if both paths were wrong in the same way, so the result is
      // also checked against the known content or a plain 400.
      if (cut.stored) {
        EXPECT_EQ(moved.stored, std::optional<std::string>(cut.of.content));
      } else {
        EXPECT_EQ(moved.outcome.status, 400u);
      }
    }
  }
}

// Shows how the data travelled, not just that it arrived: 64 chunks make 4193536 bytes, and the
// exchange counts both the bytes moved and the writes into the file.
TEST_F(UploadTest, LargeChunksGoIntoTheFileWithoutPassingThroughTheReadBufferInGatheredWrites) {
  const ChunkedBody curl_like = chunked_body(std::vector<std::size_t>(64, 65524));
  auto ex = upload_request({{"Transfer-Encoding", "chunked"}}, curl_like.body);
  // A read may return as much as the receiver asks for, so the amount that passes through the
  // buffer is decided by the receiver and not by the connection.
  ex.piece = 1 << 30;
  ex.into_file = true;
  const Outcome out = upload(ex);
  ASSERT_EQ(out.status, 200u) << out.answer.dump();
  EXPECT_EQ(test::read_file(path_from_utf8(out.answer["destination"].get<std::string>())), curl_like.content);
  // Only what the first read from the connection brought along is written from the read buffer.
  EXPECT_GE(ex.moved(), curl_like.content.size() - 256 * 1024);
  // At least 256 KiB per write into the file.
  EXPECT_LE(ex.flushes(), curl_like.content.size() / (256 * 1024) + 1);
}

#endif

// ----------------------------------------------------------------------------------------------------------
// Names, events, history

TEST_F(UploadTest, NamesAreDecodedCleanedAndMadeUnique) {
  struct NameCase {
    std::optional<std::string> header;
    std::string stored;
  };
  const std::vector<NameCase> cases = {
      {std::nullopt, "Datei"},
      {std::nullopt, "Datei_1"},
      {"%C3%A4.txt", "\xC3\xA4.txt"},
      {"..%2F..%2Fx.txt", "x.txt"},
      {"a+b%20c.txt", "a+b c.txt"},
      {"\xE4"
       "b.txt",
       "\xC3\xA4"
       "b.txt"},                                       // a raw header byte is an ISO-8859-1 character
      {"%FF%C3.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},  // invalid UTF-8 becomes U+FFFD
      {"%zz.txt", "%zz.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto ex = upload_request({{"Content-Length", "2"}}, "hi");
    if (c.header) ex.set("X-ZD-File-Name", *c.header);
    const Outcome out = upload(ex);
    ASSERT_EQ(out.status, 200u) << out.answer.dump();
    EXPECT_EQ(out.answer["name"], c.stored);
    EXPECT_EQ(out.answer["destination"], path_to_utf8(folder() / path_from_utf8(c.stored)));
    EXPECT_EQ(test::read_file(folder() / path_from_utf8(c.stored)), "hi");
  }
  // ..%2F..%2Fx.txt went nowhere but the receive folder.
  EXPECT_FALSE(fs::exists(home / "x.txt"));
  EXPECT_FALSE(fs::exists(home / "Downloads" / "x.txt"));
  EXPECT_EQ(folder_names(folder()).size(), cases.size());
}

TEST_F(UploadTest, TakenNameGetsSuffixWhileProgressEventsKeepTheCleanedName) {
  fs::create_directories(folder());
  test::write_file(folder() / "report.pdf", "old");
  auto ex = upload_request({{"Content-Length", "3"}, {"X-ZD-File-Name", "report.pdf"}}, "new");
  const Outcome out = upload(ex);
  ASSERT_EQ(out.status, 200u);
  const std::string destination = path_to_utf8(folder() / "report_1.pdf");
  EXPECT_EQ(out.answer, json({{"ok", true}, {"name", "report_1.pdf"}, {"destination", destination}}));
  EXPECT_EQ(out.answer.begin().key(), "ok");
  EXPECT_EQ(test::read_file(folder() / "report.pdf"), "old");
  EXPECT_EQ(test::read_file(folder() / "report_1.pdf"), "new");

  const auto evs = drain();
  ASSERT_EQ(evs.size(), 4u);
  const auto& start = std::get<ev::IncomingStart>(evs[0]);
  EXPECT_EQ(start.sender, "Handy");
  EXPECT_EQ(start.file_name, "report.pdf");
  EXPECT_EQ(start.length, 3);
  const auto& progress = std::get<ev::IncomingProgress>(evs[1]);
  EXPECT_EQ(progress.file_name, "report.pdf");
  EXPECT_EQ(progress.received, 3);
  EXPECT_EQ(progress.total, 3);
  const auto& received = std::get<ev::ReceivedFile>(evs[2]);
  EXPECT_EQ(received.item.path, destination);
  EXPECT_EQ(received.item.size, 3);
  EXPECT_EQ(received.item.peer, "Handy");
  EXPECT_EQ(std::get<ev::Log>(evs[3]).text, "Empfangen von Handy: report_1.pdf (3 B) \u2192 " + path_to_utf8(folder()));

  ASSERT_EQ(config->snapshot().received_files.size(), 1u);
  EXPECT_EQ(config->snapshot().received_files.front(), received.item);
  // Written by the coalesced history save, within its interval.
  EXPECT_TRUE(
      test::eventually([&] { return test::read_file(config->path()).find("report_1.pdf") != std::string::npos; }));
}

TEST_F(UploadTest, ChunkedBodyAnnouncesUnknownTotal) {
  auto ex = upload_request({{"Transfer-Encoding", "chunked"}, {"X-ZD-File-Name", "c.txt"}}, "3\r\nabc\r\n0\r\n\r\n");
  ASSERT_EQ(upload(ex).status, 200u);
  const auto evs = drain();
  // The start event comes before the body, when a chunked request has not yet told its size. The
  // log line comes at the end and does name the real one.
  EXPECT_EQ(std::get<ev::IncomingStart>(evs[0]).length, -1);
  EXPECT_EQ(std::get<ev::IncomingProgress>(evs[1]).total, -1);
  // A position of zero means the text begins with this phrase; the folder that follows it is left
  // out of the comparison.
  EXPECT_EQ(std::get<ev::Log>(evs.back()).text.find("Empfangen von Handy: c.txt (3 B)"), 0u);
}

// ----------------------------------------------------------------------------------------------------------
// Faults

TEST_F(UploadTest, SenderThatStopsMidBodyLeavesNoFileAndNoHistory) {
  // Both framings get the same content and the same break, since they take different ways through
  // the decoder.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    const std::string content = random_bytes(2 << 20);
    // 200000 in hex is 2097152, the 2 MiB of content in a single chunk.
    auto ex = chunked ? upload_request({{"Transfer-Encoding", "chunked"}}, "200000\r\n" + content + "\r\n0\r\n\r\n")
                      : upload_request({{"Content-Length", std::to_string(content.size())}}, content);
    // The connection breaks after one whole MiB has been read and before the second is complete,
    // so there is data for a file at the moment of the failure.
    ex.fail_after(1500000);
    const Outcome out = upload(ex);
    EXPECT_EQ(out.status, 400u);
    EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
    EXPECT_TRUE(config->snapshot().received_files.empty());
    for (const auto& e : drain()) EXPECT_FALSE(std::holds_alternative<ev::ReceivedFile>(e));
  }
}

// A tmpfs of 256 KiB mounted over the receive folder, in a mount namespace of this process alone.
class SmallDisk {
 public:
#ifdef _WIN32
  explicit SmallDisk(const fs::path& where) : where_(where) {
    // Leaves mounted_ false, so the tests that need a full disk skip themselves and show this
    // text.
    reason_ = "a small tmpfs in a mount namespace of its own exists only on Linux";
  }
#else
  // Gives the test a folder that fills up after 256 KiB. It may not be permitted, as in a run
  // without the needed privileges; then reason() explains it and mounted() stays false. Callers
  // must check mounted() before they rely on the limit.
  explicit SmallDisk(const fs::path& where) : where_(where) {
    // The mount point has to exist before something can be mounted on it.
    fs::create_directories(where);
    if (unshare(CLONE_NEWNS) != 0) {
      reason_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Marking the inherited mounts private must come first: in a shared mount the tmpfs would
    // spread back to the namespace this one was copied from. The second call runs only if the
    // first succeeded, so errno below belongs to the one that failed.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") != 0) {
      reason_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
#endif
  ~SmallDisk() {
#ifndef _WIN32
    // A lazy unmount detaches the folder at once even if a file in it is still open, so the
    // temporary home can be removed afterwards. Nothing is unmounted if the constructor gave up
    // early.
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string reason_;
};

TEST_F(UploadTest, FullDiskIsAnErrorAndLeavesNoFile) {
  SmallDisk disk(folder());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    const std::string content = random_bytes(1 << 20);
    auto ex = chunked ? upload_request({{"Transfer-Encoding", "chunked"}}, "100000\r\n" + content + "\r\n0\r\n\r\n")
                      : upload_request({{"Content-Length", std::to_string(content.size())}}, content);
    const Outcome out = upload(ex);
    EXPECT_EQ(out.status, 400u);
    EXPECT_EQ(out.error(), "Kein Speicherplatz mehr im Empfangsordner.");
    EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
    EXPECT_TRUE(config->snapshot().received_files.empty());
    // The receiver's window hears the cause as well, not only that the file is missing.
    const auto evs = drain();
    ASSERT_FALSE(evs.empty());
    ASSERT_TRUE(std::holds_alternative<ev::IncomingFailed>(evs.back()));
    EXPECT_EQ(std::get<ev::IncomingFailed>(evs.back()).cause, "Kein Speicherplatz mehr im Empfangsordner.");
    EXPECT_FALSE(std::get<ev::IncomingFailed>(evs.back()).resent);
  }
  // A file that fits still works on the same disk.
  auto ex = upload_request({{"Content-Length", "2"}}, "ok");
  EXPECT_EQ(upload(ex).status, 200u);
}

#ifndef _WIN32
TEST_F(UploadTest, FullDiskWhileChunkDataMovesIntoTheFileIsAnErrorAndLeavesNoFile) {
  SmallDisk disk(folder());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const ChunkedBody body = chunked_body(std::vector<std::size_t>(10, 65524));
  auto ex = upload_request({{"Transfer-Encoding", "chunked"}}, body.body);
  ex.into_file = true;
  const Outcome out = upload(ex);
  EXPECT_EQ(out.status, 400u);
  EXPECT_EQ(out.error(), "Kein Speicherplatz mehr im Empfangsordner.");
  EXPECT_EQ(std::get<ev::IncomingFailed>(drain().back()).cause, "Kein Speicherplatz mehr im Empfangsordner.");
  EXPECT_GT(ex.moved(), 0u);
  EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
  EXPECT_TRUE(config->snapshot().received_files.empty());
}
#endif

TEST_F(UploadTest, SameNameAtTheSameMomentGetsOneNameEach) {
  constexpr std::size_t UPLOADS = 8;
  std::vector<std::string> contents;
  std::vector<std::unique_ptr<FakeExchange>> exchanges;
  for (std::size_t i = 0; i < UPLOADS; ++i) {
    contents.push_back(random_bytes(200000, i + 1));
    exchanges.push_back(std::make_unique<FakeExchange>(
        upload_request({{"Content-Length", std::to_string(contents.back().size())}, {"X-ZD-File-Name", "same.bin"}},
                       contents.back())));
    exchanges.back()->piece = 4096;
  }
  std::vector<Outcome> outcomes(UPLOADS);
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < UPLOADS; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < UPLOADS) std::this_thread::yield();
      outcomes[i] = upload(*exchanges[i]);
    });
  for (auto& t : threads) t.join();

  // Each upload gets a name of its own, and the answer and the history name the file it holds.
  std::set<std::string> names;
  for (std::size_t i = 0; i < UPLOADS; ++i) {
    ASSERT_EQ(outcomes[i].status, 200u) << outcomes[i].answer.dump();
    const std::string name = outcomes[i].answer["name"];
    EXPECT_TRUE(names.insert(name).second) << name << " given twice";
    EXPECT_EQ(test::read_file(folder() / name), contents[i]) << name;
    EXPECT_EQ(outcomes[i].answer["destination"], path_to_utf8(folder() / name));
  }
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>(names.begin(), names.end()));
  ASSERT_EQ(config->snapshot().received_files.size(), names.size());
  for (const auto& item : config->snapshot().received_files) {
    const auto stored = path_from_utf8(item.path);
    EXPECT_EQ(item.size, static_cast<std::int64_t>(test::read_file(stored).size()));
    EXPECT_TRUE(names.count(path_to_utf8(stored.filename())));
  }
}

// The sender's words for writing to a path that a folder takes: Windows calls it "access denied".
std::string folder_in_the_way_text() {
#ifdef _WIN32
  return "Zugriff verweigert.";
#else
  return "Das ist ein Ordner, keine Datei.";
#endif
}

// The sender is told that the upload failed; the file must not stay, nor may its entry turn up with the
// next save: the sender sends again and the user would get the file twice.
TEST_F(UploadTest, HistoryThatCannotBeSavedFailsTheUploadAndKeepsNeitherFileNorEntry) {
  const auto expect_nothing_kept = [&](const std::shared_ptr<ConfigStore>& store,
                                       const std::shared_ptr<Runtime>& runtime, const std::string& expected) {
    const std::string before = test::read_file(store->path());
    auto ex = upload_request({{"Content-Length", "5"}, {"X-ZD-File-Name", "doppelt.txt"}}, "hello");
    const Outcome out = upload(ex, runtime);
    EXPECT_EQ(out.status, 400u);
    EXPECT_EQ(out.error(), expected);
    EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
    EXPECT_TRUE(store->snapshot().received_files.empty());
    EXPECT_EQ(test::read_file(store->path()), before);
    for (const auto& e : drain()) EXPECT_FALSE(std::holds_alternative<ev::ReceivedFile>(e));
  };
  const auto expect_no_entry_later = [&](ConfigStore& store) {
    store.save();
    EXPECT_EQ(test::read_file(store.path()).find("doppelt"), std::string::npos);
  };
  {
    SCOPED_TRACE("the temporary settings file cannot be written");
    fs::create_directory(config->path().parent_path() / "config.tmp");
    expect_nothing_kept(config, rt, folder_in_the_way_text());
    fs::remove(config->path().parent_path() / "config.tmp");
    expect_no_entry_later(*config);
  }
  {
    SCOPED_TRACE("the settings folder is full");
    SmallDisk disk(home / "full-settings");
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    auto store = std::make_shared<ConfigStore>(home / "full-settings", clock);
    store->add_peer(PEER);
    auto runtime = Runtime::create(store, events, clock);
    drain();
    {
      std::ofstream filler(home / "full-settings" / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    expect_nothing_kept(store, runtime, "Kein Speicherplatz mehr auf dem Datentr\u00e4ger.");
    fs::remove(home / "full-settings" / "filler");
    expect_no_entry_later(*store);
  }
}

// Names longer than the file system takes are shortened to fit, instead of the upload failing.
TEST_F(UploadTest, NamesBeyondTheFileSystemsLimitAreStoredShortened) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Wine keeps names on a Linux file system, which cuts them at 255 bytes where Windows allows 255 UTF-16 units";
#endif
  std::string cjk, emoji, latin;
  for (int i = 0; i < 100; ++i) cjk += "文";
  for (int i = 0; i < 70; ++i) emoji += "😀";
  for (int i = 0; i < 300; ++i) latin += "a";
  struct NameCase {
    std::string label;
    std::string name;    // as sent, before the percent-encoding
    std::string suffix;  // what the stored name must end with
  };
  const std::vector<NameCase> cases = {
      {"100 CJK characters (300 bytes)", cjk + ".txt", ".txt"},
      {"the same again: the index fits as well", cjk + ".txt", "_1.txt"},
      {"emoji", emoji + ".jpg", ".jpg"},
      {"300 letters", latin + ".tar.gz", ".gz"},
      {"CJK without a suffix", cjk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ex = upload_request({{"Content-Length", "2"}, {"X-ZD-File-Name", encode_file_name_header(c.name)}}, "hi");
    const Outcome out = upload(ex);
    ASSERT_EQ(out.status, 200u) << out.answer.dump();
    const std::string name = out.answer["name"];
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(utf8_with_replacement(name), name) << "not valid UTF-8";
    EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
    EXPECT_EQ(name.substr(0, 30), c.name.substr(0, 30)) << "the start of the name stays";
    EXPECT_EQ(test::read_file(folder() / path_from_utf8(name)), "hi");
    EXPECT_EQ(config->snapshot().received_files.front().path, path_to_utf8(folder() / path_from_utf8(name)));
  }
  EXPECT_EQ(folder_names(folder()).size(), cases.size());
}

// What fails on this device is the sender's business only in the system's words, never with our paths.
TEST_F(UploadTest, FailuresReachTheSenderWithoutLocalPaths) {
  struct FaultCase {
    std::string label;
    std::function<void()> make;
    std::function<void()> lift;
    std::string error;
  };
  const fs::path tmp = config->path().parent_path() / "config.tmp";
  const std::vector<FaultCase> cases = {
      {"the receive folder cannot be created", [&] { test::write_file(home / "Downloads", "a file, not a folder"); },
       [&] { fs::remove(home / "Downloads"); }, "Ein Teil des Pfads ist kein Ordner."},
      {"the history cannot be saved", [&] { fs::create_directory(tmp); }, [&] { fs::remove(tmp); },
       folder_in_the_way_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    auto ex = upload_request({{"Content-Length", "2"}, {"X-ZD-File-Name", "x.txt"}}, "hi");
    const Outcome out = upload(ex);
    c.lift();
    EXPECT_EQ(out.status, 400u);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_THAT(out.answer.dump(), ::testing::Not(HasSubstr(home.string())));
  }
}

// ----------------------------------------------------------------------------------------------------------
// Wire helpers

TEST(UploadText, FileNameHeaderRoundTrip) {
  EXPECT_EQ(encode_file_name_header("Mein B\xC3\xA4r.txt"), "Mein%20B%C3%A4r.txt");
  // Letters, digits and the four marks ~ _ - . go out as they are. The plus, slash and backslash
  // are encoded, so the far side sees neither a path separator nor a plus that it could take for a
  // blank.
  EXPECT_EQ(encode_file_name_header("a+b/c\\d~_-.x"), "a%2Bb%2Fc%5Cd~_-.x");
  EXPECT_EQ(encode_file_name_header("\x7f\xff"), "%7F%FF");
  // Encoding and then decoding must give back the same bytes for names with umlauts, reserved
  // characters and four-byte characters.
  for (const std::string name : {"Mein B\xC3\xA4r.txt", "a+b/c?d#e%f.txt", "\xF0\x9F\x98\x80 smile"})
    EXPECT_EQ(decode_file_name_header(encode_file_name_header(name)), name);
  EXPECT_EQ(decode_file_name_header("a+b"), "a+b");
  // Hex digits of either case are accepted, and a percent sign without two digits after it is kept
  // as text.
  EXPECT_EQ(decode_file_name_header("%41%4a%"), "AJ%");
  // Percent sequences split by a raw byte are read as two runs.
  EXPECT_EQ(decode_file_name_header("%C3\xE9%A4"), "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
}

TEST(UploadText, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_with_replacement("ok \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"),
            "ok \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_with_replacement("\x80"), r);
  EXPECT_EQ(utf8_with_replacement("\xC0\xAF"), r + r);  // overlong
  EXPECT_EQ(utf8_with_replacement("\xE2\x82"), r);      // truncated
  EXPECT_EQ(utf8_with_replacement("\xE2\x82x"), r + "x");
  EXPECT_EQ(utf8_with_replacement("\xED\xA0\x80"), r + r + r);  // surrogate
  EXPECT_EQ(utf8_with_replacement("\xF4\x90\x80\x80"), r + r + r + r);
}

// Only the last suffix counts, whatever its case, and a name that merely begins with a dot has
// none. Whatever is unknown falls back to plain bytes.
TEST(UploadText, MimeTypes) {
  EXPECT_EQ(guess_mime_type("Foto.JPG"), "image/jpeg");
  EXPECT_EQ(guess_mime_type("bericht.pdf"), "application/pdf");
  EXPECT_EQ(guess_mime_type("notes.txt"), "text/plain");
  EXPECT_EQ(guess_mime_type("archiv.tar.gz"), "application/gzip");
  EXPECT_EQ(guess_mime_type("README"), "application/octet-stream");
  EXPECT_EQ(guess_mime_type(".bashrc"), "application/octet-stream");
  EXPECT_EQ(guess_mime_type("x.unknownext"), "application/octet-stream");
}

// ----------------------------------------------------------------------------------------------------------
// Over real sockets: our server against foreign senders (curl, raw bytes) and our own send_file

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command and returns its standard output.
// The curl tests speak to our server as a foreign device would; they need curl and a POSIX shell.
#ifdef _WIN32
#define ZD_NEEDS_CURL() GTEST_SKIP() << "drives the host's curl through a POSIX shell, which a Windows test lacks"
#define popen _popen
#define pclose _pclose
#else
// Expands to a harmless statement so that the semicolon after the macro fits. In the other branch
// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body
// and not in a helper.
#define ZD_NEEDS_CURL() static_cast<void>(0)
#endif

// A command that could not be started and one that printed nothing both give an empty string, and
// the exit status is dropped. Callers therefore judge by the output.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class LiveUpload : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The mount must come before the server threads exist: they inherit this thread's mount namespace.
    if (want_small_disk) small_disk = std::make_unique<SmallDisk>(folder());
    node = std::make_unique<test::LiveRuntime>();
    node->store->add_peer(PEER);
    port = node->start();
  }
  void TearDown() override {
    node.reset();
    small_disk.reset();
    TempHome::TearDown();
  }
  fs::path folder() const { return home / "Downloads" / "Zephyrdrop"; }

  // curl as a device of another kind: the status code, then the body.
  std::pair<int, json> curl_upload(const fs::path& file, const std::string& name, const std::string& extra) {
    const fs::path out = home / "curl-answer.json";
    fs::remove(out);
    const std::string command = "curl -sS -m 60 -o " + shell_quote(out.string()) + " -w '%{http_code}' -X POST -T " +
                                shell_quote(file.string()) + " -H 'X-ZD-Device-ID: " + PEER.device_id +
                                "' -H 'X-ZD-Token: " + PEER.token + "' -H 'X-ZD-File-Name: " + name + "' " + extra +
                                " http://127.0.0.1:" + std::to_string(port) + "/upload";
    const std::string code = run_command(command);
    json body;
    if (fs::exists(out) && fs::file_size(out) > 0) body = json::parse(test::read_file(out), nullptr, false);
    return {code.empty() ? 0 : std::stoi(code), body};
  }

  std::string auth_head(const std::string& name, const std::string& framing) {
    return "POST /upload HTTP/1.1\r\nHost: test\r\nX-ZD-Device-ID: " + PEER.device_id +
           "\r\nX-ZD-Token: " + PEER.token + "\r\nX-ZD-File-Name: " + name + "\r\n" + framing + "\r\n";
  }

  // Read once in SetUp, so a derived fixture has to set it in its constructor; in the test body it
  // would come too late.
  bool want_small_disk = false;
  std::unique_ptr<SmallDisk> small_disk;
  std::unique_ptr<test::LiveRuntime> node;
  std::uint16_t port = 0;
};

TEST_F(LiveUpload, CurlChunkedBodyIsStored) {
  ZD_NEEDS_CURL();
  const std::string content = random_bytes((3 << 20) + 5);
  test::write_file(home / "src.bin", content);
  const auto [code, answer] = curl_upload(home / "src.bin", "curl%20chunked.bin", "-H 'Transfer-Encoding: chunked'");
  ASSERT_EQ(code, 200) << answer.dump();
  EXPECT_EQ(answer["name"], "curl chunked.bin");
  EXPECT_EQ(test::read_file(folder() / "curl chunked.bin"), content);
  // The event is posted from a server thread and may not be there yet when curl has its answer,
  // hence the wait.
  const auto received = node->log.wait<ev::ReceivedFile>(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].item.size, static_cast<std::int64_t>(content.size()));
}

TEST_F(LiveUpload, CurlDeclaredLengthAbove20GiBIsRefusedBeforeTheBody) {
  ZD_NEEDS_CURL();
  // A sparse file: curl announces its size and waits for 100 Continue, which never comes.
  const fs::path big = home / "big.bin";
  { std::ofstream(big).put('x'); }
  // Extends the file to one byte over the limit without writing the data, so the test needs no 20
  // GiB of disk where sparse files are supported.
  fs::resize_file(big, MAX_FILE_BYTES + 1);
  const auto [code, answer] = curl_upload(big, "big.bin", "");
  EXPECT_EQ(code, 413);
  EXPECT_EQ(answer, json({{"ok", false}, {"error", "Datei ist größer als 20 GiB."}}));
  EXPECT_THAT(folder_names(folder()), ::testing::IsEmpty());
  // The refusal comes from the length in the head, so the display must not have been told of a
  // transfer.
  EXPECT_TRUE(node->log.of<ev::IncomingStart>().empty());
}

TEST_F(LiveUpload, ChunkedTrailersAreSkipped) {
  const auto answer =
      test::raw_request(port, auth_head("t.txt", "Transfer-Encoding: chunked\r\n") +
                                  "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\n" + "Checksum: abc\r\nX-Other: 1\r\n\r\n");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(test::read_file(folder() / "t.txt"), "hello world");
}

TEST_F(LiveUpload, ChunkDataFollowedByALoneLineFeedLeavesNoFile) {
  const auto answer =
      test::raw_request(port, auth_head("lf.txt", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\n0\r\n\r\n");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Ungültige Chunk-Begrenzung."}}));
  // The file existed while the chunk was written; the failure must take it away again.
  EXPECT_TRUE(test::eventually([&] { return folder_names(folder()).empty(); }));
  EXPECT_TRUE(node->store->snapshot().received_files.empty());
  EXPECT_TRUE(node->log.of<ev::ReceivedFile>().empty());
}

// One body with chunks from one byte to over a MiB, an extension on each size line and a trailer,
// cut into writes that take no notice of chunk ends.
TEST_F(LiveUpload, ChunkedBodyInOddPiecesArrivesExactly) {
  // Over a real connection, sent in pieces with pauses between them: size lines and CRLFs split over reads,
  // chunk data that starts among bytes read already and goes on in the socket, large chunks after small ones.
  const ChunkedBody b = chunked_body({65524, 65524, 1, 4095, 4096, 65524, 65536, (1 << 20) + 1, 65524, 3, 300000},
                                     ";x=y", "0\r\nX-Sum: 1\r\n\r\n");
  const std::string request = auth_head("teile.bin", "Transfer-Encoding: chunked\r\n") + b.body;
  test::RawConnection connection("127.0.0.1", port);
  // One round of these pieces is 441100 bytes, no multiple of a chunk with its framing, so the
  // cuts fall at different places of the chunks from round to round.
  const std::vector<std::size_t> pieces = {3, 70001, 5, 1, 40000, 9, 200000, 2, 131072, 7};
  std::size_t at = 0;
  for (std::size_t i = 0; at < request.size(); ++i) {
    // The last piece is shortened to what is left, which ends the loop exactly at the end of the
    // request.
    const std::size_t n = std::min(pieces[i % pieces.size()], request.size() - at);
    connection.write(request.substr(at, n));
    at += n;
    // Small pieces are followed by a pause, otherwise the system would probably join them with the
    // next write and the server would not see the split.
    if (n < 16) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto answer = test::parse_answer(connection.read_until_closed());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(test::read_file(folder() / "teile.bin"), b.content);
}

TEST_F(LiveUpload, ChunkedSenderThatDisconnectsInsideALargeChunkLeavesNoFile) {
  {
    test::RawConnection connection("127.0.0.1", port);
    // The empty rest leaves out the last chunk. Twelve whole chunks follow each other, and the
    // thirteenth announces fff4, that is 65524 bytes, of which 30000 are sent.
    const ChunkedBody b = chunked_body(std::vector<std::size_t>(12, 65524), "", "");
    connection.write(auth_head("abbruch.bin", "Transfer-Encoding: chunked\r\n") + b.body + "fff4\r\n" +
                     random_bytes(30000));
  }  // closed inside the 13th chunk
  // The failure is noticed in a server thread some time after the connection closes, so both the
  // notice and the removal of the file are awaited.
  EXPECT_TRUE(test::eventually([&] { return !node->log.of<ev::IncomingFailed>().empty(); }));
  EXPECT_TRUE(test::eventually([&] { return folder_names(folder()).empty(); }));
  EXPECT_TRUE(node->store->snapshot().received_files.empty());
  EXPECT_TRUE(node->log.of<ev::ReceivedFile>().empty());
}

TEST_F(LiveUpload, CurlNameThatClimbsOutOfTheFolderStaysInIt) {
  ZD_NEEDS_CURL();
  test::write_file(home / "src.txt", "hi");
  const auto [code, answer] = curl_upload(home / "src.txt", "..%2F..%2Fx.txt", "");
  ASSERT_EQ(code, 200) << answer.dump();
  EXPECT_EQ(answer["name"], "x.txt");
  EXPECT_EQ(answer["destination"], path_to_utf8(folder() / "x.txt"));
  EXPECT_EQ(test::read_file(folder() / "x.txt"), "hi");
  EXPECT_FALSE(fs::exists(home / "x.txt"));
  EXPECT_FALSE(fs::exists(home / "Downloads" / "x.txt"));
}

TEST_F(LiveUpload, SenderThatDisconnectsMidBodyLeavesNoFileAndNoHistory) {
  {
    test::RawConnection connection("127.0.0.1", port);
    // 4194304 bytes are announced and 1572864 are sent: one whole piece and half of another.
    connection.write(auth_head("cut.bin", "Content-Length: 4194304\r\n") + random_bytes(1536 * 1024));
  }  // closed here, 2.5 MiB short
  // The first report is for the full MiB, the second for the half piece that was still taken in
  // before the end of the stream was noticed.
  const auto progress = node->log.wait<ev::IncomingProgress>(2);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.back().received, 1536 * 1024);
  // The file existed when the last piece was written; now it must go.
  EXPECT_TRUE(test::eventually([&] { return folder_names(folder()).empty(); }));
  EXPECT_TRUE(node->store->snapshot().received_files.empty());
  EXPECT_TRUE(node->log.of<ev::ReceivedFile>().empty());
}

// Until the last byte is in, the folder shows nothing that could be taken for the received file.
TEST_F(LiveUpload, ArrivingFileHasOnlyATemporaryNameUntilItIsComplete) {
  const std::string content = random_bytes(3 << 20);
  test::RawConnection connection("127.0.0.1", port);
  // Exactly 2 MiB of the announced 3, so two full pieces are written and the receiver then waits
  // for more.
  connection.write(auth_head("ganz.bin", "Content-Length: " + std::to_string(content.size()) + "\r\n") +
                   content.substr(0, 2 << 20));
  // Once the second report is in, the file has been created and holds data, so the listing below
  // cannot come too early.
  ASSERT_EQ(node->log.wait<ev::IncomingProgress>(2).size(), 2u);
  const auto arriving = folder_names(folder());
  ASSERT_EQ(arriving.size(), 1u);
  // The temporary name must be one that the program itself recognises as a partial upload, not
  // just some hidden name.
  EXPECT_TRUE(is_partial_upload_name(arriving[0])) << arriving[0];
  EXPECT_EQ(arriving[0][0], '.') << "hidden while it arrives";

  connection.write(content.substr(2 << 20));
  const auto answer = test::parse_answer(connection.read_until_closed());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The temporary name is gone and the final one stands alone, so the file was not copied with a
  // rest left behind.
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"ganz.bin"});
  EXPECT_EQ(test::read_file(folder() / "ganz.bin"), content);
}

TEST_F(LiveUpload, SimultaneousCurlUploadsOfOneNameKeepTheirOwnContent) {
  ZD_NEEDS_CURL();
  constexpr std::size_t UPLOADS = 6;
  std::vector<std::string> contents;
  std::string command;
  for (std::size_t i = 0; i < UPLOADS; ++i) {
    contents.push_back(random_bytes(300000, 100 + i));
    test::write_file(home / ("s" + std::to_string(i)), contents.back());
    command += "curl -sS -o /dev/null -w '%{http_code}\\n' -X POST -T " +
               shell_quote((home / ("s" + std::to_string(i))).string()) + " -H 'X-ZD-Device-ID: " + PEER.device_id +
               "' -H 'X-ZD-Token: " + PEER.token +
               "' -H 'X-ZD-File-Name: same.bin' http://127.0.0.1:" + std::to_string(port) + "/upload & ";
  }
  const std::string codes = run_command(command + "wait");
  int ok = 0, answered = 0;
  std::istringstream lines(codes);
  for (std::string line; std::getline(lines, line); ++answered) {
    EXPECT_TRUE(line == "200" || line == "400") << line;
    ok += line == "200";
  }
  EXPECT_EQ(answered, UPLOADS) << codes;
  EXPECT_EQ(ok, UPLOADS) << "every upload gets a name of its own: " << codes;
  // Every stored file holds exactly one sender's bytes, each sender's at most once.
  std::set<int> owners;
  for (const auto& name : folder_names(folder())) {
    const std::string stored = test::read_file(folder() / name);
    const auto it = std::find(contents.begin(), contents.end(), stored);
    ASSERT_NE(it, contents.end()) << name << " mixes uploads";
    EXPECT_TRUE(owners.insert(static_cast<int>(it - contents.begin())).second);
  }
  EXPECT_EQ(static_cast<int>(owners.size()), ok) << codes;
}

// The sending side: a second runtime that has our listener stored as its peer.
class SendFile : public LiveUpload {
 protected:
  void SetUp() override {
    LiveUpload::SetUp();
    sender_store = std::make_shared<ConfigStore>(sender_dir.path(), clock);
    sender = Runtime::create(sender_store, std::make_shared<EventChannel>(), clock);
    sender_store->update([&](Settings& settings) { settings.device_id = PEER.device_id; });
    target.device_id = node->store->identity().device_id;
    target.name = "Büro-PC";
    target.ip = "127.0.0.1";
    target.port = port;
  }
  void pair_with(int target_port, const std::string& ip = "127.0.0.1", const std::string& role = "desktop") {
    sender_store->add_peer({target.device_id, "Büro-PC", PEER.token, role, "linux", ip, target_port});
  }

  test::TempDir sender_dir;
  test::TempDir files;
  // A clock apart from the receiver's. Advancing it ages what the sender remembers about a
  // receiver without touching the server.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ConfigStore> sender_store;
  std::shared_ptr<Runtime> sender;
  SeenDevice target;
};

// A listener that only counts the connections made to it.
class CountingListener {
 public:
  // The socket does not block, so that counting can stop at an empty queue instead of waiting for
  // a connection that should not come.
  CountingListener() {
#ifdef _WIN32
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    u_long nonblocking = 1;
    ::ioctlsocket(static_cast<SOCKET>(fd_), FIONBIO, &nonblocking);
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
#endif
    // Zeroed, so the port is 0 and the system picks a free one; getsockname reads back which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { test::close_socket(fd_); }
  int port() const { return port_; }
  // Connections completed so far (the kernel finishes the handshake without accept).
  int connections() {
    int count = 0;
    // Accepts and closes what is waiting until accept fails, so a second call counts just the
    // connections made since the first.
    for (int c; (c = static_cast<int>(::accept(fd_, nullptr, nullptr))) >= 0; ++count) test::close_socket(c);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SendFile, RoundTripIntoOurServer) {
  const std::string content = random_bytes((5 << 20) / 2);
  const fs::path file = files.path() / path_from_utf8("Mein Bär.txt");
  test::write_file(file, content);
  pair_with(port);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  const std::string stored = sender->client().send_file(
      target, path_to_utf8(file), [&](std::int64_t sent, std::int64_t total) { calls.emplace_back(sent, total); });
  EXPECT_EQ(stored, "Mein Bär.txt");
  EXPECT_EQ(test::read_file(folder() / path_from_utf8("Mein Bär.txt")), content);
  const std::int64_t size = static_cast<std::int64_t>(content.size());
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1 << 20, size}, {2 << 20, size}, {size, size}}));
  // The second one lands beside it.
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "Mein Bär_1.txt");
}

TEST_F(SendFile, RefusalsBeforeAnyConnection) {
  CountingListener listener;
  target.port = listener.port();
  const fs::path small = files.path() / "klein.txt";
  test::write_file(small, "x");
  const fs::path big = files.path() / path_from_utf8("groß.iso");
  { std::ofstream(big).put('x'); }
  std::error_code grown;
  fs::resize_file(big, MAX_FILE_BYTES + 1, grown);
#ifdef _WIN32
  if (grown) GTEST_SKIP() << "no room for a file above 20 GiB: under Wine it is written out, not sparse";
#endif
  ASSERT_FALSE(grown) << grown.message();

  // Not paired.
  try {
    sender->client().send_file(target, path_to_utf8(small), {});
    ADD_FAILURE() << "sent without a pairing";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Gerät ist nicht gekoppelt.");
  }
  // Paired, but too large.
  pair_with(listener.port());
  try {
    sender->client().send_file(target, path_to_utf8(big), {});
    ADD_FAILURE() << "sent a file above 20 GiB";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "groß.iso ist größer als 20 GiB.");
  }
  // Missing file: the system's message.
  EXPECT_THROW(sender->client().send_file(target, path_to_utf8(files.path() / "fehlt.txt"), {}), std::runtime_error);
  // A stored port beyond 65535 (a hand-edited file keeps it) must not wrap around to another port.
  sender_store->add_peer(
      {target.device_id, "Büro-PC", PEER.token, "desktop", "linux", "127.0.0.1", 65536 + listener.port()});
  try {
    sender->client().send_file(target, path_to_utf8(small), {});
    ADD_FAILURE() << "sent to a port out of range";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Ungültiger Port " + std::to_string(65536 + listener.port()) + ".");
  }
  EXPECT_EQ(listener.connections(), 0);
}

TEST_F(SendFile, RequestHeadAndAnswerRules) {
  struct AnswerCase {
    std::string label;
    std::string reply;
    std::string result_or_error;
    bool ok;
  };
  const std::vector<AnswerCase> cases = {
      {"ok with name", test::CannedServer::answer(200, R"({"ok": true, "name": "Bär_1.txt"})"), "Bär_1.txt", true},
      {"ok without name", test::CannedServer::answer(200, R"({"ok": true})"), "Mein Bär+.txt", true},
      {"ok with empty name", test::CannedServer::answer(200, R"({"ok": true, "name": ""})"), "Mein Bär+.txt", true},
      {"200 with empty body", test::CannedServer::answer(200, ""), "HTTP 200", false},
      {"200 without ok", test::CannedServer::answer(200, R"({"name": "x"})"), "HTTP 200", false},
      {"error text", test::CannedServer::answer(400, R"({"ok": false, "error": "Kein Platz."})"), "Kein Platz.", false},
      {"empty error", test::CannedServer::answer(502, R"({"ok": false, "error": ""})"), "HTTP 502", false},
      {"no JSON object", test::CannedServer::answer(503, R"([1, 2])"), "HTTP 503", false},
      // Read like the other requests' answers: a 200 that is no object is no success and says so.
      {"200 with an array", test::CannedServer::answer(200, R"([1, 2])"), "Ungültige Geräteantwort.", false},
  };
  const fs::path file = files.path() / path_from_utf8("Mein Bär+.txt");
  test::write_file(file, "inhalt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::CannedServer server([&](const test::CannedRequest&) { return c.reply; });
    // A phone: it is never asked about verified uploads and gets exactly these bytes.
    pair_with(server.port(), "127.0.0.1", "android");
    try {
      EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), c.result_or_error);
      EXPECT_TRUE(c.ok);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_EQ(e.what(), c.result_or_error);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nX-ZD-Device-ID: " +
                                    PEER.device_id + "\r\nX-ZD-Token: " + PEER.token +
                                    "\r\nX-ZD-Port: 8765\r\nX-ZD-File-Name: Mein%20B%C3%A4r%2B.txt\r\n"
                                    "Connection: close\r\n\r\n");
    EXPECT_EQ(requests[0].body, "inhalt");
  }
}

TEST_F(SendFile, BadJsonAnswerFailsAndEmptyFileSendsNoBody) {
  const fs::path empty = files.path() / "leer";
  test::write_file(empty, "");
  {
    test::CannedServer server([](const test::CannedRequest&) { return test::CannedServer::answer(200, "{kaputt"); });
    pair_with(server.port(), "127.0.0.1", "android");
    EXPECT_THROW(sender->client().send_file(target, path_to_utf8(empty), {}), std::exception);
  }
  test::CannedServer server(
      [](const test::CannedRequest&) { return test::CannedServer::answer(200, R"({"ok": true, "name": "leer"})"); });
  // The stored peer has port 0: the registry entry's port is used (its address never is).
  pair_with(0, "127.0.0.1", "android");
  target.port = server.port();
  int calls = 0;
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(empty), [&](std::int64_t, std::int64_t) { ++calls; }),
            "leer");
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0].head, HasSubstr("Content-Type: application/octet-stream\r\nContent-Length: 0\r\n"));
  EXPECT_EQ(server.requests()[0].body, "");
}

class SendFileToFullDisk : public SendFile {
 protected:
  // Set in the constructor because SetUp mounts the disk before it starts the server.
  SendFileToFullDisk() { want_small_disk = true; }
};

TEST_F(SendFileToFullDisk, ReceiverRefusesAndTheSenderSeesWhy) {
  if (!small_disk->mounted()) GTEST_SKIP() << small_disk->reason();
  const fs::path file = files.path() / "voll.bin";
  test::write_file(file, random_bytes(8 << 20));
  pair_with(port);
  try {
    sender->client().send_file(target, path_to_utf8(file), {});
    ADD_FAILURE() << "a full disk was reported as success";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Kein Speicherplatz mehr im Empfangsordner.");
  }
  EXPECT_TRUE(test::eventually([&] { return folder_names(folder()).empty(); }));
  EXPECT_TRUE(node->store->snapshot().received_files.empty());
}

// An older desktop does not know the offer: after its 404 the file goes exactly as to a phone.
TEST_F(SendFile, ADesktopThatDoesNotTakePartGetsTodaysUpload) {
  const fs::path file = files.path() / "alt.txt";
  test::write_file(file, "inhalt");
  test::CannedServer server([](const test::CannedRequest& request) {
    if (request.request_line() == "POST /upload/offer HTTP/1.1")
      return test::CannedServer::answer(404, R"({"ok": false, "error": "Nicht gefunden."})");
    return test::CannedServer::answer(200, R"({"ok": true, "name": "alt.txt"})");
  });
  pair_with(server.port());
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "alt.txt");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line(), "POST /upload/offer HTTP/1.1");
  EXPECT_EQ(requests[1].head, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nX-ZD-Device-ID: " +
                                  PEER.device_id + "\r\nX-ZD-Token: " + PEER.token +
                                  "\r\nX-ZD-Port: 8765\r\nX-ZD-File-Name: alt.txt\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1].body, "inhalt");
}

// A file too small to be worth resuming still asks the offer and goes verified (its hash after the bytes), but
// whole and without X-ZD-Resume, so that the receiver keeps no part of it; a larger one goes on from what the
// receiver has.
TEST_F(SendFile, OnlyFilesWorthResumingGoOnFromAKeptPart) {
  // size is the length of the file and have what the canned receiver claims to hold already.
  // resumable says whether the sender may act on that claim.
  struct Case {
    const char* label;
    std::int64_t size, have;
    bool resumable;
  };
  const Case cases[] = {
      {"small, nothing kept", 10 * 1024, 0, false},
      {"small, the receiver claims bytes", 10 * 1024, 4096, false},
      {"just below the limit", MIN_RESUMABLE_BYTES - 1, 0, false},
      {"at the limit", MIN_RESUMABLE_BYTES, 0, true},
      {"larger, goes on", MIN_RESUMABLE_BYTES + 5, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = random_bytes(static_cast<std::size_t>(c.size));
    const fs::path file = files.path() / "teil.bin";
    test::write_file(file, content);
    test::CannedServer server([&](const test::CannedRequest& request) {
      if (request.request_line() == "POST /upload/offer HTTP/1.1")
        return test::CannedServer::answer(200, R"({"ok": true, "have": )" + std::to_string(c.have) + "}");
      return test::CannedServer::answer(200, R"({"ok": true, "name": "teil.bin"})");
    });
    pair_with(server.port());
    EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "teil.bin");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line(), "POST /upload/offer HTTP/1.1");
    const std::string& head = requests[1].head;
    EXPECT_THAT(head, HasSubstr("\r\nX-ZD-SHA256: appended\r\n"));
    // For a small file the claim is ignored: with 4096 claimed, all 10240 bytes go out. The last
    // case skips the first 1048576 bytes. have must not exceed size, or the substr below would
    // throw.
    const std::int64_t from = c.resumable ? c.have : 0;
    EXPECT_EQ(head.find("X-ZD-Resume:") != std::string::npos, c.resumable) << head;
    if (c.resumable) {
      EXPECT_THAT(head, HasSubstr("; offset=" + std::to_string(from) + "; size=" + std::to_string(c.size)));
    }
    Sha256 hash;
    // The hash covers the whole file, also when only the rest is sent, because the receiver has to
    // check the joined result.
    hash.update(content.data(), content.size());
    const Sha256Digest digest = hash.finish();
    // The body is the file from the offset on, followed by the 32 raw bytes of the digest.
    const std::string expected = content.substr(static_cast<std::size_t>(from)) +
                                 std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of binary
    // data.
    EXPECT_TRUE(requests[1].body == expected) << "body of " << requests[1].body.size() << " bytes";
  }
}

// A desktop that confirms a verified upload is not asked again before the next small files to the same address
// for a while: they go verified, one request each, naming the instance that confirmed. Larger files, another
// address, a receiver that does not confirm, one that names no instance, and the time passing bring the question
// back; an unasked upload whose answer does not confirm fails.
TEST_F(SendFile, SmallFilesAfterAConfirmedOneGoVerifiedWithoutAskingFirst) {
  const fs::path small = files.path() / "klein.bin";
  const fs::path large = files.path() / "gross.bin";
  test::write_file(small, random_bytes(10 * 1024));
  test::write_file(large, random_bytes(static_cast<std::size_t>(MIN_RESUMABLE_BYTES)));
  const std::string INSTANCE = "0123456789abcdef0123456789abcdef";
  const std::string OTHER = "fedcba9876543210fedcba9876543210";
  bool confirms = true;
  bool drop_unasked = false;        // an unasked upload's connection ends without an answer
  std::string instance = INSTANCE;  // what the confirmation names; "" for none
  std::string own = INSTANCE;       // an unasked upload meant for another instance is refused, as ours does
  const auto meant_for = [](const test::CannedRequest& request) -> std::optional<std::string> {
    const std::string name = "\r\nX-ZD-Receiver: ";
    const auto at = request.head.find(name);
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + name.size();
    return request.head.substr(begin, request.head.find("\r\n", begin) - begin);
  };
  test::CannedServer server([&](const test::CannedRequest& request) {
    if (request.request_line() == "POST /upload/offer HTTP/1.1")
      return test::CannedServer::answer(200, R"({"ok": true, "have": 0})");
    if (const auto id = meant_for(request); id && drop_unasked) return std::string();
    if (const auto id = meant_for(request); id && *id != own)
      return test::CannedServer::answer(412, R"({"ok": false, "error": "Bitte zuerst anfragen."})");
    json answer = {{"ok", true}, {"name", "x"}};
    if (confirms) answer["verified"] = true;
    if (confirms && !instance.empty()) answer["instance"] = instance;
    return test::CannedServer::answer(200, answer.dump());
  });
  pair_with(server.port());
  // What each send asked before its upload: "offer upload" or "upload" (an unasked one says whom it is for).
  std::size_t seen = 0;
  const auto send = [&](const fs::path& file) {
    std::string failure;
    try {
      sender->client().send_file(target, path_to_utf8(file), {});
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    const auto requests = server.requests();
    std::string asked;
    for (; seen < requests.size(); ++seen) {
      const bool offer = requests[seen].request_line() == "POST /upload/offer HTTP/1.1";
      const auto id = meant_for(requests[seen]);
      if (!offer) {
        EXPECT_THAT(requests[seen].head, HasSubstr("\r\nX-ZD-SHA256: appended\r\n"));
      }
      asked += asked.empty() ? "" : " ";
      asked += offer ? "offer" : !id ? "upload" : *id == INSTANCE ? "upload(A)" : *id == OTHER ? "upload(B)" : *id;
    }
    return failure.empty() ? asked : asked + ": " + failure;
  };
  EXPECT_EQ(send(small), "offer upload");
  EXPECT_EQ(send(small), "upload(A)");
  EXPECT_EQ(send(large), "offer upload");  // it may go on from a kept part
  EXPECT_EQ(send(small), "upload(A)");
  clock->advance(CHECKED_RECEIVER_KEEP - 1);
  EXPECT_EQ(send(small), "upload(A)");
  clock->advance(CHECKED_RECEIVER_KEEP);
  EXPECT_EQ(send(small), "offer upload");
  // Another instance answers there now: it refuses the upload meant for the first one, is asked, takes the file,
  // and from then on the unasked uploads are meant for it.
  EXPECT_EQ(send(small), "upload(A)");
  own = instance = OTHER;
  EXPECT_EQ(send(small), "upload(A) offer upload");
  EXPECT_EQ(send(small), "upload(B)");
  own = instance = INSTANCE;
  EXPECT_EQ(send(small), "upload(B) offer upload");
  // An unasked upload whose connection ends without an answer (a refusal lost to a reset, say): this file asks,
  // then goes as to any desktop.
  drop_unasked = true;
  EXPECT_EQ(send(small), "upload(A) offer upload");
  drop_unasked = false;
  EXPECT_EQ(send(small), "upload(A)");
  // The receiver stops confirming: the unasked upload fails, and the next one asks again.
  confirms = false;
  EXPECT_EQ(send(small), "upload(A): " + unchecked_upload_message("klein.bin"));
  EXPECT_EQ(send(small), "offer upload");
  EXPECT_EQ(send(small), "offer upload");
  // It confirms, but names no instance (or one not of our form): nothing tells whom an unasked upload would reach.
  confirms = true;
  for (const std::string unnamed : {"", "not-an-instance-id"}) {
    instance = unnamed;
    EXPECT_EQ(send(small), "offer upload");
    EXPECT_EQ(send(small), "offer upload");
  }
  // Confirmed again, then the device is stored at another port: asked there first.
  instance = INSTANCE;
  EXPECT_EQ(send(small), "offer upload");
  test::CannedServer moved([&](const test::CannedRequest& request) {
    if (request.request_line() == "POST /upload/offer HTTP/1.1")
      return test::CannedServer::answer(200, R"({"ok": true, "have": 0})");
    return test::CannedServer::answer(
        200, R"({"ok": true, "name": "x", "verified": true, "instance": ")" + INSTANCE + R"("})");
  });
  sender_store->remove_peer(target.device_id);
  pair_with(moved.port());
  sender->client().send_file(target, path_to_utf8(small), {});
  const auto there = moved.requests();
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(there[0].request_line(), "POST /upload/offer HTTP/1.1");
}

// Another program answers at the confirmed address now (here: the receiver was started anew): it refuses the
// unasked upload unread, the sender asks it and sends the file as to any desktop, and the next file goes unasked
// to the new instance. Nothing of the refused upload stays.
TEST_F(SendFile, AnUnaskedUploadReachesOnlyTheInstanceThatConfirmed) {
  const fs::path file = files.path() / "klein.bin";
  const std::string content = random_bytes(200 * 1024);
  test::write_file(file, content);
  pair_with(port);
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "klein.bin");
  const std::string first_instance = node->runtime->instance_id();

  // The same address and port, the same store, a new Runtime: another instance.
  node->runtime->stop();
  RuntimeOptions options = test::LiveRuntime::test_options();
  options.http_port = port;
  auto again = Runtime::create(node->store, node->events, node->clock, options);
  ASSERT_NE(again->instance_id(), first_instance);
  again->start();
  ASSERT_TRUE(test::eventually([&] { return again->http_port() == port; })) << "port not taken again";
  // Over the wire: refused before any byte of the body is taken, and nothing is announced or stored.
  {
    test::RawConnection connection("127.0.0.1", port);
    connection.write(auth_head("fremd.bin", "X-ZD-SHA256: appended\r\nX-ZD-Receiver: " + first_instance +
                                                "\r\nContent-Length: 37\r\n") +
                     std::string(37, 'x'));
    const test::RawAnswer answer = test::parse_answer(connection.read_until_closed());
    EXPECT_EQ(answer.status, 412);
    EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", "Bitte zuerst anfragen."}}));
    EXPECT_FALSE(fs::exists(folder() / "fremd.bin"));
    EXPECT_TRUE(node->log.of<ev::IncomingStart>().size() == 1u) << "the refused upload was announced";
  }
  std::vector<std::int64_t> calls;
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file),
                                       [&](std::int64_t sent, std::int64_t) { calls.push_back(sent); }),
            "klein_1.bin");
  EXPECT_EQ(test::read_file(folder() / "klein_1.bin"), content);
  EXPECT_EQ(folder_names(folder()), (std::vector<std::string>{"klein.bin", "klein_1.bin"}));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), static_cast<std::int64_t>(content.size()));
  // Now that one confirmed: the next file goes unasked and arrives checked.
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "klein_2.bin");
  EXPECT_EQ(test::read_file(folder() / "klein_2.bin"), content);
  const auto received = node->store->snapshot().received_files;
  ASSERT_EQ(received.size(), 3u);
  for (const auto& item : received) EXPECT_TRUE(item.verified);
  again->stop();
}

// The real receiver takes a small verified upload without a kept part: it arrives checked, and a cut one leaves
// nothing behind.
TEST_F(SendFile, ASmallVerifiedUploadKeepsNoPart) {
  struct Quit {};
  const std::string content = random_bytes(64 * 1024);
  const fs::path file = files.path() / "klein.bin";
  test::write_file(file, content);
  pair_with(port);
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "klein.bin");
  EXPECT_EQ(test::read_file(folder() / "klein.bin"), content);
  ASSERT_EQ(node->store->snapshot().received_files.size(), 1u);
  EXPECT_TRUE(node->store->snapshot().received_files[0].verified);
  const std::string larger = random_bytes(3 << 20);
  test::write_file(file, larger);
  EXPECT_THROW(sender->client().send_file(target, path_to_utf8(file),
                                          [&](std::int64_t sent, std::int64_t) {
                                            if (sent >= 1 << 20) throw Quit{};
                                          }),
               Quit);
  EXPECT_TRUE(test::eventually([&] { return folder_names(folder()) == std::vector<std::string>{"klein.bin"}; }));
  EXPECT_EQ(node->store->snapshot().received_files.size(), 1u);
}

// Between two of our desktops the file goes verified: the received entry says so, and a body whose hash
// does not match leaves no file and no entry.
TEST_F(SendFile, VerifiedUploadIsMarkedAndAWrongHashIsRefused) {
  const std::string content = random_bytes(3 << 20);
  const fs::path file = files.path() / path_from_utf8("geprüft.bin");
  test::write_file(file, content);
  pair_with(port);
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "geprüft.bin");
  EXPECT_EQ(test::read_file(folder() / path_from_utf8("geprüft.bin")), content);
  ASSERT_EQ(node->store->snapshot().received_files.size(), 1u);
  EXPECT_TRUE(node->store->snapshot().received_files[0].verified);

  struct Case {
    std::string label, extra_headers, body;
    int status;
    std::string error;
  };
  Sha256 hash;
  hash.update("hallo", 5);
  const Sha256Digest good = hash.finish();
  Sha256Digest bad = good;
  bad[31] ^= 1;
  const auto raw = [](const Sha256Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); };
  const std::vector<Case> cases = {
      {"flipped bit", "X-ZD-SHA256: appended\r\n", "hallo" + raw(bad), 400,
       "Prüfsumme stimmt nicht: kaputt.txt kam beschädigt an und wurde verworfen."},
      {"unknown method", "X-ZD-SHA256: md5\r\n", "hallo" + raw(good), 400, "Unbekanntes Prüfverfahren."},
      {"shorter than a hash", "X-ZD-SHA256: appended\r\n", "hallo", 400, "Ungültige Angaben zur Prüfsumme."},
      {"resume without hash", "X-ZD-Resume: id=0123456789abcdef0123456789abcdef; offset=0; size=5; modified=1\r\n",
       "hallo", 400, "Ungültige Angaben zur Fortsetzung."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::RawConnection connection("127.0.0.1", port);
    connection.write(
        auth_head("kaputt.txt", c.extra_headers + "Content-Length: " + std::to_string(c.body.size()) + "\r\n") +
        c.body);
    const test::RawAnswer answer = test::parse_answer(connection.read_until_closed());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json().value("error", ""), c.error);
    EXPECT_FALSE(fs::exists(folder() / "kaputt.txt"));
  }
  EXPECT_EQ(node->store->snapshot().received_files.size(), 1u);

  // A good hash: the answer tells the sender that it was checked.
  test::RawConnection connection("127.0.0.1", port);
  connection.write(auth_head("gut.txt", "X-ZD-SHA256: appended\r\nContent-Length: 37\r\n") + "hallo" + raw(good));
  const test::RawAnswer answer = test::parse_answer(connection.read_until_closed());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json().value("verified", false), true);
  EXPECT_EQ(test::read_file(folder() / "gut.txt"), "hallo");
}

// The sender quits in the middle (its progress callback ends the send): the receiver keeps the part, the next
// send goes on from it, and a sender that gives up has it removed.
TEST_F(SendFile, ASenderThatQuitGoesOnLaterAndOneThatGivesUpLeavesNothing) {
  struct Quit {};
  const std::string content = random_bytes((6 << 20) + 99);
  const auto size = static_cast<std::int64_t>(content.size());
  const fs::path file = files.path() / "lang.bin";
  test::write_file(file, content);
  pair_with(port);
  const fs::path parts = folder() / ".zephyrdrop-parts";
  const auto quit_after = [&](std::int64_t bytes) {
    EXPECT_THROW(sender->client().send_file(target, path_to_utf8(file),
                                            [&](std::int64_t sent, std::int64_t) {
                                              if (sent >= bytes) throw Quit{};
                                            }),
                 Quit);
    EXPECT_TRUE(test::eventually([&] { return fs::exists(parts) && folder_names(parts).size() == 2; }));
  };
  quit_after(3 << 20);
  std::vector<std::int64_t> calls;
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file),
                                       [&](std::int64_t sent, std::int64_t) { calls.push_back(sent); }),
            "lang.bin");
  EXPECT_EQ(test::read_file(folder() / "lang.bin"), content);
  ASSERT_FALSE(calls.empty());
  EXPECT_GT(calls.front(), 1 << 20) << "the resumed send started at zero";
  EXPECT_EQ(calls.back(), size);
  EXPECT_FALSE(fs::exists(parts));

  quit_after(2 << 20);
  abandon_upload(*sender, target, path_to_utf8(file));
  EXPECT_FALSE(fs::exists(parts));
  // The source changed meanwhile: never onto the old bytes.
  quit_after(2 << 20);
  std::string changed = content;
  changed[10] = static_cast<char>(changed[10] ^ 1);
  test::write_file(file, changed);
  EXPECT_EQ(sender->client().send_file(target, path_to_utf8(file), {}), "lang_1.bin");
  EXPECT_EQ(test::read_file(folder() / "lang_1.bin"), changed);
  EXPECT_FALSE(fs::exists(parts));
}

// Cut uploads of a large file from another desktop, and how they go on.
class ResumingSend : public SendFile {
 protected:
  void SetUp() override {
    SendFile::SetUp();
    pair_with(port);
  }
  fs::path large_file(const std::string& name) {
    const fs::path file = files.path() / path_from_utf8(name);
    test::write_file(file, content);
    return file;
  }
  // The sender quits after `bytes` (its progress callback ends the send).
  void quit_after(const fs::path& file, std::int64_t bytes) {
    struct Quit {};
    EXPECT_THROW(sender->client().send_file(target, path_to_utf8(file),
                                            [&](std::int64_t sent, std::int64_t) {
                                              if (sent >= bytes) throw Quit{};
                                            }),
                 Quit);
  }
  // Sends the whole file: the stored name, and where the sending began (1 MiB for a start at zero).
  std::pair<std::string, std::int64_t> send(const fs::path& file) {
    std::int64_t first = -1;
    const std::string stored =
        sender->client().send_file(target, path_to_utf8(file), [&](std::int64_t sent, std::int64_t) {
          if (first < 0) first = sent;
        });
    return {stored, first};
  }
  bool part_kept() const { return folder_names(parts_folder(folder())).size() == 2; }

  const std::string content = random_bytes((6 << 20) + 99);
};

// A phone may send a file of the parts folder's name: it is stored under another one, and a large upload from a
// desktop still keeps its part and goes on from it.
TEST_F(ResumingSend, AReceivedFileNamedLikeThePartsFolderLeavesItFree) {
  test::RawConnection phone("127.0.0.1", port);
  phone.write(auth_head(".zephyrdrop-parts", "Content-Length: 5\r\n") + "hallo");
  const test::RawAnswer answer = test::parse_answer(phone.read_until_closed());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json().value("name", ""), "_.zephyrdrop-parts");
  EXPECT_EQ(test::read_file(folder() / "_.zephyrdrop-parts"), "hallo");

  const fs::path file = large_file("lang.bin");
  quit_after(file, 3 << 20);
  EXPECT_TRUE(test::eventually([&] { return part_kept(); }));
  const auto [stored, from] = send(file);
  EXPECT_EQ(stored, "lang.bin");
  EXPECT_GT(from, 1 << 20) << "started at zero";
  EXPECT_EQ(test::read_file(folder() / "lang.bin"), content);
}

// A link in the place of the parts folder (an unpacked archive may bring one) is never followed: a cut upload
// keeps nothing, the next one starts over and arrives whole, and neither they nor the sweep at the next start
// touch the link or what it points to.
TEST_F(ResumingSend, ALinkInThePlaceOfThePartsFolderIsNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and the C++ runtime here cannot make them";
#endif
  const fs::path elsewhere = home / "anderswo";
  fs::create_directories(elsewhere);
  fs::create_directories(folder());
  // What a sweep would take in a folder of parts: bytes without a note, a half-written note.
  test::write_file(elsewhere / (std::string(32, 'a') + ".part"), "fremd");
  test::write_file(elsewhere / (std::string(32, 'b') + ".json.tmp"), "{");
  const std::vector<std::string> there = folder_names(elsewhere);
  const fs::path link = parts_folder(folder());
  fs::create_directory_symlink(elsewhere, link);

  const fs::path file = large_file("lang.bin");
  quit_after(file, 3 << 20);
  // The cut upload's file goes with its connection.
  EXPECT_TRUE(test::eventually(
      [&] { return folder_names(folder()) == std::vector<std::string>{std::string(KEPT_PARTS_FOLDER)}; }));
  const auto [stored, from] = send(file);
  EXPECT_EQ(stored, "lang.bin");
  EXPECT_EQ(from, 1 << 20) << "went on from a part";
  EXPECT_EQ(test::read_file(folder() / "lang.bin"), content);
  {
    test::LiveRuntime next;  // the same home: its start sweeps this receive folder
    next.clock->advance(2 * PART_LIFETIME);
    next.start();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), elsewhere);
  EXPECT_EQ(folder_names(elsewhere), there);
  EXPECT_EQ(test::read_file(elsewhere / (std::string(32, 'a') + ".part")), "fremd");
}

// A name that cleans up to nothing is stored under the time of its arrival, which differs between two attempts;
// the cut upload goes on from its part all the same.
TEST_F(ResumingSend, ANameThatCleansUpToNothingGoesOnFromItsPart) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows gives no file a name of dots alone";
#endif
  const fs::path file = large_file("...");
  quit_after(file, 3 << 20);
  EXPECT_TRUE(test::eventually([&] { return part_kept(); }));
  node->clock->advance(90);
  const auto [stored, from] = send(file);
  EXPECT_EQ(stored, "Datei-" + std::to_string(static_cast<std::int64_t>(node->clock->wall())));
  EXPECT_GT(from, 1 << 20) << "started at zero";
  EXPECT_EQ(test::read_file(folder() / stored), content);
  EXPECT_FALSE(fs::exists(parts_folder(folder())));
}

// Kept parts go a day later while the service runs: the probe loop sweeps them once an hour, also while receiving
// is paused, and passes over a part that an upload holds.
TEST_F(UploadTest, KeptPartsGoADayLaterWhileTheServiceRuns) {
  const double start = clock->wall();
  fs::create_directories(folder());
  const auto write_some = [](ResumablePart& part) {
    part.file().write("0123456789", 10);
    part.written(10);
  };
  {
    auto cut = ResumablePart::open(folder(), {PEER.device_id, std::string(32, 'a'), "alt.bin", 100, 1}, 0, start);
    ASSERT_TRUE(cut);
    write_some(*cut);
  }
  auto running = ResumablePart::open(folder(), {PEER.device_id, std::string(32, 'b'), "neu.bin", 100, 1}, 0, start);
  ASSERT_TRUE(running);
  write_some(*running);
  ASSERT_EQ(folder_names(parts_folder(folder())).size(), 3u);  // the cut one's bytes and note, the running bytes

  RuntimeTestAccess::enabled_flag(*rt).clear();
  clock->advance(PART_LIFETIME + 1);
  auto loop = std::async(std::launch::async, [r = rt] { RuntimeTestAccess::peer_probe_loop(*r); });
  struct StopOnExit {
    Runtime& r;
    ~StopOnExit() { RuntimeTestAccess::stop_flag(r).set(); }
  } stop_on_exit{*rt};
  EXPECT_TRUE(test::eventually([&] { return folder_names(parts_folder(folder())).size() == 1; }));
  EXPECT_TRUE(fs::exists(running->data_path()));
  // Cut now: kept from then on, with the time of its start, and gone at the next sweep.
  running.reset();
  ASSERT_EQ(folder_names(parts_folder(folder())).size(), 2u);
  clock->advance(PART_SWEEP_INTERVAL);
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(parts_folder(folder())); }, 2 * PEER_PROBE_INTERVAL + 5));
}

}  // namespace
}  // namespace zd

// The upload body, chunked or with a declared length, against a reference decoder written from the
// description of the coding: a 200 stores exactly the decoded bytes and one history entry; any other answer
// leaves no file and no entry.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service/handler.h"
#include "support/fake_exchange.h"

namespace {

// One line up to and including its LF, of at most `limit` bytes; empty only at the end of the input.
std::string_view take_line(std::string_view& in, std::size_t limit) {
  std::size_t n = std::min(in.size(), limit);
  if (const auto lf = in.substr(0, n).find('\n'); lf != std::string_view::npos) n = lf + 1;
  const std::string_view line = in.substr(0, n);
  in.remove_prefix(n);
  return line;
}

std::optional<std::string> decode_chunked(std::string_view in) {
  std::string out;
  for (;;) {
    std::string_view line = take_line(in, 256);
    if (line.empty()) return std::nullopt;
    if (line.size() == 256 && line.back() != '\n') return std::nullopt;
    line = line.substr(0, line.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : line) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return std::nullopt;
      if (size > (std::uint64_t{1} << 40)) continue;  // far beyond any input here; stays "too large"
      size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (size == 0) {
      for (;;) {
        const std::string_view trailer = take_line(in, 4096);
        if (trailer.empty() || trailer == "\r\n" || trailer == "\n") return out;
      }
    }
    if (out.size() + size > static_cast<std::uint64_t>(zd::MAX_FILE_BYTES) || size > in.size()) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size);
    if (in.substr(0, 2) != "\r\n") return std::nullopt;
    in.remove_prefix(2);
  }
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& svc = zd::fuzz::service();
  if (size < 2) return 0;
  // Byte 0: the coding and the piece size the connection hands out; byte 1: the declared length's offset
  // (chunked: whether the body may move into the file directly).
  const std::uint8_t control = data[0];
  const int offset = static_cast<int>(data[1]) - 128;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool chunked = control & 1;

  zd::test::FakeExchange exchange("POST", "/upload", body, "10.77.0.2");
  exchange.piece = 1 + (control >> 1) * 53;
  exchange.set("X-ZD-Device-ID", zd::fuzz::PEER_ID).set("X-ZD-Token", zd::fuzz::PEER_TOKEN);
  exchange.set("X-ZD-File-Name", "daten.bin");
  std::optional<std::string> expected;
  if (chunked) {
    exchange.set("Transfer-Encoding", (control & 2) ? " Chunked" : "chunked");
#ifndef _WIN32
    // The declared length's offset means nothing here: its sign picks whether chunk data may go into the file
    // without read_some.
    exchange.into_file = offset >= 0;
#endif
    expected = decode_chunked(body);
  } else {
    const long long declared = std::max(0LL, static_cast<long long>(body.size()) + std::min(offset, 0));
    exchange.set("Content-Length", std::to_string(offset > 100 ? declared + offset : declared));
    if (offset <= 100) expected = body.substr(0, static_cast<std::size_t>(declared));
  }

  try {
    zd::Handler(svc.runtime, exchange).handle();
  } catch (const std::exception&) {
    // Ends the connection; the checks below still hold.
  }
  std::size_t entries = 0;
  std::string stored_path;
  {
    entries = svc.store->snapshot().received_files.size();
    if (entries == 1) stored_path = svc.store->snapshot().received_files.front().path;
  }
  const std::size_t files = svc.files_in_folder();
  if (exchange.answered() && exchange.status() == 200) {
    if (!expected) zd::fuzz::fail("200 for a body the reference refuses");
    if (entries != 1 || files != 1) zd::fuzz::fail("a 200 without exactly one file and one entry");
    if (read_whole(zd::path_from_utf8(stored_path)) != *expected) zd::fuzz::fail("stored bytes differ from the body");
  } else {
    if (expected) zd::fuzz::fail("refused a body the reference decodes");
    if (entries != 0 || files != 0) zd::fuzz::fail("a failed upload left a file or an entry");
  }
  svc.reset();
  return 0;
}

#include "common/sha256.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

namespace zd {
namespace {

std::string hex_of(std::string_view data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return Sha256::hex(hash.finish());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// A received file is hashed behind its writer: what the hasher reports is the file as far as it was said to be
// there, in order, however the writes came. A small file is hashed by finish() itself, a larger one by the
// hasher's thread, which starts once a MiB is there.
TEST(FileHasher, FollowsAGrowingFileAndReportsAShortOne) {
  struct Case {
    const char* label;
    std::size_t size, step;
  };
  const Case cases[] = {
      {"larger, on its own thread", 3 * 1048576 + 12345, 700001},
      {"small, hashed by finish", 10 * 1024 + 7, 3001},
      {"just below a MiB", 1048575, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const auto path = dir.path() / "wächst.bin";
    std::mt19937 generator(13);
    std::string data(c.size, '\0');
    for (auto& ch : data) ch = static_cast<char>(generator());
    const std::string whole = hex_of(data);
    {
      std::ofstream out(path, std::ios::binary);
      out.write(data.data(), 1000);
      out.flush();
      FileHasher hash(path, 1000);
      for (std::size_t at = 1000; at < data.size(); at += c.step) {
        const std::size_t n = std::min<std::size_t>(c.step, data.size() - at);
        out.write(data.data() + at, static_cast<std::streamsize>(n));
        out.flush();
        hash.advance(static_cast<std::int64_t>(at + n));
      }
      const auto digest = hash.finish(static_cast<std::int64_t>(data.size()));
      ASSERT_TRUE(digest);
      EXPECT_EQ(Sha256::hex(*digest), whole);
    }
    // Said to be longer than it is: no digest rather than one of fewer bytes.
    FileHasher short_one(path, 0);
    EXPECT_FALSE(short_one.finish(static_cast<std::int64_t>(data.size()) + 1));
    FileHasher missing(dir.path() / "fehlt", 0);
    EXPECT_FALSE(missing.finish(1));
  }
}

}  // namespace
}  // namespace zd

#include "common/sha256.h"

#include <gtest/gtest.h>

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

// A kept part goes on from its midstate, possibly in another run: the digest must be the one of a single pass,
// wherever the first attempt was cut.
TEST(Sha256, MidstateGoesOnAsOnePass) {
  std::mt19937 generator(13);
  std::string data(300000, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  const std::string whole = hex_of(data);
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 4096u, 100001u, 299999u}) {
    SCOPED_TRACE(cut);
    Sha256 first;
    first.update(data.data(), cut);
    const Sha256::Midstate state = first.midstate();
    EXPECT_EQ(state.length, cut - cut % 64);
    Sha256 second;
    ASSERT_TRUE(second.restore(state));
    second.update(data.data() + state.length, data.size() - state.length);
    EXPECT_EQ(Sha256::hex(second.finish()), whole);
  }
  Sha256 odd;
  EXPECT_FALSE(odd.restore({{}, 65}));
}

}  // namespace
}  // namespace zd

/*
 * Runs both sides of the password-based key exchange against fixed vectors, a live Python peer,
 * each other and malformed messages, and checks the HKDF-SHA256 beneath it. A side is built from
 * the code and the two ids, start gives its message, and finish takes the other side's message and
 * gives the key. Confirmations and the session key are used after finish, so the tests keep to the
 * order start, finish, confirm. The fixed vectors replace the random start by start_with_scalar,
 * which makes messages and keys repeatable.
 */
#include "service/spake2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hex.h"
#include "support/test_support.h"

namespace zd::pake {
namespace {

std::string hex(std::span<const unsigned char> bytes) { return hex_text(bytes.data(), bytes.size()); }

// Takes two digits per byte, so "0b0c" becomes 0x0b, 0x0c. An odd last digit is dropped without
// notice, and stoi throws when a pair does not begin with a number.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Hkdf, MatchesTheRfcVectors) {
  const std::string ikm = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
  // RFC 5869, test cases 1 and 3 (the latter with empty salt and info).
  EXPECT_EQ(hex(hkdf_sha256(unhex("000102030405060708090a0b0c"), unhex(ikm),
                            std::string("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The 42 bytes asked for exceed one SHA-256 output of 32, so the expansion has to produce a
  // second block and cut it to 10 bytes.
  EXPECT_EQ(hex(hkdf_sha256({}, unhex(ikm), "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Exchanges computed by python3-spake2 0.8 (its default ed25519 parameters) from fixed entropy.
struct Vector {
  const char* code;
  // Both sides receive the two ids in this same order, whichever side they play; swapping them for
  // one side would give differing keys.
  const char* id_a;
  const char* id_b;
  const char* scalar_a;
  const char* scalar_b;
  // 66 digits for 33 bytes: a side letter, 0x41 for "A" or 0x42 for "B", and then the 32-byte
  // element.
  const char* message_a;
  const char* message_b;
  const char* key;
};
// The second row covers empty ids and a code with leading zeros, which has to be used as text:
// read as a number, "000917" would become 917 and give another key.
const Vector VECTORS[] = {
    {"123456", "alice", "bob", "9ee347fe6465c8674f6114ebf4302f82b10cbb23307fcb0df3b47a3b6815e80a",
     "4ff3999faf677e77c82531330b687fef6219764760fe961be669f576d02ad005",
     "41680d44397df7172f6490bcb6e04ee00da68c158f692ec3953c98dff59c428b0c",
     "4264a783a4a489ab551bf7349fc8ee1b417d4b4e9c8d7ae8b00ef7634055b4b93c",
     "f4b33ea8f3e5ee262a9b659380fe03c8ee2fe684a5538b9aa76b25ba65b19b94"},
    {"000917", "", "", "73e67adf40e50c8cb86d56f1b32cdbf6466477a29f106e9a04093eefbbc9700b",
     "d527055874ebe9d259add6d50ba5e2942debffcebaeded458b4f88b6c6652f02",
     "419444bca72f76c994b401e35b4983ece93743808626851a6520b1aea354882e9b",
     "42b36f7068be3eb45243d36b86973f187528e6df0fd7a99150078022008660e1a6",
     "dc6e77367916c32921524b54189a71e326a0333083a8e2850bb3121fa8ecad54"},
};

TEST(Spake2, ReproducesTheIndependentImplementationsExchanges) {
  for (const Vector& v : VECTORS) {
    SCOPED_TRACE(v.code);
    Spake2 a(Side::a, v.code, v.id_a, v.id_b);
    Spake2 b(Side::b, v.code, v.id_a, v.id_b);
    EXPECT_EQ(hex(a.start_with_scalar(unhex(v.scalar_a))), v.message_a);
    EXPECT_EQ(hex(b.start_with_scalar(unhex(v.scalar_b))), v.message_b);
    // Each side finishes with the other's recorded message, so a mistake in one side's start
    // cannot hide behind a matching mistake in the other.
    EXPECT_EQ(hex(a.finish(unhex(v.message_b))), v.key);
    EXPECT_EQ(hex(b.finish(unhex(v.message_a))), v.key);
  }
}

#ifndef _WIN32  // Debian's python3-spake2 runs beside the native build only
// python3-spake2 as the other side, with entropy of our choosing; returns its lines (scalar, message[, key]).
std::vector<std::string> python_side(const std::string& side, const std::string& entropy,
                                     const std::string& inbound = "") {
  // Without an inbound message the command ends in a blank, which the shell drops, so the script
  // gets one argument fewer.
  const std::string command = "/usr/bin/python3 " + (test::source_dir() / "tests/service/spake2_peer.py").string() +
                              " " + side + " 482913 laptop-id desk-id " + entropy + " " + inbound;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::vector<std::string> lines;
  // Large enough for the longest line expected, a message of 66 digits; fgets would split a longer
  // one into two entries and upset the line counts checked by the caller.
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
  // The output has been read to its end here, so the exit status is what tells a failed script
  // from one that printed little.
  if (pclose(pipe) != 0) throw std::runtime_error("python3-spake2 failed (package python3-spake2)");
  // For a line of nothing but newlines the search gives npos, and npos + 1 wraps to 0, so the
  // whole text is erased.
  for (auto& text : lines) text.erase(text.find_last_not_of('\n') + 1);
  return lines;
}

TEST(Spake2, AgreesWithPythonSpake2LiveOnEitherSide) {
  for (const Side ours : {Side::a, Side::b}) {
    const std::string theirs = ours == Side::a ? "B" : "A";
    Spake2 local(ours, "482913", "laptop-id", "desk-id");
    const Bytes own_message = local.start();
    // The same 64 bytes go to both runs of the script, which makes its message repeatable; the two
    // sides use different patterns.
    const std::string entropy = hex(Bytes(64, static_cast<unsigned char>(ours == Side::a ? 0x5a : 0xa5)));
    // The script keeps no state between runs: the first run yields its message, the second repeats
    // it and also takes ours to compute the key.
    const auto first = python_side(theirs, entropy);
    ASSERT_EQ(first.size(), 2u);
    const auto second = python_side(theirs, entropy, hex(own_message));
    ASSERT_EQ(second.size(), 3u);
    // If the two runs gave different messages, the key printed by the second would not belong to
    // the message that we finish with below.
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(hex(local.finish(unhex(first[1]))), second[2]);
  }
}

#endif

TEST(Spake2, ConfirmsBothWaysWithTheRightCodeOnly) {
  struct Case {
    const char* code_b;
    bool confirmed;
  };
  for (const Case c : {Case{"482913", true}, Case{"482914", false}, Case{"", false}}) {
    SCOPED_TRACE(c.code_b);
    Spake2 a(Side::a, "482913", "x", "y");
    Spake2 b(Side::b, c.code_b, "x", "y");
    const Bytes message_a = a.start();
    const Bytes message_b = b.start();
    // A differing code does not make finish throw: with "482913" against "482914" both sides get a
    // key, but not the same one. The mismatch shows when the confirmations are checked.
    const Key key_a = a.finish(message_b);
    const Key key_b = b.finish(message_a);
    EXPECT_EQ(key_a == key_b, c.confirmed);
    EXPECT_EQ(b.check_confirmation(a.own_confirmation()), c.confirmed);
    EXPECT_EQ(a.check_confirmation(b.own_confirmation()), c.confirmed);
    EXPECT_EQ(a.session_key() == b.session_key(), c.confirmed);
    // A side's own confirmation never passes for the other's (no reflection of the confirmation).
    EXPECT_FALSE(a.check_confirmation(a.own_confirmation()));
    // The session key is a value of its own, not the key that finish returned.
    EXPECT_NE(a.session_key(), key_a);
  }
}

TEST(Spake2, RefusesMalformedMessages) {
  Spake2 probe(Side::a, "1", "", "");
  const Bytes own = probe.start();
  const Bytes& wrong_side = own;  // "A" to side A
  // Carries the right side letter and the right length, so the refusal has to come from checking
  // the element itself. The same holds for the next two messages.
  Bytes identity(MESSAGE_SIZE, 0);
  identity[0] = 'B';
  identity[1] = 1;  // the neutral element
  Bytes small_order(MESSAGE_SIZE, 0);
  small_order[0] = 'B';  // y = 0: a point of order 4
  Bytes not_a_point(MESSAGE_SIZE, 0xff);
  not_a_point[0] = 'B';
  const std::vector<Bytes> bad = {wrong_side, Bytes(own.begin(), own.end() - 1), identity, small_order, not_a_point,
                                  Bytes{}};
  for (const Bytes& message : bad) {
    // A new side for each message, so that one refusal cannot influence the next.
    Spake2 a(Side::a, "1", "", "");
    a.start();
    EXPECT_THROW(a.finish(message), std::runtime_error) << hex(message);
    // After a refused message, a confirmation of the right length must not pass either.
    EXPECT_FALSE(a.check_confirmation(Bytes(CONFIRM_SIZE, 0)));
  }
  // Our own element sent back to us as the other side's.
  Spake2 fixed(Side::a, "1", "", "");
  Bytes mine = fixed.start_with_scalar(unhex(VECTORS[0].scalar_a));
  // With the letter changed to "B" the side check no longer catches the message; the side must
  // recognize its own element.
  mine[0] = 'B';
  EXPECT_THROW(fixed.finish(mine), std::runtime_error);
}

}  // namespace
}  // namespace zd::pake

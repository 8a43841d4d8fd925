/*
 * Checks the UTF-8 helpers byte by byte: validity, replacement of broken parts, single decoding
 * steps, encoding, and the cleaning of a line for display. Decoder and replacement must agree on
 * how many bytes one error spans, so the same broken sequences occur in both tables. Encoding is
 * tested by a round trip through the decoder. Inputs are written as byte escapes where the exact
 * bytes matter, with the s suffix where a zero byte belongs to the text.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zd {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each input with whether it is well-formed and its text with every maximal invalid subpart replaced.
TEST(Utf8, ValidityAndReplacement) {
  // Bytes that begin a possible sequence but break off count as one error, so E2 82 gives one
  // replacement. A byte that cannot follow its lead ends the error before it: A0 is not allowed
  // after ED, so ED A0 80 gives three. In the mixed row F1 80 80, E1 80 and C2 make one
  // replacement apiece before the b.
  const struct {
    const char* label;
    std::string bytes;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"empty", "", true, ""},
      {"ASCII with NUL", "a\0b"s, true, "a\0b"s},
      {"two bytes", "\xC3\xA4", true, "\xC3\xA4"},
      {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"lowest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", true, "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},
      {"highest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true,
       "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"next to the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80"},
      {"U+FFFD itself", R, true, R},
      {"lone continuation", "\x80", false, R},
      {"two continuations", "a\x80\xBFz", false, "a" + R + R + "z"},
      {"overlong two bytes C0", "\xC0\xAF", false, R + R},
      {"overlong two bytes C1", "\xC1\xBF", false, R + R},
      {"overlong three bytes", "\xE0\x9F\xBF", false, R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
      {"high surrogate", "\xED\xA0\x80", false, R + R + R},
      {"low surrogate", "\xED\xBF\xBF", false, R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"lead F5", "\xF5\x80\x80\x80", false, R + R + R + R},
      {"leads F8 to FF", "\xF8\xFC\xFE\xFF", false, R + R + R + R},
      {"truncated two bytes at the end", "x\xC3", false, "x" + R},
      {"truncated three bytes at the end", "\xE2\x82", false, R},
      {"truncated four bytes at the end", "\xF0\x9F\x98", false, R},
      {"truncated three bytes before ASCII", "\xE2\x82x", false, R + "x"},
      {"truncated four bytes before a lead", "\xF0\x9F\xC3\xA4", false, R + "\xC3\xA4"},
      {"Latin-1 text", "Gr\xFC\xDF", false, "Gr" + R + R},
      // The example of maximal subparts from the Unicode standard.
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
    EXPECT_EQ(utf8_with_replacement(c.bytes), c.replaced) << c.label;
    // The replaced text must itself be well-formed, whatever went in.
    EXPECT_TRUE(is_valid_utf8(utf8_with_replacement(c.bytes))) << c.label;
  }
}

// One step of the decoder: the code point or nothing, and how far it moves.
TEST(Utf8, NextCodePointStepsOverSequencesAndMaximalSubparts) {
  // On an error the step still moves by at least one byte, so a loop over a broken text comes to
  // its end. F0 9F 98 followed by x moves 3 and leaves the x for the next step.
  const struct {
    std::string bytes;
    std::optional<char32_t> cp;
    std::size_t advance;
  } cases[] = {
      {"A", U'A', 1},
      {"\0"s, U'\0', 1},
      {"\xC3\xA4z", U'\u00E4', 2},
      {"\xE2\x82\xACz", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80z", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\x80\x80", std::nullopt, 1},
      {"\xC0\xAF", std::nullopt, 1},
      {"\xE0\x9F\xBF", std::nullopt, 1},
      {"\xED\xA0\x80", std::nullopt, 1},
      {"\xF4\x90\x80\x80", std::nullopt, 1},
      {"\xFF", std::nullopt, 1},
      {"\xE2\x82", std::nullopt, 2},
      {"\xE2\x82x", std::nullopt, 2},
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xF0\x9F\x98x", std::nullopt, 3},
      {"\xF1\x80\x80\xE1", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.bytes, pos), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(pos, c.advance) << testing::PrintToString(c.bytes);
  }
  // From the middle of a text.
  const std::string text = "a\xC3\xA4\xE2\x82";
  // Position 1 is the lead byte of the umlaut; the step ends at 3. The cut-off E2 82 then takes
  // the last two bytes, which brings the position to the size of the text, 5.
  std::size_t pos = 1;
  EXPECT_EQ(next_code_point(text, pos), U'\u00E4');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8, EncodesOneToFourBytesAndDecodesThemBack) {
  // The values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
  // D7FF and E000 are the neighbours of the surrogate range.
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {U'\0', "\0"s},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE4, "\xC3\xA4"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, R},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  std::u32string all;
  std::string all_bytes;
  for (const auto& c : cases) {
    // Starts with text in it, to show that append_utf8 adds to the string and does not overwrite
    // it.
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.bytes, pos), c.cp) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(pos, c.bytes.size());
    all += c.cp;
    all_bytes += c.bytes;
  }
  EXPECT_EQ(encode_utf8(all), all_bytes);
  EXPECT_EQ(encode_utf8(U""), "");
}

}  // namespace
TEST(Utf8, PrintableLineKeepsTextAndReplacesWhatWouldDriveALogOrTerminal) {
  // A control character is replaced by itself and what follows stays: the escape sequence loses
  // its ESC and keeps "[2J" as plain text. U+0085 is two bytes long but yields one replacement. In
  // "a\x7f b" the blank ends the hex escape, which would otherwise swallow the b as a digit.
  const struct {
    const char* label;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain and umlauts", "Gerät Ü 😀", "Gerät Ü 😀"},
      {"line break and return", "a\nb\rc", "a\uFFFDb\uFFFDc"},
      {"escape sequence", "\x1b[2Jx", "\uFFFD[2Jx"},
      {"DEL and C1 control", "a\x7f b\u0085", "a\uFFFD b\uFFFD"},
      {"no UTF-8", "a\xff", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.text), c.shown) << c.label;
}

}  // namespace zd

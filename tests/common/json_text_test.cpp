/*
 * Checks how numbers and texts are read from loosely typed JSON and how JSON is written back. Most
 * tests run tables in which an empty optional means the value is refused. Between them they fix
 * which input is refused, which is clamped and which takes a fallback.
 */
#include "common/json_text.h"

#include <limits>

#include <gtest/gtest.h>

namespace zd {
namespace {

// Blanks around the number and a single sign are accepted, but the rest must be decimal digits to
// the end. Hence "12a", "1 2" and "0x10" give nothing instead of a leading part.
TEST(ParseWholeNumber, TableOfTexts) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"8765", 8765},
      {" \t42\t ", 42},
      {"+7", 7},
      {"-1", -1},
      {"21474836481", 21474836481LL},
      {"99999999999999999999999", kMax},  // saturates instead of wrapping
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << '"' << c.text << '"';
}

// The two readers differ on purpose: an announcement with a port beyond int is dropped, while a paired device's
// port beyond int falls back to the default (the clamped value is out of range for every port check).
TEST(WholeNumbers, ExactRefusesWhatClampedClamps) {
  // This limit is that of int, held in 64 bits so that one past it can be written without
  // overflow. The clamped range is symmetric: int's minimum, -2147483648, becomes -2147483647,
  // while the exact reader returns it unchanged.
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  const struct {
    const char* what;
    json value;
    std::optional<long long> exact;
    std::optional<std::int64_t> clamped;
  } cases[] = {
      {"integer", 8765, 8765, 8765},
      {"negative", -3, -3, -3},
      {"float without fraction", 8765.0, 8765, 8765},
      {"float with fraction", 8765.5, std::nullopt, std::nullopt},
      {"text with blanks", " 8765\t", 8765, 8765},
      {"text with a line end", "8765\n", 8765, std::nullopt},
      {"text with a sign", "+12", 12, 12},
      {"one past int", kMax + 1, std::nullopt, kMax},
      {"int's minimum", -kMax - 1, -kMax - 1, -kMax},
      {"beyond 2^63", std::numeric_limits<std::uint64_t>::max(), std::nullopt, kMax},
      {"huge float", 1e10, std::nullopt, kMax},
      {"huge text", "99999999999", std::nullopt, kMax},
      {"not finite", std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
      {"other text", "80a", std::nullopt, std::nullopt},
      {"boolean", true, std::nullopt, std::nullopt},
      {"null", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since both checks share the same lines for all
    // rows.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exact_whole_number(c.value), c.exact);
    EXPECT_EQ(clamped_whole_number(c.value), c.clamped);
  }
}

// A number is turned into text, so 42 gives "42", but zero counts as empty like "" and null. A
// value that is not an object takes the fallback too.
TEST(TextOr, EmptyValuesTakeTheFallback) {
  const json object = {{"name", "Anna"}, {"empty", ""}, {"zero", 0}, {"number", 42}, {"none", nullptr}};
  EXPECT_EQ(text_or(object, "name", "x"), "Anna");
  EXPECT_EQ(text_or(object, "number", "x"), "42");
  for (const char* key : {"empty", "zero", "none", "missing"}) EXPECT_EQ(text_or(object, key, "x"), "x") << key;
  EXPECT_EQ(text_or(json::array({1}), "name", "x"), "x");
}

TEST(DumpSpaced, SeparatorsAndEscapes) {
  const json value = {{"ok", true}, {"name", "Gerät 😀"}, {"list", {1, "a", nullptr}}, {"empty", json::object()}};
  // The members are expected in the order they were written above, not sorted by name.
  EXPECT_EQ(dump_spaced(value), R"({"ok": true, "name": "Gerät 😀", "list": [1, "a", null], "empty": {}})");
  EXPECT_EQ(dump_ascii(value),
            R"({"ok": true, "name": "Ger\u00e4t \ud83d\ude00", "list": [1, "a", null], "empty": {}})");
}

}  // namespace
}  // namespace zd

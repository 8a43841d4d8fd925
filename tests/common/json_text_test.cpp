/*
 * Runs tables of texts and JSON values through the helpers that read numbers, parse received text,
 * pick a text with a fallback and write JSON out. The number readers share one table, so a row
 * shows at once where the exact and the clamped reader part. Parse failures are checked by their
 * full German message, and their position is compared with the one the JSON library itself
 * reports.
 */
#include "common/json_text.h"

#include <limits>

#include <gtest/gtest.h>

namespace zd {
namespace {

// Blanks around the number and a single sign are accepted; a rest after the digits, a second sign
// or a blank between digits refuses the whole text. Refusal is nullopt, so it stays apart from a
// real 0.
TEST(ParseWholeNumber, TableOfTexts) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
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
      {"99999999999999999999999", MAX},  // saturates instead of wrapping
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
  // With MAX at 2147483647 the clamped range is symmetric: -2147483648 fits an int and the exact
  // reader returns it, but the clamped one gives -2147483647. A line end after the digits goes the
  // other way: exact takes it, clamped refuses.
  constexpr std::int64_t MAX = std::numeric_limits<int>::max();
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
      {"one past int", MAX + 1, std::nullopt, MAX},
      {"int's minimum", -MAX - 1, -MAX - 1, -MAX},
      {"beyond 2^63", std::numeric_limits<std::uint64_t>::max(), std::nullopt, MAX},
      {"huge float", 1e10, std::nullopt, MAX},
      {"huge text", "99999999999", std::nullopt, MAX},
      {"not finite", std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
      {"other text", "80a", std::nullopt, std::nullopt},
      {"boolean", true, std::nullopt, std::nullopt},
      {"null", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exact_whole_number(c.value), c.exact);
    EXPECT_EQ(clamped_whole_number(c.value), c.clamped);
  }
}

// Received text that is no JSON fails in German, saying where the reading stopped; the parser's own English
// message never comes through.
TEST(ParseJsonText, FailuresSayWhereInGerman) {
  // Positions count from 1: in {"a": x} the x is character 7. Text that ends too soon is reported
  // one past its end, so the seven characters of the cut-off object give 8. The stray ? behind two
  // umlauts is character 8, though it is byte 10.
  const struct {
    const char* label;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty", "", "Ungültiges JSON (keine Daten)."},
      {"blanks only", " \r\n", "Ungültiges JSON (keine Daten)."},
      {"a bad literal", "{\"a\": x}", "Ungültiges JSON (Zeile 1, Zeichen 7)."},
      {"cut off", "{\"a\": 1", "Ungültiges JSON (Zeile 1, Zeichen 8)."},
      {"on the second line", "{\n  \"a\" 1}", "Ungültiges JSON (Zeile 2, Zeichen 7)."},
      {"characters, not bytes", "[\"\u00e4\u00f6\", ?]", "Ungültiges JSON (Zeile 1, Zeichen 8)."},
      {"garbage after the value", "{} x", "Ungültiges JSON (Zeile 1, Zeichen 4)."},
      {"a number beyond double", "[1e999]", "Ungültiges JSON (Zahl außerhalb des Wertebereichs)."},
      {"a lone continuation byte", "{\"a\": \"\x80\"}", "Ungültiges UTF-8 (Zeile 1, Zeichen 8)."},
      {"an overlong form", "[\"\xc0\xaf\"]", "Ungültiges UTF-8 (Zeile 1, Zeichen 3)."},
  };
  for (const auto& c : cases) {
    try {
      parse_json_text(c.text);
      // Without this, a row whose text is wrongly accepted would pass unseen, as the comparisons
      // stand in the catch block.
      ADD_FAILURE() << c.label << ": parsed";
    } catch (const JsonTextError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.label;
      EXPECT_EQ(std::string(error.what()).find("json.exception"), std::string::npos) << c.label;
    }
  }
  EXPECT_EQ(parse_json_text(" {\"a\": [1, \"\u00e4\"]} "), json::parse("{\"a\": [1, \"\u00e4\"]}"));
}

// For ASCII text the position is the one the parser itself names (its column counts bytes).
TEST(ParseJsonText, PositionAgreesWithTheParsersOwn) {
  for (const std::string text : {"{\"a\": x}", "[1, 2,, 3]", "{\n\n  \"k\": tru }", "{\"a\" 1}", "[1, 2"}) {
    std::string ours, theirs;
    try {
      parse_json_text(text);
    } catch (const JsonTextError& error) {
      ours = error.where();
    }
    try {
      const json ignored = json::parse(text);
    } catch (const json::parse_error& error) {
      const std::string message = error.what();
      // The position runs from behind the eight characters of "at line " to the next colon.
      // Swapping the nine characters of ", column " then turns "1, column 7" into "Zeile 1,
      // Zeichen 7", the form where() has.
      const auto at = message.find("at line ");
      ASSERT_NE(at, std::string::npos) << message;
      const auto end = message.find(':', at);
      std::string where = message.substr(at + 8, end - at - 8);  // "1, column 7"
      where.replace(where.find(", column "), 9, ", Zeichen ");
      theirs = "Zeile " + where;
    }
    EXPECT_EQ(ours, theirs) << text;
  }
}

// Not just a missing key takes the fallback: an empty text, the number 0 and null do too, and so
// does a lookup in an array.
TEST(TextOr, EmptyValuesTakeTheFallback) {
  const json object = {{"name", "Anna"}, {"empty", ""}, {"zero", 0}, {"number", 42}, {"none", nullptr}};
  EXPECT_EQ(text_or(object, "name", "x"), "Anna");
  EXPECT_EQ(text_or(object, "number", "x"), "42");
  for (const char* key : {"empty", "zero", "none", "missing"}) EXPECT_EQ(text_or(object, key, "x"), "x") << key;
  EXPECT_EQ(text_or(json::array({1}), "name", "x"), "x");
}

TEST(DumpSpaced, SeparatorsAndEscapes) {
  const json value = {{"ok", true}, {"name", "Gerät 😀"}, {"list", {1, "a", nullptr}}, {"empty", json::object()}};
  EXPECT_EQ(dump_spaced(value), R"({"ok": true, "name": "Gerät 😀", "list": [1, "a", null], "empty": {}})");
  // The keys are expected in the order written above, not sorted. The emoji lies beyond U+FFFF, so
  // its ASCII form is a surrogate pair: U+1F600 becomes d83d and de00.
  EXPECT_EQ(dump_ascii(value),
            R"({"ok": true, "name": "Ger\u00e4t \ud83d\ude00", "list": [1, "a", null], "empty": {}})");
}

}  // namespace
}  // namespace zd

#include "common/json_text.h"

#include <limits>

#include <gtest/gtest.h>

namespace zd {
namespace {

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

TEST(DumpSpaced, SeparatorsAndEscapes) {
  const json value = {{"ok", true}, {"name", "Gerät 😀"}, {"list", {1, "a", nullptr}}, {"empty", json::object()}};
  EXPECT_EQ(dump_spaced(value), R"({"ok": true, "name": "Gerät 😀", "list": [1, "a", null], "empty": {}})");
  EXPECT_EQ(dump_ascii(value),
            R"({"ok": true, "name": "Ger\u00e4t \ud83d\ude00", "list": [1, "a", null], "empty": {}})");
}

}  // namespace
}  // namespace zd

#pragma once
// The two one-line JSON text forms that the wire uses.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zd {

using json = nlohmann::ordered_json;

// ", " between members, ": " after keys, non-ASCII characters as themselves (invalid UTF-8 replaced by U+FFFD).
std::string dump_spaced(const json& value);
// The same spacing, every non-ASCII character as a \u escape (surrogate pairs above U+FFFF).
std::string dump_ascii(const json& value);

// Received text that is not UTF-8 or not JSON. what() is the user's message, "Ungültiges JSON (Zeile 1,
// Zeichen 5)."; the parts let a caller say whose text it was.
class JsonTextError : public std::runtime_error {
 public:
  JsonTextError(std::string form, std::string where);
  // "JSON" or "UTF-8".
  const std::string& form() const { return form_; }
  // Where the reading stopped ("Zeile 1, Zeichen 5") or what was wrong ("keine Daten").
  const std::string& where() const { return where_; }

 private:
  std::string form_, where_;
};

// Parses received bytes as UTF-8 JSON text; fails with JsonTextError (the parser's own messages are English).
json parse_json_text(std::string_view text);

// Lenient readers for fields of received JSON. "Empty" means missing, null, false, 0, "", [] or {}.
bool is_empty_value(const json* value);
// The value as text: a text as itself, anything else in its compact JSON form; "" for a missing value.
std::string text_of(const json* value);
// A decimal whole number: blanks and tabs around it, an optional sign, then digits only; nothing otherwise.
// Values beyond 64 bits saturate at the largest one (every caller refuses such a value as too large).
std::optional<std::int64_t> parse_whole_number(std::string_view text);
// Looks up a key of an object; nullptr when absent or when `object` is not an object.
const json* find_key(const json& object, const char* key);
// The text of `key` (see text_of), or `fallback` when the value is empty.
std::string text_or(const json& object, const char* key, const std::string& fallback);

// Two readers of whole numbers in int's range, for fields with different needs. Both take an integer, a float
// without fraction or a text holding a decimal number.
// Refuses (nothing) a value outside int's range; texts may have any ASCII white space around them. An
// announcement with such a port is dropped.
std::optional<long long> exact_whole_number(const json& value);
// Clamps a value beyond int to [-INT_MAX, INT_MAX], which every port check treats as out of range; texts as
// parse_whole_number reads them. A port that a paired device sends falls back to the default instead.
std::optional<std::int64_t> clamped_whole_number(const json& value);
std::optional<std::int64_t> clamped_whole_number(std::string_view text);

}  // namespace zd

/*
 * Writes JSON as spaced one-line text and reads received JSON leniently. parse_json_text turns
 * each kind of failure into a JsonTextError that tells the place or the reason. The field readers
 * chain through a pointer: find_key gives null for a missing key, and is_empty_value and text_of
 * accept that null. Of the number readers, exact_whole_number refuses what lies outside int, while
 * both clamped_whole_number forms pull it to the nearest limit.
 */
#include "common/json_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/utf8.h"

namespace zd {
namespace {

// Line and character (both from 1) of the byte at `index`, counted in code points of the text before it.
std::string position_text(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < index; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // Continuation bytes (10xxxxxx) are skipped, so the two bytes of "ü" move the column by one.
      ++column;
    }
  }
  return "Zeile " + std::to_string(line) + ", Zeichen " + std::to_string(column);
}

// The library's own one-line dump puts no spaces after commas and colons, so containers are
// written here by recursion and only keys and scalars go through dump(). {"a":[1,2]} comes out as
// {"a": [1, 2]}.
void write(const json& value, bool ascii, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a json value gets it quoted and escaped like any string; with the
      // default error handler, invalid UTF-8 would throw instead of being replaced.
      out += json(key).dump(-1, ' ', ascii, json::error_handler_t::replace);
      out += ": ";
      write(member, ascii, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write(element, ascii, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', ascii, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_spaced(const json& value) {
  std::string out;
  write(value, false, out);
  return out;
}

std::string dump_ascii(const json& value) {
  std::string out;
  write(value, true, out);
  return out;
}

JsonTextError::JsonTextError(std::string form, std::string where)
    : std::runtime_error("Ungültiges " + form + " (" + where + ")."),
      form_(std::move(form)),
      where_(std::move(where)) {}

json parse_json_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Keeps the start of the sequence being read, since next_code_point moves pos.
    const std::size_t at = pos;
    if (!next_code_point(text, pos)) throw JsonTextError("UTF-8", position_text(text, at));
  }
  // Blank text is caught before parsing so that the user reads that there is no data instead of a
  // position.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) throw JsonTextError("JSON", "keine Daten");
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    // `byte` counts the bytes read up to and including the one that failed.
    throw JsonTextError("JSON", position_text(text, error.byte > 0 ? error.byte - 1 : 0));
  } catch (const json::out_of_range&) {
    // A number too large for a double, such as 1e999, ends here. The general json::exception must
    // stay the last handler, as it is the base of the other two.
    throw JsonTextError("JSON", "Zahl außerhalb des Wertebereichs");
  } catch (const json::exception&) {
    throw JsonTextError("JSON", "nicht lesbar");
  }
}

bool is_empty_value(const json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  // Unsigned values above the signed range change their value in this conversion, but none of them
  // becomes 0, so the test still holds.
  if (value->is_number_integer() || value->is_number_unsigned()) return value->get<std::int64_t>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

std::string text_of(const json* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  // A JSON null would give "null" here; text_or avoids that by asking is_empty_value first.
  return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so nothing overflows: at 922337203685477580 a next digit 7 still
    // fits and an 8 saturates. Further digits keep the maximum, yet the loop runs on, so a later
    // letter still makes the text invalid.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
      value = std::numeric_limits<std::int64_t>::max();
    else
      value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The result points into `object`, so it is good only while that object lives and is not changed.
const json* find_key(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present 0, false or "" also yields the fallback, not its own text.
std::string text_or(const json& object, const char* key, const std::string& fallback) {
  const json* value = find_key(object, key);
  return is_empty_value(value) ? fallback : text_of(value);
}

std::optional<long long> exact_whole_number(const json& value) {
  constexpr long long MAX = std::numeric_limits<int>::max();
  constexpr long long MIN = std::numeric_limits<int>::min();
  // Must come before the signed branch, because is_number_integer() is true for unsigned values
  // too.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(MAX)) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v > MAX || v < MIN) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 8765.0 passes and 8765.5 does not; the range is checked before the cast, which is undefined
    // for a double that does not fit.
    if (!std::isfinite(v) || v != std::floor(v) || v > static_cast<double>(MAX) || v < static_cast<double>(MIN)) {
      return std::nullopt;
    }
    return static_cast<long long>(v);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = 0;
    std::size_t end = text.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
      negative = text[begin] == '-';
      ++begin;
    }
    if (begin == end) return std::nullopt;
    long long v = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
      // One above the maximum is let through because "-2147483648" needs it; without the minus
      // sign the check after the loop refuses it. Stopping here also keeps long digit strings from
      // overflowing v.
      if (v > MAX + 1) return std::nullopt;
    }
    v = negative ? -v : v;
    if (v > MAX || v < MIN) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> clamped_whole_number(std::string_view text) {
  const std::optional<std::int64_t> value = parse_whole_number(text);
  if (!value) return std::nullopt;
  // The lower limit is -INT_MAX, so "-2147483648" becomes -2147483647, and "99999999999" becomes
  // 2147483647.
  return std::clamp<std::int64_t>(*value, -std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
}

std::optional<std::int64_t> clamped_whole_number(const json& value) {
  constexpr double LIMIT = static_cast<double>(std::numeric_limits<int>::max());
  // is_number_integer() is true for unsigned values too, so they come first: above 2^63 they would wrap.
  if (value.is_number_unsigned()) {
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), MAX));
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return std::clamp<std::int64_t>(v, -std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
    // Clamping comes before the cast, so 1e300 gives 2147483647 instead of undefined behaviour.
    return static_cast<std::int64_t>(std::clamp(v, -LIMIT, LIMIT));
  }
  if (value.is_string()) return clamped_whole_number(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace zd

#include "common/labels.h"

#include <array>
#include <charconv>

namespace zd {

std::string human_size(std::int64_t size) {
  if (size < 0) return "unbekannt";
  static constexpr std::array<const char*, 5> units{"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(size);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (value < 1024.0 || i + 1 == units.size()) {
      // to_chars, not printf: the GUI toolkit switches the C locale to the user's, and a German one would
      // turn the decimal point into a comma.
      char text[64];
      const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, i == 0 ? 0 : 1);
      return std::string(text, written.ptr) + " " + units[i];
    }
    value /= 1024.0;
  }
  return {};  // not reached: the last unit always returns
}

std::string platform_label(std::string_view value) {
  if (value == "android") return "Android";
  if (value == "windows") return "Windows";
  if (value == "linux") return "Linux";
  if (value.empty()) return "Gerät";
  return std::string(value);
}

}  // namespace zd

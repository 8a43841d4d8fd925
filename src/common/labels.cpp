#include "common/labels.h"

#include <array>
#include <cstdio>

namespace zd {

std::string human_size(std::int64_t size) {
  if (size < 0) return "unbekannt";
  static constexpr std::array<const char*, 5> units{"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(size);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (value < 1024.0 || i + 1 == units.size()) {
      char text[64];
      if (i == 0)
        std::snprintf(text, sizeof text, "%.0f %s", value, units[i]);
      else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[i]);
      return text;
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

#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zd {

// A byte count as text for the user: "unbekannt" for negative sizes, else B/KiB/MiB/GiB/TiB.
std::string human_size(std::int64_t size);

// Display name of a platform key as it travels on the wire.
std::string platform_label(std::string_view value);

}  // namespace zd

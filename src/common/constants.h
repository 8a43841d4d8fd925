/*
 * Holds compile-time values as inline constexpr, so that a header included in many places still
 * defines each of them once; the platform name alone depends on the build target.
 */
#pragma once
// Constants shared by every layer of the program.
#include <cstdint>
#include <string_view>

namespace zd {

inline constexpr std::string_view APP_NAME = "Zephyrdrop";
inline constexpr std::string_view APP_VERSION = "0.12.2";
inline constexpr int PROTOCOL = 5;
inline constexpr std::string_view ROLE = "desktop";
#ifdef _WIN32
inline constexpr std::string_view PLATFORM = "windows";
#else
inline constexpr std::string_view PLATFORM = "linux";
#endif
// Also the default port of the Peer and SeenDevice records.
inline constexpr std::uint16_t HTTP_PORT = 8765;
inline constexpr std::uint16_t DISCOVERY_PORT = 8766;
inline constexpr double DISCOVERY_INTERVAL = 2.0;
inline constexpr double UNICAST_SCAN_INTERVAL = 8.0;
// SeenDevice::online compares the age of last_seen with this; an age of exactly 30 seconds still
// counts as online.
inline constexpr double DEVICE_STALE_SECONDS = 30.0;
inline constexpr double PEER_PROBE_INTERVAL = 3.0;
inline constexpr double PREFLIGHT_TIMEOUT = 1.6;
inline constexpr std::int64_t CHUNK_SIZE = 1048576;
// 20 GiB (20 * 1024^3), which does not fit in 32 bits, so sizes compared with it need 64.
inline constexpr std::int64_t MAX_FILE_BYTES = 21474836480LL;
inline constexpr std::int64_t MAX_CLIPBOARD_BYTES = 1048576;
inline constexpr double PAIR_CODE_LIFETIME = 600.0;

// Time-outs of outgoing requests, in seconds.
inline constexpr double PEER_PROBE_TIMEOUT = 1.3;
inline constexpr double SEARCH_BY_ADDRESS_TIMEOUT = 2.0;
inline constexpr double PAIR_TIMEOUT = 5.0;
inline constexpr double PING_TIMEOUT = 5.0;
inline constexpr double CLIPBOARD_TIMEOUT = 12.0;
inline constexpr double UPLOAD_TIMEOUT = 45.0;

}  // namespace zd

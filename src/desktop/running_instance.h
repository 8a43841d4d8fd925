#pragma once
// Requests to an instance that already runs, over its loopback-only endpoints on 127.0.0.1.
#include <cstdint>
#include <string>
#include <vector>

#include "common/constants.h"

namespace zd {

bool forward_share_to_running(const std::vector<std::string>& paths, std::uint16_t port = HTTP_PORT);
bool request_running_quit(double timeout = 2.0, std::uint16_t port = HTTP_PORT);

}  // namespace zd

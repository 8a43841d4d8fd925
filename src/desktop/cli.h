#pragma once
// The command line: devices, send, ping, clip and help, done by the running instance when there is one
// (a signed loopback request) and by this process itself otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include "common/constants.h"

namespace zd {

struct CliOptions {
  std::uint16_t http_port = HTTP_PORT;  // where the running instance listens
};

// Runs the command line for `args` (without the program name), which selects_command_line accepted; writes
// to stdout and stderr, reads stdin for clip. Returns the exit code.
int run_command_line(const std::vector<std::string>& args, const CliOptions& options = {});

}  // namespace zd

#pragma once
// Zephyrdrop without its window (--headless): the service with the command line's control routes, receiving
// into the same folder and with the same settings as the window, its log lines on standard error (the
// journal under systemd), until SIGTERM, SIGINT or SIGHUP (on Windows Ctrl-C or the console's end) or a
// --quit-running. The single-instance guard is the caller's.
#include <string>

#include "common/event_channel.h"
#include "service/runtime_options.h"

namespace zd {

struct HeadlessOptions {
  RuntimeOptions runtime;  // tests may move the ports
};

// Runs until asked to quit; returns the exit code (0 after a clean quit, 1 when the service cannot start).
int run_headless(const HeadlessOptions& options = {});

// The line that the headless mode writes for an event, or nothing for the events that only a window shows.
std::string headless_line(const Event& event);

}  // namespace zd

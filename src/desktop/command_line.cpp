#include "desktop/command_line.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <string>

#include "common/utf8.h"
#include "desktop/cli.h"
#include "desktop/cli_parse.h"
#include "desktop/headless.h"
#include "desktop/running_instance.h"
#include "desktop/self_test.h"
#include "desktop/single_instance.h"
#include "service/runtime_options.h"
#include "storage/files.h"

namespace zd {

namespace {
bool has_switch(const std::vector<std::string>& args, const char* name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// The same guard as the window's: one instance per user, whichever kind it is. A refused start says so on
// standard error (there is no window for a box) and ends with 0, as a refused window start does.
int start_headless(const EntryOptions& options) {
  InstanceGuardSeams seams = options.guard;
  if (!seams.refused) seams.refused = [](const std::wstring&, const std::wstring&) {};
  seams.without_window = true;
  if (!acquire_single_instance(seams)) {
    std::fputs("Zephyrdrop läuft bereits; ein zweites startet nicht.\n", stderr);
    return 0;
  }
  HeadlessOptions headless;
  headless.runtime.http_port = options.http_port;
  return run_headless(headless);
}
}  // namespace

std::vector<std::string> share_paths_from_argv(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  auto it = std::find(args.begin(), args.end(), "--share");
  if (it == args.end()) return paths;
  for (++it; it != args.end(); ++it) {
    // Other switches may stand between the paths; they are skipped, not taken as the end of the list.
    if (it->empty() || it->rfind("--", 0) == 0) continue;
    paths.push_back(*it);
  }
  return paths;
}

std::string absolute_share_path(const std::string& path) {
  const std::filesystem::path given = path_from_utf8(path);
  if (given.is_absolute()) return path;
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return path;  // no working folder left to resolve against; the path stays as given
  return path_to_utf8((here / given).lexically_normal());
}

int run_main(const std::vector<std::string>& args, const DesktopLauncher& launch) {
  return run_main(args, launch, EntryOptions{});
}

int run_main(const std::vector<std::string>& args, const DesktopLauncher& launch, const EntryOptions& options) {
  // A command word in front selects the command line; every other start keeps the switches below.
  if (selects_command_line(args)) return run_command_line(args, CliOptions{options.http_port});
  // A mistyped command would otherwise start the window and leave the person wondering what happened.
  if (const auto meant = mistyped_command(args)) {
    const std::string line =
        "Unbekannter Befehl „" + printable_line(args.front()) + "“ – meinten Sie „" + *meant + "“?\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return cli_exit::USAGE;
  }
  if (has_switch(args, "--self-test")) return self_test();
  if (has_switch(args, "--version")) {
    std::string line = std::string(APP_NAME) + " " + std::string(APP_VERSION) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (has_switch(args, "--quit-running")) return request_running_quit(2.0, options.http_port) ? 0 : 2;
  if (has_switch(args, "--headless")) return start_headless(options);

  DesktopStart start;
  start.share_paths = share_paths_from_argv(args);
  // The running instance has a working folder of its own: a relative path means the caller's.
  for (std::string& path : start.share_paths) path = absolute_share_path(path);
  try {
    if (!start.share_paths.empty() && forward_share_to_running(start.share_paths, options.http_port)) return 0;
  } catch (const ShareRefused& refused) {
    std::fprintf(stderr, "%s\n", refused.what());
    return 1;
  }
  if (!acquire_single_instance(options.guard)) {
#ifndef _WIN32
    // Started from the menu while it sits in the tray: the person wants to see it (Windows has said so in a box).
    // A start at login (--background) wants no window, also not the running one's.
    std::string refusal;
    if (!has_switch(args, "--background") && request_running_show(refusal, options.http_port) == ShowAnswer::no_window)
      std::fprintf(stderr, "%s\n", refusal.empty() ? NO_WINDOW_TO_SHOW : refusal.c_str());
#endif
    return 0;
  }
  start.background = has_switch(args, "--background");
  // main's thread boundary: a failure that escapes the application ends the process with its message.
  try {
    return launch(start);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", std::string(APP_NAME).c_str(), failure.what());
    return 1;
  }
}

}  // namespace zd

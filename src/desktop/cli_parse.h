#pragma once
// The command line's words: which arguments select it, what they mean, its usage texts and its progress line.
// Nothing here touches the network or the terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zd {

// Exit codes of the command line (the usual sysexits values where one fits).
namespace cli_exit {
inline constexpr int OK = 0;
inline constexpr int FAILED = 1;
inline constexpr int USAGE = 64;
inline constexpr int DATA = 65;
inline constexpr int NO_INPUT = 66;
inline constexpr int NO_TARGET = 68;
inline constexpr int UNREACHABLE = 69;
inline constexpr int DENIED = 77;
inline constexpr int INTERRUPTED = 130;  // Ctrl-C stopped a send, as a shell counts SIGINT
}  // namespace cli_exit

// Whether `args` (without the program name) is for the command line: its first argument is a command word.
// "--help" alone in front counts too; every other start keeps the program's switches.
bool selects_command_line(const std::vector<std::string>& args);

// For a first argument that is no command word but within two edits of one (a typo such as "devcies"), that
// command word; nothing for switches, paths and words further away.
std::optional<std::string> mistyped_command(const std::vector<std::string>& args);

struct CliCommand {
  std::string name;                   // devices, send, ping, clip, code, pair, help
  std::optional<std::string> to;      // --to
  std::vector<std::string> operands;  // files (send), the text (clip), device and code (pair), the command (help)
  bool json = false;
  bool renew = false;  // --new (code)
  bool help = false;   // --help / -h: print the command's usage instead
};

struct CliParse {
  std::optional<CliCommand> command;
  std::string error;  // one German line, set when `command` is empty
};

// Parses arguments that selects_command_line accepted.
CliParse parse_command_line(const std::vector<std::string>& args);

// The usage text: the general one for "" (and for "help"), else the command's. Nothing for an unknown word.
std::optional<std::string> usage_text(const std::string& command);

// The exit code that answers a control failure of this kind.
int exit_code_of_kind(const std::string& kind);

// "1:05", "12:00:07": seconds as a duration for the progress line.
std::string duration_text(double seconds);

// Rate and time left over the last few seconds of a transfer: the command line's progress line and the
// window's transfer line.
class ProgressMeter {
 public:
  explicit ProgressMeter(std::int64_t total) : total_(total) {}
  // Takes the bytes sent so far at `seconds` (monotonic) and returns the line to show: `label`, then
  // "42 % · 1.2 MiB/s · noch 0:13".
  std::string line(double seconds, std::int64_t sent, const std::string& label);
  // Takes the bytes so far and returns "1.2 MiB/s" ("– /s" before a rate is known).
  std::string rate_text(double seconds, std::int64_t sent);

 private:
  struct Sample {
    double seconds;
    std::int64_t sent;
  };
  // Bytes per second over the last samples.
  double rate(double seconds, std::int64_t sent);

  std::int64_t total_;
  std::vector<Sample> samples_;
};

}  // namespace zd

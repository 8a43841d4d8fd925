#pragma once
// Child processes for tests: zd_headless as a running instance or second device, and plain programs whose
// output and exit code a test checks. Every wait has a deadline; nothing sleeps for a fixed time.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zd::test {

using json = nlohmann::ordered_json;

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

std::filesystem::path headless_binary();

struct ProgramResult {
  int exit_code = -1;  // -1 when it had to be killed at the deadline, 128+N after signal N
  std::string out;
  std::string err;
};
// Runs a program with stdin at /dev/null and collects its output; kills it after `timeout` seconds.
ProgramResult run_program(const std::vector<std::string>& argv, const EnvChanges& env = {}, double timeout = 20.0);

// A zd_headless process with its stdin and stdout on pipes.
class HeadlessPeer {
 public:
  HeadlessPeer(const std::vector<std::string>& args, const EnvChanges& env = {});
  // Starts zd_headless through a launcher: the child runs launcher..., then the binary, then args.
  HeadlessPeer(const std::vector<std::string>& launcher, const std::vector<std::string>& args, const EnvChanges& env);
  ~HeadlessPeer();  // closes stdin (which asks it to end), waits briefly, then kills it
  HeadlessPeer(const HeadlessPeer&) = delete;
  HeadlessPeer& operator=(const HeadlessPeer&) = delete;

  pid_t pid() const { return pid_; }
  // Every stdout line read so far, parsed (non-JSON lines are kept as strings).
  const std::vector<json>& lines() const { return lines_; }
  // Waits until a line (already read or new) satisfies `match`; nothing at the deadline or at end of output.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, double timeout = 10.0);
  std::optional<json> wait_for_kind(const std::string& kind, double timeout = 10.0);
  // Sends a command with a fresh id and waits for its reply.
  std::optional<json> command(json command, double timeout = 15.0);
  void send_line(const std::string& line);
  void close_input();
  // The exit code once the process has ended within `timeout`, as run_program reports it.
  std::optional<int> wait_exit(double timeout = 10.0);
  bool running();

 private:
  bool read_more(double timeout);  // false at the deadline or at end of output

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<json> lines_;
  std::optional<int> exit_code_;
  int next_id_ = 1;
};

}  // namespace zd::test

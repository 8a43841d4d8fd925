/*
 * Runs child processes with posix_spawn and reads what they print through pipes, either in one go
 * (run_program) or as a conversation with a long-lived child (HeadlessPeer). In the conversation,
 * read_more takes bytes from the child's stdout, cuts them into lines and appends them to lines_,
 * which wait_for scans. wait_exit reads as well, so lines that arrive while it waits stay
 * available to later calls. A peer's buffers and descriptors have no lock, so one thread at a time
 * may use it.
 */
#include "support/peer/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zd::test {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as "wait forever", so a deadline 5 ms in the past must give 0,
  // not -5.
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Variables about to be set are dropped here too, so the child never sees two entries for one
    // name.
    if (!changes.count(name)) result.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged while the
// result is used; the null pointer ends the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Spawns argv with the given fds as stdin/stdout/stderr (-1: /dev/null).
pid_t spawn(std::vector<std::string> argv, const EnvChanges& env, int in, int out, int err,
            const std::vector<int>& close_in_child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto redirect = [&actions](int fd, int target, int flags) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  // dup2 leaves the target descriptor without close-on-exec, so the child keeps 0 to 2 while the
  // pipe ends from make_pipe close at exec.
  redirect(in, STDIN_FILENO, O_RDONLY);
  redirect(out, STDOUT_FILENO, O_WRONLY);
  redirect(err, STDERR_FILENO, O_WRONLY);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  auto envs = environment_with(env);
  auto argp = pointers(argv);
  auto envp = pointers(envs);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

void make_pipe(int fds[2]) {
  // Without close-on-exec another child could inherit a write end, and the reader would not see
  // end of file until that child ended too.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

std::filesystem::path headless_binary() { return ZD_HEADLESS_PATH; }

ProgramResult run_program(const std::vector<std::string>& argv, const EnvChanges& env, double timeout) {
  int out[2], err[2];
  make_pipe(out);
  make_pipe(err);
  pid_t pid = spawn(argv, env, -1, out[1], err[1], {});
  ::close(out[1]);
  ::close(err[1]);
  ProgramResult result;
  auto deadline = deadline_after(timeout);
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    // poll skips entries with a negative descriptor, so a stream that has ended drops out while
    // the other is still awaited.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, millis_left(deadline));
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // At end of output POLLHUP can come without POLLIN; the read then returns 0 and marks the
      // stream as ended.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout reports -1 rather than 137, which tells it apart from a SIGKILL sent by someone
  // else.
  result.exit_code = killed ? -1 : decode_status(status);
  return result;
}

HeadlessPeer::HeadlessPeer(const std::vector<std::string>& args, const EnvChanges& env) : HeadlessPeer({}, args, env) {}

HeadlessPeer::HeadlessPeer(const std::vector<std::string>& launcher, const std::vector<std::string>& args,
                           const EnvChanges& env) {
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  std::vector<std::string> argv = launcher;
  argv.push_back(headless_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, env, in[0], out[1], -1, {});
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A host that has ended must not kill this test with SIGPIPE when it is written to.
  ::signal(SIGPIPE, SIG_IGN);
}

HeadlessPeer::~HeadlessPeer() {
  close_input();
  // The optional is tested, not the code in it, so an exit code of 0 counts as ended.
  if (!wait_exit(5.0)) {
    ::kill(pid_, SIGKILL);
    wait_exit(5.0);
  }
  if (out_ >= 0) ::close(out_);
}

void HeadlessPeer::send_line(const std::string& line) {
  std::string text = line + "\n";
  if (in_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the line silently; a caller notices by the reply that does
    // not come.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void HeadlessPeer::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Does at most one poll and one read, and returns true once bytes came, even if they completed no
// line.
bool HeadlessPeer::read_more(double timeout) {
  if (out_ < 0) return false;
  pollfd fd{out_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout * 1000)) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  // An unfinished last line stays in pending_: after "{}\n{" one line is stored and "{" waits for
  // the next read.
  for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    try {
      lines_.push_back(json::parse(line));
    } catch (const std::exception&) {
      lines_.push_back(json(line));
    }
  }
  return true;
}

std::optional<json> HeadlessPeer::wait_for(const std::function<bool(const json&)>& match, double timeout) {
  auto deadline = deadline_after(timeout);
  // Each call starts again at the first line, so waiting twice for the same kind returns the same
  // old line at once.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (match(lines_[checked])) return lines_[checked];
    if (Clock::now() >= deadline) return std::nullopt;
    // A false result with out_ still open means a timeout or an interrupted poll, so the loop goes
    // on and checks the deadline itself.
    if (!read_more(millis_left(deadline) / 1000.0) && out_ < 0) {
      for (; checked < lines_.size(); ++checked)
        if (match(lines_[checked])) return lines_[checked];
      return std::nullopt;
    }
  }
}

std::optional<json> HeadlessPeer::wait_for_kind(const std::string& kind, double timeout) {
  return wait_for([&kind](const json& line) { return line.is_object() && line.value("kind", "") == kind; }, timeout);
}

std::optional<json> HeadlessPeer::command(json command, double timeout) {
  int id = next_id_++;
  command["id"] = id;
  send_line(command.dump());
  // Ids start at 1, so the default of -1 for a line without an id cannot match.
  return wait_for(
      [id](const json& line) { return line.is_object() && line.contains("reply") && line.value("id", -1) == id; },
      timeout);
}

std::optional<int> HeadlessPeer::wait_exit(double timeout) {
  // A process can be reaped once only, so later calls answer from the stored code.
  if (exit_code_) return exit_code_;
  auto deadline = deadline_after(timeout);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = decode_status(status);
      // Collect what it wrote before it ended.
      auto drain_deadline = deadline_after(2.0);
      while (out_ >= 0 && Clock::now() < drain_deadline) read_more(millis_left(drain_deadline) / 1000.0);
      return exit_code_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // Drain output meanwhile so that a chatty child never blocks on a full pipe.
    if (!read_more(0.02)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool HeadlessPeer::running() { return !wait_exit(0.0); }

}  // namespace zd::test

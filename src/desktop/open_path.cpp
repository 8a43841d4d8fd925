#include "desktop/open_path.h"

#include <stdexcept>
#include <system_error>

#include "common/system_text.h"
#include "common/threads.h"
#include "storage/files.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include "desktop/windows_text.h"
#elif defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

extern char** environ;
#endif

namespace zd {

#if defined(_WIN32)

void open_path(const std::string& path) {
  const std::wstring wide = widen(path);
  SetLastError(0);
  auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    DWORD code = GetLastError();
    if (code == 0) code = static_cast<DWORD>(result);  // ShellExecute's own small codes match system codes
    if (code == ERROR_NO_ASSOCIATION || result == SE_ERR_NOASSOC) throw std::runtime_error(NO_OPENER_TEXT);
    throw std::runtime_error(system_message(code));
  }
}

// ShellExecute has handed the path on when it returns.
void open_path_and_wait(const std::string& path) { open_path(path); }

#elif defined(__linux__)

namespace {

pid_t spawn_opener(const std::string& path) {
  // xdg-open reads an argument that begins with "-" as an option; an absolute path never does.
  std::string target = path;
  if (!target.empty() && target.front() != '/') target = std::filesystem::absolute(path_from_utf8(path)).string();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  // A session of its own: the opened program does not die with this one's terminal or process group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  char program[] = "xdg-open";
  char* argv[] = {program, target.data(), nullptr};
  pid_t pid = 0;
  // No shell: the path is one argument, whatever characters it holds.
  int error = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == ENOENT)
    throw std::runtime_error(
        "Das Programm \u201exdg-open\u201c ist nicht installiert (Paket xdg-utils). Ohne es k\u00f6nnen Dateien "
        "und Ordner nicht mit ihrem Standardprogramm ge\u00f6ffnet werden.");
  if (error != 0)
    throw std::runtime_error("Das Programm \u201exdg-open\u201c konnte nicht gestartet werden: " +
                             system_error_text(std::error_code(error, std::generic_category())));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

}  // namespace

void open_path(const std::string& path) {
  const pid_t pid = spawn_opener(path);
  // Nobody waits for the opener, but its exit status must be collected or it lingers as a zombie. Without a
  // thread for that, the opener still runs and the zombie goes with this process.
  start_detached_thread(nullptr, [pid] { wait_for(pid); });
}

void open_path_and_wait(const std::string& path) {
  const int status = wait_for(spawn_opener(path));
  // xdg-open's own codes: 3 when it found no way to open the path, 4 when the program it chose failed (so too
  // gio's "no application is registered").
  if (status >= 0 && WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
    throw std::runtime_error(NO_OPENER_TEXT);
}

#else

void open_path(const std::string&) { throw std::runtime_error("Nicht unterst\u00fctztes Desktop-System."); }
void open_path_and_wait(const std::string& path) { open_path(path); }

#endif

}  // namespace zd

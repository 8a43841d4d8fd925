#include "desktop/program_start.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "desktop/windows_text.h"
#endif

namespace zd {

#ifdef _WIN32
std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {
UINT original_code_page = 0;

bool has_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}
// The stream gets the console that the process has just joined.
void use_console_for(FILE* stream, DWORD which) {
  if (std::freopen("CONOUT$", "w", stream)) return;
#ifndef _UCRT
  // msvcrt cannot reopen a standard stream that had no descriptor at start: the stream takes over a new one made
  // on the console's handle instead (that stream itself is never used, so it is never closed either).
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(GetStdHandle(which)), _O_TEXT);
  if (fd < 0) return;
  FILE* console = _fdopen(fd, "w");
  if (!console) {
    _close(fd);
    return;
  }
  std::setvbuf(console, nullptr, _IONBF, 0);
  *stream = *console;
#else
  (void)which;
#endif
}
}  // namespace

void attach_parent_console() {
  // Redirected streams (a pipe, a file) are kept; started from Explorer or at logon there is no console to join
  // and the program stays without one.
  const bool out = has_handle(STD_OUTPUT_HANDLE);
  const bool err = has_handle(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) use_console_for(stdout, STD_OUTPUT_HANDLE);
  if (!err) use_console_for(stderr, STD_ERROR_HANDLE);
  // The program writes UTF-8; the console's own code page is given back when the program ends.
  original_code_page = GetConsoleOutputCP();
  if (original_code_page != 0 && SetConsoleOutputCP(CP_UTF8))
    std::atexit([] { SetConsoleOutputCP(original_code_page); });
}
#else
std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void attach_parent_console() {}
#endif

}  // namespace zd

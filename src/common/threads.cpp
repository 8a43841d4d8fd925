/*
 * Both starters end in one std::thread constructor, whose std::system_error becomes an empty
 * optional or false; a name is set from inside the new thread, before the body runs.
 */
#include "common/threads.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zd {
namespace {

void name_this_thread(const char* name) {
#ifdef _WIN32
  // Looked up at run time: older Windows lacks it, and mingw's headers do not declare it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  wchar_t wide[32] = {};
  // Stops after 31 characters, so the zeroed last element always ends the text.
  for (int i = 0; name[i] && i < 31; ++i) wide[i] = static_cast<wchar_t>(name[i]);
  set_description(GetCurrentThread(), wide);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace

std::optional<std::thread> try_start_thread(const char* name, std::function<void()> body) {
  try {
    // The closure keeps the pointer `name`, not a copy: its text must live until the new thread
    // has read it, as a literal does. An exception that leaves `body` is not caught here and ends
    // the program.
    return std::thread([name, body = std::move(body)] {
      if (name != nullptr) name_this_thread(name);
      body();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool start_detached_thread(const char* name, std::function<void()> body) {
  std::optional<std::thread> thread = try_start_thread(name, std::move(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace zd

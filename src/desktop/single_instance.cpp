#include "desktop/single_instance.h"

#include <exception>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "storage/files.h"
#endif

namespace zd {

#ifdef _WIN32

bool acquire_single_instance(const InstanceGuardSeams& seams) {
  // The handle is the guard: it stays open until the process ends, when the system closes it.
  [[maybe_unused]] static HANDLE guard = nullptr;
  [[maybe_unused]] static HANDLE windowless_mark = nullptr;
  // A second named object says that the guard's holder has no window. It is made before the guard, so that a
  // start that finds the guard taken also finds the mark of a windowless holder.
  const std::wstring mark_name = seams.mutex_name + L"_OhneFenster";
  HANDLE mark = seams.without_window ? CreateMutexW(nullptr, FALSE, mark_name.c_str()) : nullptr;
  HANDLE handle = CreateMutexW(nullptr, FALSE, seams.mutex_name.c_str());
  if (handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    // Our handles would otherwise keep the other instance's objects alive after it ends.
    CloseHandle(handle);
    if (mark) CloseHandle(mark);
    HANDLE other_mark = OpenMutexW(SYNCHRONIZE, FALSE, mark_name.c_str());
    const bool other_without_window = other_mark != nullptr;
    if (other_mark) CloseHandle(other_mark);
    const std::wstring text =
        other_without_window
            ? L"Zephyrdrop l\u00e4uft bereits ohne Fenster (zum Beispiel mit --headless gestartet). Um das Fenster "
              L"zu \u00f6ffnen, beende es zuerst mit \u201ezephyrdrop --quit-running\u201c."
            : L"Zephyrdrop l\u00e4uft bereits im Infobereich neben der Uhr.";
    const std::wstring title = L"Zephyrdrop";
    if (seams.refused)
      seams.refused(text, title);
    else
      MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
    return false;
  }
  // Without a handle the program runs unguarded rather than not at all.
  guard = handle;
  windowless_mark = mark;
  return true;
}

#else

bool acquire_single_instance(const InstanceGuardSeams&) {
  int fd = -1;
  try {
    const auto path = app_data_dir() / "instance.lock";
    // Close-on-exec: programs started from here (xdg-open) must not inherit the lock and keep it alive.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } catch (const std::exception&) {
    return false;  // the settings folder cannot be made: run no second, unguarded instance
  }
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Deliberately never closed: the lock lasts exactly as long as the process.
  [[maybe_unused]] static int guard = -1;
  guard = fd;
  return true;
}

#endif

bool acquire_single_instance() { return acquire_single_instance(InstanceGuardSeams{}); }

}  // namespace zd

#pragma once
#include <functional>
#include <string>

namespace zd {

// What the Windows guard is called and what a refused start shows. Tests give each case its own mutex name (so
// that they run in parallel) and record the notice instead of waiting on a message box.
struct InstanceGuardSeams {
  std::wstring mutex_name = L"Local\\Zephyrdrop_Protocol5_SingleInstance";
  // Called once when another instance holds the guard; empty: the message box.
  std::function<void(const std::wstring& text, const std::wstring& title)> refused;
  // The instance that takes the guard has no window (--headless): a refused window start beside it must not
  // point to a tray icon that is not there. Windows only.
  bool without_window = false;
};

// Takes the process-wide guard (flock on instance.lock on Linux, a named mutex on Windows) and keeps it
// until the process ends. False when another instance holds it (or, on Linux, the lock cannot be used).
bool acquire_single_instance();
// The same with its seams; on Linux they are not used (the lock file follows the settings folder).
bool acquire_single_instance(const InstanceGuardSeams& seams);

}  // namespace zd

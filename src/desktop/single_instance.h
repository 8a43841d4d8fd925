#pragma once
namespace zd {
// Takes the process-wide guard (flock on instance.lock on Linux, a named mutex on Windows) and keeps it
// until the process ends. False when another instance holds it (or, on Linux, the lock cannot be used).
bool acquire_single_instance();
}  // namespace zd

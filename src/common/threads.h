#pragma once
// The one way the lower layers start a thread: a system without a thread to give is an answer, not a crash.
#include <functional>
#include <optional>
#include <thread>

namespace zd {

// Starts `body` on a new thread, named `name` for debuggers and `top -H` when given (at most 15 characters).
// Nothing when the system refuses a thread; `body` then never runs and the caller decides what instead.
std::optional<std::thread> try_start_thread(const char* name, std::function<void()> body);

// The same for a thread that nobody joins; false when it did not start.
bool start_detached_thread(const char* name, std::function<void()> body);

}  // namespace zd

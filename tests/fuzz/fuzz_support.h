#pragma once
// What the fuzz targets share: a private HOME, a Runtime that is never started (no sockets) with one paired
// device, and the means to put it back into that state after every input.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "support/runtime_access.h"

namespace zd::fuzz {

inline constexpr const char* PEER_ID = "5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8";
inline constexpr const char* PEER_TOKEN = "fuzz-token-0123456789";
inline constexpr const char* PAIR_CODE = "123456";

// Aborts with a message: libFuzzer reports it as a crash together with the input.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// In memory where there is a tmpfs: the settings file is synced on every save, which a disk makes slow.
inline std::filesystem::path make_temp_dir(const char* stem) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) fail("no temporary folder");
  return pattern;
}

struct Service {
  Service() {
    home = make_temp_dir("zd-fuzz-home");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    store = std::make_shared<ConfigStore>(home / ".config" / "Zephyrdrop", clock);
    store->update([&](Settings& settings) {
      settings.device_id = "3f2c1d4e-0000-4000-8000-00000000abcd";
      settings.device_name = "Fuzz-PC";
    });
    runtime = Runtime::create(store, events, clock);
    folder = receive_dir();
    reset();
  }
  ~Service() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  // One paired device, an empty history and receive folder, a known pair code, nothing seen, no events.
  void reset() {
    {
      // Saving costs a file write; only an input that changed the store pays for it.
      const std::vector<Peer> expected{Peer{PEER_ID, "Laptop", PEER_TOKEN, "desktop", "linux", "127.0.0.1", 8765}};
      const Settings settings = store->snapshot();
      if (!settings.enabled || !settings.received_files.empty() || settings.peers != expected || !saved_once) {
        store->update([&](Settings& changed) {
          changed.enabled = true;
          changed.received_files.clear();
          changed.peers = expected;
        });
        saved_once = true;
      }
    }
    RuntimeTestAccess::enabled_flag(*runtime).set();
    RuntimeTestAccess::set_pair_code_state(*runtime, PAIR_CODE, clock->wall() + 600, 0);
    RuntimeTestAccess::edit_seen(*runtime, [](std::vector<SeenDevice>& seen) { seen.clear(); });
    while (events->try_take()) {
    }
    clear_folder();
  }

  void clear_folder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }

  std::size_t files_in_folder() const {
    std::error_code ignored;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ignored); it != std::filesystem::directory_iterator();
         it.increment(ignored))
      ++n;
    return n;
  }

  bool saved_once = false;
  std::filesystem::path home;
  std::filesystem::path folder;
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<Runtime> runtime;
};

inline Service& service() {
  static Service instance;
  return instance;
}

}  // namespace zd::fuzz

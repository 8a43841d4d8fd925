// Upload benchmark driver: one process per side, so that each side's memory is measured on its own.
//
//   zd_upload_bench serve PORT COUNT      receives COUNT files through the real server into $HOME/Downloads/
//                                         Zephyrdrop (settings in $HOME/.config/Zephyrdrop), then prints "rss_idle_kib=… rss_peak_kib=…" and exits
//   zd_upload_bench send PORT FILE        one send_file; prints "seconds=… rss_idle_kib=… rss_peak_kib=…"
//   zd_upload_bench send-many PORT DIR    one preflight, then send_file for every file in DIR (sorted);
//                                         prints "seconds=… files=…"
//
// Run it through bench/run_upload_bench.sh, which also runs the baselines and prints medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <unistd.h>
#include <vector>

#include "common/event_channel.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"

namespace {

constexpr const char* kSenderId = "0badcafe-0000-4000-8000-000000000001";
constexpr const char* kReceiverId = "0badcafe-0000-4000-8000-000000000002";
constexpr const char* kToken = "bench-token-bench-token-bench-token-bench-t";

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// The receiver keeps its settings where the program does ($HOME/.config/Zephyrdrop), since every received
// file rewrites them; the sender's live in a temporary folder.
std::shared_ptr<zd::ConfigStore> store_in(const std::filesystem::path& folder, const std::string& own_id) {
  std::shared_ptr<zd::ConfigStore> store;
  if (folder.empty()) {
    store = std::make_shared<zd::ConfigStore>(zd::system_clock());
  } else {
    std::filesystem::create_directories(folder);
    store = std::make_shared<zd::ConfigStore>(folder, zd::system_clock());
  }
  std::lock_guard lock(store->lock);
  store->device_id = own_id;
  store->device_name = own_id == kSenderId ? "Sender" : "Empfänger";
  store->save();
  return store;
}

int serve(std::uint16_t port, int count) {
  auto store = store_in({}, kReceiverId);
  store->add_peer({kSenderId, "Sender", kToken, "desktop", "linux", "127.0.0.1", zd::HTTP_PORT});
  auto events = std::make_shared<zd::EventChannel>();
  zd::RuntimeOptions options;
  options.http_port = port;
  options.bind_address = "127.0.0.1";
  auto runtime = zd::Runtime::create(store, events, zd::system_clock(), options);
  runtime->start();
  while (runtime->http_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long idle = status_kib("VmRSS");
  std::cout << "ready" << std::endl;
  int received = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(15);
  while (received < count) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::cerr << "receiver gave up after " << received << " file(s)" << std::endl;
      std::_Exit(2);
    }
    // Draining the channel stands in for the window's event pump.
    while (auto event = events->try_take())
      if (std::holds_alternative<zd::ev::ReceivedFile>(*event)) ++received;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::cout << "rss_idle_kib=" << idle << " rss_peak_kib=" << status_kib("VmHWM") << std::endl;
  runtime->stop();
  std::_Exit(0);  // the service threads are abandoned, as at a real quit
}

struct Sender {
  explicit Sender(std::uint16_t port) {
    folder = std::filesystem::temp_directory_path() / ("zd-bench-send-" + std::to_string(::getpid()));
    store = store_in(folder, kSenderId);
    store->add_peer({kReceiverId, "Empfänger", kToken, "desktop", "linux", "127.0.0.1", port});
    runtime = zd::Runtime::create(store, std::make_shared<zd::EventChannel>(), zd::system_clock());
    target.device_id = kReceiverId;
    target.ip = "127.0.0.1";
    target.port = port;
    target.paired = true;
  }
  ~Sender() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  std::shared_ptr<zd::ConfigStore> store;
  std::shared_ptr<zd::Runtime> runtime;
  zd::SeenDevice target;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int send_one(std::uint16_t port, const std::string& file) {
  Sender sender(port);
  const long idle = status_kib("VmRSS");
  std::int64_t last = 0;
  const auto start = std::chrono::steady_clock::now();
  sender.runtime->send_file(sender.target, file, [&](std::int64_t sent, std::int64_t) { last = sent; });
  const double elapsed = seconds_since(start);
  std::cout << "seconds=" << elapsed << " bytes=" << last << " rss_idle_kib=" << idle
            << " rss_peak_kib=" << status_kib("VmHWM") << std::endl;
  return 0;
}

int send_many(std::uint16_t port, const std::string& dir) {
  Sender sender(port);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  const auto start = std::chrono::steady_clock::now();
  sender.runtime->preflight(sender.target);
  for (const auto& file : files) sender.runtime->send_file(sender.target, file, {});
  std::cout << "seconds=" << seconds_since(start) << " files=" << files.size() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) return serve(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]));
    if (mode == "send" && argc == 4) return send_one(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
    if (mode == "send-many" && argc == 4) return send_many(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: zd_upload_bench serve PORT COUNT | send PORT FILE | send-many PORT DIR\n";
  return 64;
}

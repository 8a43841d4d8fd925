// Upload benchmark driver: one process per side, so that each side's memory is measured on its own.
//
//   zd_upload_bench seed                  pairs the program whose HOME is $HOME with this sender (writes its
//                                         config.json), so that the real program can receive the uploads
//   zd_upload_bench seed-sender IP PORT   makes the program whose HOME is $HOME the bench sender, paired with a
//                                         receiver at IP:PORT that seed has paired
//   zd_upload_bench start-time PORT PROGRAM [ARGS...]
//                                         starts PROGRAM, prints "start_ms=…" once GET /status on PORT answers
//   zd_upload_bench send PORT FILE        one file through run_job; prints "seconds=… rss_idle_kib=… rss_peak_kib=…"
//   zd_upload_bench send-plain PORT FILE  the same to a receiver stored as a phone: no offer, no hash
//   zd_upload_bench send-many PORT DIR    one transfer run (run_transfer) over every file in DIR (sorted);
//                                         prints "seconds=… files=… window=100 first_ms=… last_ms=…"
//   zd_upload_bench send-many-plain PORT DIR
//                                         the same to a receiver stored as a phone
//   zd_upload_bench file-steps DIR COUNT  the receiver's own file steps alone, no network: COUNT times a new
//                                         10 KiB file in DIR made durable and named as an upload is; prints
//                                         "seconds=…" (the floor under the per-file cost on that disk)
//   zd_upload_bench send-repeat PORT FILE COUNT
//                                         the same, COUNT times the same file (one name)
//
// Run it through bench/run_upload_bench.sh, which also runs the baselines and prints medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <vector>

#include "common/event_channel.h"
#include "service/runtime.h"
#include "service/transfer_run.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/incoming_file.h"

namespace {

constexpr const char* SENDER_ID = "0badcafe-0000-4000-8000-000000000001";
constexpr const char* RECEIVER_ID = "0badcafe-0000-4000-8000-000000000002";
constexpr const char* TOKEN = "bench-token-bench-token-bench-token-bench-t";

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
  store->update([&](zd::Settings& settings) {
    settings.device_id = own_id;
    settings.device_name = own_id == SENDER_ID ? "Sender" : "Empfänger";
  });
  return store;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pairs the real program in $HOME with the bench sender, so that it accepts the sender's uploads.
int seed() {
  auto store = store_in({}, RECEIVER_ID);
  store->add_peer({SENDER_ID, "Sender", TOKEN, "desktop", "linux", "127.0.0.1", zd::HTTP_PORT});
  return 0;
}

// Makes the program in $HOME the bench sender, paired with a receiver at `ip`:`port` (seeded with seed), so
// that `zephyrdrop send` through it reaches that receiver.
int seed_sender(const std::string& ip, std::uint16_t port) {
  auto store = store_in({}, SENDER_ID);
  store->add_peer({RECEIVER_ID, "Empfänger", TOKEN, "desktop", "linux", ip, port});
  return 0;
}

// Launches the program given and polls GET /status on loopback every millisecond until it answers 200; prints
// the milliseconds from fork to that answer, then asks the program to quit and waits for it.
int start_time(std::uint16_t port, char** program) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(program[0], program);
    std::_Exit(127);
  }
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double answered = -1;
  while (seconds_since(start) < 20.0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      if (::read(fd, head, sizeof head - 1) >= 12 && std::string(head).rfind("HTTP/1.1 200", 0) == 0) {
        answered = seconds_since(start);
        ::close(fd);
        break;
      }
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("start_ms=%.1f\n", answered * 1000);
  std::fflush(stdout);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return answered < 0 ? 1 : 0;
}

struct Sender {
  // `role` of the receiver as this sender stores it: another desktop gets verified uploads, a phone plain ones.
  explicit Sender(std::uint16_t port, const std::string& role = "desktop") {
    folder = std::filesystem::temp_directory_path() / ("zd-bench-send-" + std::to_string(::getpid()));
    store = store_in(folder, SENDER_ID);
    store->add_peer({RECEIVER_ID, "Empfänger", TOKEN, role, "linux", "127.0.0.1", port});
    runtime = zd::Runtime::create(store, std::make_shared<zd::EventChannel>(), zd::system_clock());
    target.device_id = RECEIVER_ID;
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

int send_one(std::uint16_t port, const std::string& file, const std::string& role) {
  Sender sender(port, role);
  const long idle = status_kib("VmRSS");
  std::int64_t last = 0;
  const auto start = std::chrono::steady_clock::now();
  // The window's and the command line's run, without the reachability check.
  zd::TransferJob job({file});
  zd::TransferObserver observer;
  observer.progress = [&](std::size_t, std::int64_t sent, std::int64_t) { last = sent; };
  job.observe(std::move(observer));
  zd::run_job(*sender.runtime, sender.target, job, false);
  const double elapsed = seconds_since(start);
  if (const zd::JobSnapshot end = job.snapshot(); end.state != zd::JobState::done) {
    std::cerr << "send failed: " << end.error << std::endl;
    return 1;
  }
  std::cout << "seconds=" << elapsed << " bytes=" << last << " rss_idle_kib=" << idle
            << " rss_peak_kib=" << status_kib("VmHWM") << std::endl;
  return 0;
}

// Mean milliseconds per file of the first and the last `window` files (fewer when the run is shorter).
void print_per_file(const std::vector<double>& each, std::size_t window) {
  window = std::min(window, each.size());
  double first = 0, last = 0;
  for (std::size_t i = 0; i < window; ++i) {
    first += each[i];
    last += each[each.size() - 1 - i];
  }
  std::cout << " window=" << window << " first_ms=" << first * 1000 / window << " last_ms=" << last * 1000 / window;
}

int send_list(std::uint16_t port, const std::vector<std::string>& files, const std::string& role = "desktop") {
  Sender sender(port, role);
  std::vector<double> each;
  each.reserve(files.size());
  const auto start = std::chrono::steady_clock::now();
  auto one = start;
  zd::TransferObserver observer;
  observer.started = [&](std::size_t) { one = std::chrono::steady_clock::now(); };
  observer.done = [&](std::size_t) { each.push_back(seconds_since(one)); };
  std::string failure;
  observer.failed = [&](std::size_t, const std::string& error) { failure = error; };
  // The same run as the window's and the command line's: one preflight, then the files in order.
  if (!zd::run_transfer(*sender.runtime, sender.target, files, observer)) {
    std::cerr << "send failed after " << each.size() << " files: " << failure << std::endl;
    return 1;
  }
  std::cout << "seconds=" << seconds_since(start) << " files=" << files.size();
  print_per_file(each, 100);
  std::cout << std::endl;
  return 0;
}

int send_many(std::uint16_t port, const std::string& dir, const std::string& role) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return send_list(port, files, role);
}

// What every received file costs on the disk before it is answered: created under its temporary name,
// written, flushed, named, the folder flushed; the same calls as the receiver's, without a socket.
int file_steps(const std::string& dir, std::size_t count) {
  const std::string bytes(10240, 'z');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    zd::IncomingFile file(dir);
    file.write(bytes.data(), bytes.size());
    file.arrived(static_cast<std::int64_t>(bytes.size()));
    file.publish("f" + std::to_string(i) + ".bin");
  }
  std::cout << "seconds=" << seconds_since(start) << " files=" << count << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    auto port = [&] { return static_cast<std::uint16_t>(std::stoi(argv[2])); };
    if (mode == "seed" && argc == 2) return seed();
    if (mode == "seed-sender" && argc == 4) return seed_sender(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])));
    if (mode == "start-time" && argc >= 4) return start_time(port(), argv + 3);
    if (mode == "send" && argc == 4) return send_one(port(), argv[3], "desktop");
    if (mode == "send-plain" && argc == 4) return send_one(port(), argv[3], "android");
    if (mode == "send-many" && argc == 4) return send_many(port(), argv[3], "desktop");
    if (mode == "send-many-plain" && argc == 4) return send_many(port(), argv[3], "android");
    if (mode == "file-steps" && argc == 4) return file_steps(argv[2], std::stoul(argv[3]));
    if (mode == "send-repeat" && argc == 5)
      return send_list(port(), std::vector<std::string>(std::stoul(argv[4]), argv[3]));
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << std::endl;
    return 1;
  }
  std::cerr
      << "usage: zd_upload_bench seed | seed-sender IP PORT | start-time PORT PROGRAM [ARGS...] | send PORT FILE | "
         "send-plain PORT FILE | send-many PORT DIR | send-many-plain PORT DIR | file-steps DIR COUNT | "
         "send-repeat PORT FILE COUNT\n";
  return 64;
}

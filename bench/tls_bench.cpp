// Encrypted against plain verified uploads between two desktops, in one process over loopback (run it through
// scripts/in-netns):
//
//   zd_tls_bench [--dir DIR] [--mib N] [--repeat R] [--rate MB/s]
//
// Per round and as medians: the rate of a verified N MiB upload (default 1024) over a plain pair and over a pair
// whose keys are pinned (TLS 1.3, the cipher OpenSSL picks), and the process's CPU seconds per GiB for each (both
// sides, the sender's hash thread included, since both run here). --rate holds the sender to about that many
// MB/s (a LAN instead of loopback; 312 is about 2.5 Gbit/s).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/event_channel.h"
#include "service/runtime.h"
#include "storage/config_store.h"

namespace fs = std::filesystem;

namespace {

// Each side stores its own id and a peer record under the other's id. Both records carry the same
// TOKEN, so the ids and the token have to match across the two stores set up in main.
constexpr const char* SENDER_ID = "0badcafe-0000-4000-8000-00000000001a";
constexpr const char* RECEIVER_ID = "0badcafe-0000-4000-8000-00000000001b";
constexpr const char* TOKEN = "tls-bench-token-tls-bench-token-tls-bench-t";
constexpr std::uint16_t PORT = 18765;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its argument by value, so sorting leaves the caller's round order alone. An even count
// averages the two middle values: {3, 1, 10, 2} gives (2 + 3) / 2 = 2.5. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// User plus system time of all threads since the process began. Only the difference between two
// calls says anything about one upload.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  std::int64_t mib = 1024;
  int repeat = 5;
  // Kept in bytes per second: --rate 312 becomes 312,000,000. Zero or less means no limit.
  double rate = 0;
  // Flags are read in pairs, so a last flag without a value is ignored, and an unknown flag is
  // skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--mib")
      mib = std::atoll(argv[i + 1]);
    else if (flag == "--repeat")
      repeat = std::atoi(argv[i + 1]);
    else if (flag == "--rate")
      rate = std::atof(argv[i + 1]) * 1e6;
  }
  if (dir.empty()) dir = fs::temp_directory_path() / ("zd-tls-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);

  const fs::path source = dir / "quelle.bin";
  const std::int64_t size = mib << 20;
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    // The fixed seed makes every run with the same --mib send identical bytes.
    std::mt19937_64 random(2);
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(piece.size())) {
      for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(piece.data() + i, &v, 8);
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }

  // Both runtimes share one process and one HOME, so each store gets a folder of its own to hold a
  // separate device id.
  auto receiver_store = std::make_shared<zd::ConfigStore>(dir / "recv-config", zd::system_clock());
  receiver_store->update([](zd::Settings& settings) { settings.device_id = RECEIVER_ID; });
  receiver_store->add_peer({SENDER_ID, "Sender", TOKEN, "desktop", "linux", "127.0.0.1", zd::HTTP_PORT});
  zd::RuntimeOptions options;
  options.http_port = PORT;
  options.bind_address = "127.0.0.1";
  options.discovery_port = 0;
  options.discovery_send_port = 0;
  auto receiver =
      zd::Runtime::create(receiver_store, std::make_shared<zd::EventChannel>(), zd::system_clock(), options);
  receiver->set_enabled(true);
  receiver->start();
  // Waits for the server to report a port, for at most 100 × 20 ms = 2 s, then goes on either way.
  for (int i = 0; i < 100 && receiver->http_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto sender_store = std::make_shared<zd::ConfigStore>(dir / "send-config", zd::system_clock());
  sender_store->update([](zd::Settings& settings) { settings.device_id = SENDER_ID; });
  sender_store->add_peer({RECEIVER_ID, "Empfänger", TOKEN, "desktop", "linux", "127.0.0.1", PORT});
  auto sender = zd::Runtime::create(sender_store, std::make_shared<zd::EventChannel>(), zd::system_clock());
  zd::SeenDevice target;
  target.device_id = RECEIVER_ID;
  target.role = "desktop";
  target.ip = "127.0.0.1";
  target.port = PORT;
  // Pins or forgets in both directions, because each side keeps its own record of the other's
  // public key. Call it before each send: the setting lasts until the next call.
  const auto secure = [&](bool on) {
    if (on) {
      sender->trust().pins().pin(RECEIVER_ID, receiver->trust().own_key().public_hex());
      receiver->trust().pins().pin(SENDER_ID, sender->trust().own_key().public_hex());
    } else {
      sender->trust().pins().forget(RECEIVER_ID);
      receiver->trust().pins().forget(SENDER_ID);
    }
  };
  const fs::path received = dir / "Downloads" / "Zephyrdrop" / "quelle.bin";
  struct Run {
    double seconds, cpu;
  };
  // Both figures are taken before the received file is deleted, so the deletion is not measured
  // and the next upload finds that name free again.
  const auto send = [&] {
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    sender->client().send_file(target, source.string(), [&](std::int64_t sent, std::int64_t) {
      if (rate <= 0) return;
      // The deadline counts from the start of the upload, not from the last callback: at 312 MB/s,
      // 624 MB sent is due 2 s after the start. A deadline already past returns at once, so a slow
      // stretch can be caught up.
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate)));
    });
    const Run run{since(start), cpu_seconds() - cpu};
    fs::remove(received);
    return run;
  };

  // Scales CPU time to one GiB: with --mib 512 this is 0.5, so 1.5 CPU seconds are reported as 3.
  const double gib = static_cast<double>(size) / (1u << 30);
  std::vector<double> plain, encrypted, plain_cpu, encrypted_cpu;
  // The two kinds alternate within a round, so a slow change in the machine's load touches both
  // medians alike.
  for (int r = 0; r < repeat; ++r) {
    secure(false);
    const Run p = send();
    secure(true);
    const Run e = send();
    plain.push_back(p.seconds);
    encrypted.push_back(e.seconds);
    plain_cpu.push_back(p.cpu / gib);
    encrypted_cpu.push_back(e.cpu / gib);
    std::printf("round %d: plain %.0f MB/s (%.2f CPU s/GiB), encrypted %.0f MB/s (%.2f CPU s/GiB)\n", r,
                size / p.seconds / 1e6, p.cpu / gib, size / e.seconds / 1e6, e.cpu / gib);
  }
  // These are medians of seconds, turned into rates only when printed. The ratio of the rates is
  // therefore p / e: 2 s plain against 2.5 s encrypted prints 0.80.
  const double p = median(plain), e = median(encrypted);
  if (rate > 0) std::printf("sender held to %.0f MB/s\n", rate / 1e6);
  std::printf(
      "median of %d, %lld MiB, verified: plain %.0f MB/s, encrypted %.0f MB/s, encrypted / plain %.2f; CPU per GiB "
      "(both sides) plain %.2f s, encrypted %.2f s\n",
      repeat, static_cast<long long>(mib), size / p / 1e6, size / e / 1e6, p / e, median(plain_cpu),
      median(encrypted_cpu));
  // Stopped before the folder holding its settings and downloads is removed.
  receiver->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

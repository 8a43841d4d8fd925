// Verified and resumed uploads, in one process over loopback (run it through scripts/in-netns):
//
//   zd_resume_bench [--dir DIR] [--mib N] [--repeat R] [--rate MB/s]
//
// Prints this machine's SHA-256 rate (the backend in use, and libsodium's for comparison), then per round and as
// medians: the upload rate of an N MiB file (default 2048) as to a phone (no hash, zero-copy paths) and verified
// between two desktops; and the time to finish a transfer that was cut at 90 %, resumed, against sending it
// again from zero. DIR (default a fresh folder under /tmp) holds the source file and the receiver's HOME.
// --rate holds the sender to about that many MB/s (a LAN instead of loopback; 0, the default: no limit).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/event_channel.h"
#include "common/sha256.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/partial_parts.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* SENDER_ID = "0badcafe-0000-4000-8000-00000000000a";
constexpr const char* RECEIVER_ID = "0badcafe-0000-4000-8000-00000000000b";
constexpr const char* TOKEN = "resume-bench-token-resume-bench-token-resum";
constexpr std::uint16_t PORT = 18765;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

struct CutAt {};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  std::int64_t mib = 2048;
  int repeat = 3;
  double rate = 0;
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
  if (sodium_init() < 0) return 1;
  if (dir.empty()) dir = fs::temp_directory_path() / ("zd-resume-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  std::printf("load before: %s; cpus %u\n", loadavg().c_str(), std::thread::hardware_concurrency());

  // Hash rate over 512 MiB in memory.
  {
    std::vector<unsigned char> buffer(512u << 20);
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(buffer.data() + i, &v, 8);
    }
    auto start = Clock::now();
    zd::Sha256 hash;
    hash.update(buffer.data(), buffer.size());
    (void)hash.finish();
    const double ours = buffer.size() / since(start) / 1e9;
    start = Clock::now();
    unsigned char out[32];
    crypto_hash_sha256(out, buffer.data(), buffer.size());
    const double sodium = buffer.size() / since(start) / 1e9;
    std::printf("sha256 %s: %.2f GB/s; libsodium: %.2f GB/s\n", zd::Sha256::backend(), ours, sodium);
  }

  const fs::path source = dir / "quelle.bin";
  const std::int64_t size = mib << 20;
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    std::mt19937_64 random(2);
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(piece.size())) {
      for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(piece.data() + i, &v, 8);
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }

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
  for (int i = 0; i < 100 && receiver->http_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto sender_store = std::make_shared<zd::ConfigStore>(dir / "send-config", zd::system_clock());
  sender_store->update([](zd::Settings& settings) { settings.device_id = SENDER_ID; });
  auto sender = zd::Runtime::create(sender_store, std::make_shared<zd::EventChannel>(), zd::system_clock());
  zd::SeenDevice target;
  target.device_id = RECEIVER_ID;
  target.ip = "127.0.0.1";
  target.port = PORT;
  const auto pair_as = [&](const char* role) {
    sender_store->add_peer({RECEIVER_ID, "Empfänger", TOKEN, role, "linux", "127.0.0.1", PORT});
  };
  const fs::path received = dir / "Downloads" / "Zephyrdrop" / "quelle.bin";
  const fs::path parts = zd::parts_folder(dir / "Downloads" / "Zephyrdrop");
  // Holds the average rate of this send to `rate`, counted from its first byte.
  const auto paced = [&](std::int64_t from, Clock::time_point start) {
    return [=](std::int64_t sent, std::int64_t) {
      if (rate <= 0) return;
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((sent - from) / rate));
      std::this_thread::sleep_until(due);
    };
  };
  const auto send = [&](std::int64_t from) {
    const auto start = Clock::now();
    sender->client().send_file(target, source.string(), paced(from, start));
    const double seconds = since(start);
    fs::remove(received);
    return seconds;
  };

  std::vector<double> plain, verified, resumed;
  for (int r = 0; r < repeat; ++r) {
    pair_as("android");  // never asked: today's upload
    plain.push_back(send(0));
    pair_as("desktop");
    verified.push_back(send(0));
    // Cut at 90 %: the sender stops there, as when it quits; the receiver keeps the part.
    try {
      const auto pace = paced(0, Clock::now());
      sender->client().send_file(target, source.string(), [&](std::int64_t sent, std::int64_t total) {
        if (sent >= total / 10 * 9) throw CutAt{};
        pace(sent, total);
      });
    } catch (const CutAt&) {
    }
    bool kept = false;
    for (int i = 0; i < 500 && !kept; ++i) {
      std::error_code ec;
      for (fs::directory_iterator it(parts, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        kept = kept || it->path().extension() == ".json";
      if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!kept) std::printf("round %d: no part was kept\n", r);
    resumed.push_back(send(size / 10 * 9));
    std::printf("round %d: plain %.0f MB/s, verified %.0f MB/s, resumed after 90 %% %.2f s, from zero %.2f s\n", r,
                size / plain.back() / 1e6, size / verified.back() / 1e6, resumed.back(), verified.back());
  }
  const double p = median(plain), v = median(verified), s = median(resumed);
  if (rate > 0) std::printf("sender held to %.0f MB/s\n", rate / 1e6);
  std::printf(
      "median of %d, %lld MiB: plain %.0f MB/s, verified %.0f MB/s (%.1f %% slower); resumed after 90 %% "
      "%.2f s against %.2f s from zero\n",
      repeat, static_cast<long long>(mib), size / p / 1e6, size / v / 1e6, (v / p - 1) * 100, s, v);
  std::printf("load after: %s\n", loadavg().c_str());
  receiver->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

// Memory over a long stretch of mixed traffic: zd_soak_bench [SECONDS (600)]
// Builds the real window on the offscreen platform in a temporary HOME and pairs it with a second Runtime on
// loopback. For SECONDS, that peer sends pings, clipboard texts and small files, while strangers ask for
// /status, send requests without or with a wrong token, guess pairing codes, send junk and discovery
// datagrams. Prints the resident set size after start-up, every minute and at the end.
// Run it in a network namespace of its own (bench/run_soak_bench.sh does).
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/http_client.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "window_with_peer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A field of /proc/self/status in KiB: VmRSS, or RssAnon (the heap and stacks, which a leak makes grow;
// unlike VmRSS it does not shrink when the system drops file pages under memory pressure).
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

std::string memory_text() {
  return "RSS " + std::to_string(status_kib("VmRSS:")) + " KiB (anonymous " + std::to_string(status_kib("RssAnon:")) +
         " KiB)";
}

struct Counts {
  std::atomic<long> pings{0}, clipboards{0}, files{0}, peer_failures{0};
  std::atomic<long> strangers{0}, datagrams{0};
};

void send_datagram(const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8766);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const fs::path home = zd::bench::use_fresh_home("zd-soak-home");
  const fs::path data = zd::bench::make_temp("zd-soak-files");

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  zd::bench::WindowWithPeer pair = zd::bench::WindowWithPeer::open("zd-soak-peer", "soak-token", 18766);
  zd::App* app = pair.app.get();
  const std::shared_ptr<zd::Runtime>& peer = pair.peer;
  const zd::SeenDevice& target = pair.window_seen;

  const fs::path small = data / "notiz.txt";
  std::ofstream(small, std::ios::binary) << std::string(4096, 'n');

  // Settle, then take the starting figure.
  QEventLoop settle;
  QTimer::singleShot(2000, &settle, &QEventLoop::quit);
  settle.exec();
  const long rss_start = status_kib("VmRSS:");
  const long anon_start = status_kib("RssAnon:");
  std::printf("start: %s\n", memory_text().c_str());
  std::fflush(stdout);

  Counts counts;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The paired peer: mostly pings, some clipboard texts, now and then a small file.
  threads.emplace_back([&] {
    for (long i = 0; !stop; ++i) {
      try {
        if (i % 20 == 19) {
          peer->client().send_file(target, small.string(), [](std::int64_t, std::int64_t) {});
          ++counts.files;
        } else if (i % 5 == 4) {
          peer->client().send_clipboard(target, "Notiz " + std::to_string(i), false);
          ++counts.clipboards;
        } else {
          peer->client().send_ping(target);
          ++counts.pings;
        }
      } catch (const std::exception&) {
        ++counts.peer_failures;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Strangers on the same host: status, missing and wrong tokens, code guesses, junk, announcements.
  threads.emplace_back([&] {
    for (long i = 0; !stop; ++i) {
      try {
        switch (i % 6) {
          case 0:
            zd::http_request("127.0.0.1", 8765, "GET", "/status", {}, {}, 2.0);
            break;
          case 1:
            zd::http_request("127.0.0.1", 8765, "POST", "/ping", {{"Content-Type", "application/json"}},
                             R"({"message":"hallo"})", 2.0);
            break;
          case 2:
            zd::http_request("127.0.0.1", 8765, "POST", "/upload",
                             {{"X-ZD-Device-ID", pair.peer_id},
                              {"X-ZD-Token", "falsch"},
                              {"X-ZD-File-Name", "x.bin"},
                              {"Content-Length", "3"}},
                             "abc", 2.0);
            break;
          case 3:
            zd::http_request("127.0.0.1", 8765, "POST", "/pair", {{"Content-Type", "application/json"}},
                             R"({"protocol":5,"deviceId":"11111111-2222-4333-8444-)" +
                                 std::to_string(100000000000 + i) + R"(","name":"Fremd","code":"000000"})",
                             2.0);
            break;
          case 4:
            zd::http_request("127.0.0.1", 8765, "GET", "/gibt-es-nicht-" + std::to_string(i), {}, {}, 2.0);
            break;
          default:
            send_datagram(R"({"protocol":5,"deviceId":"aaaaaaaa-2222-4333-8444-)" + std::to_string(100000000000 + i) +
                          R"(","name":"Fremd )" + std::to_string(i) +
                          R"(","role":"phone","platform":"android",)"
                          R"("port":8765,"pairingAvailable":true})");
            ++counts.datagrams;
            break;
        }
        ++counts.strangers;
      } catch (const std::exception&) {
        ++counts.strangers;
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  QElapsedTimer elapsed;
  elapsed.start();
  QTimer minute;
  QObject::connect(&minute, &QTimer::timeout, [&] {
    std::printf("%3llds: %s · pings %ld, clipboard %ld, files %ld, peer failures %ld, strangers %ld\n",
                static_cast<long long>(elapsed.elapsed() / 1000), memory_text().c_str(), counts.pings.load(),
                counts.clipboards.load(), counts.files.load(), counts.peer_failures.load(), counts.strangers.load());
    std::fflush(stdout);
    // The received files pile up like in real life; the history keeps its own bound.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / "Downloads" / "Zephyrdrop", ec))
      fs::remove(entry.path(), ec);
  });
  minute.start(60000);
  QEventLoop run;
  QTimer::singleShot(seconds * 1000, &run, &QEventLoop::quit);
  run.exec();
  stop = true;
  for (auto& t : threads) t.join();
  // What is still queued is handled before the end figure.
  QEventLoop drain;
  QTimer::singleShot(1500, &drain, &QEventLoop::quit);
  drain.exec();
  const long rss_end = status_kib("VmRSS:");
  const long anon_end = status_kib("RssAnon:");
  std::printf(
      "end: RSS %ld KiB (start %ld KiB, %+ld KiB), anonymous %ld KiB (start %ld KiB, %+ld KiB) · pings %ld, clipboard "
      "%ld, files %ld, peer failures %ld, "
      "stranger requests %ld (datagrams %ld) · log lines %d\n",
      rss_end, rss_start, rss_end - rss_start, anon_end, anon_start, anon_end - anon_start, counts.pings.load(),
      counts.clipboards.load(), counts.files.load(), counts.peer_failures.load(), counts.strangers.load(),
      counts.datagrams.load(),
      app->findChild<QPlainTextEdit*>(QStringLiteral("log_text"))->document()->blockCount() - 1);
  pair.app.reset();
  peer->stop();
  for (const fs::path& p : {home, pair.peer_folder, data}) fs::remove_all(p);
  return 0;
}

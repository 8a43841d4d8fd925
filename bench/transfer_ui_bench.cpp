// How responsive the window stays while the pump handles the events of a long run.
// zd_transfer_ui_bench [FILES (200)] [FILE_KIB (256)] [RUNS (3)]
// Builds the real window on the offscreen platform in a temporary HOME, pairs it with a second Runtime on
// loopback, sends FILES files of FILE_KIB each and measures, with a 2 ms heartbeat timer on the UI thread,
// the longest gap between two beats while the run is under way, against an idle stretch of the same length.
// Run it in a network namespace of its own (bench/run_transfer_ui_bench.sh does).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "window_with_peer.h"
#include "ui/send_panel.h"
#include "ui/transfer_run.h"

namespace fs = std::filesystem;

namespace {

struct Beats {
  std::vector<double> gaps_ms;
  std::int64_t last_ns = -1;
  QElapsedTimer clock;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs the event loop until the condition holds (QTest::qWait sleeps between rounds, which would show as gaps).
bool run_until(const std::function<bool()>& done, int timeout_ms) {
  QEventLoop loop;
  QTimer check;
  QElapsedTimer elapsed;
  elapsed.start();
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done() || elapsed.elapsed() > timeout_ms) loop.quit();
  });
  check.start(1);
  loop.exec();
  return done();
}

void run_for(int ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  run_until([&] { return elapsed.elapsed() >= ms; }, ms + 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path home = zd::bench::use_fresh_home("zd-ui-bench-home");
  const fs::path data = zd::bench::make_temp("zd-ui-bench-files");

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  zd::bench::WindowWithPeer pair = zd::bench::WindowWithPeer::open("zd-ui-bench-peer", "bench-token");
  zd::App* app = pair.app.get();
  const std::shared_ptr<zd::Runtime>& peer = pair.peer;

  std::vector<std::string> paths;
  const std::string block(static_cast<std::size_t>(kib) * 1024, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path p = data / ("datei-" + std::to_string(i) + ".bin");
    std::ofstream(p, std::ios::binary) << block;
    paths.push_back(p.string());
  }

  Beats beats;
  beats.clock.start();
  QTimer heartbeat;
  heartbeat.setTimerType(Qt::PreciseTimer);
  heartbeat.setInterval(2);
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const std::int64_t now = beats.clock.nsecsElapsed();
    if (beats.last_ns >= 0) beats.gaps_ms.push_back(static_cast<double>(now - beats.last_ns) / 1e6);
    beats.last_ns = now;
  });
  heartbeat.start();
  run_for(1500);  // the first device refresh finds the peer

  std::printf("files=%d size=%d KiB each\n", files, kib);
  for (int run = 0; run < runs; ++run) {
    app->send_panel().list().clear();
    app->send_panel().add_paths(paths);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / "Downloads" / "Zephyrdrop", ec)) fs::remove(entry.path());

    beats.gaps_ms.clear();
    beats.last_ns = -1;
    QElapsedTimer took;
    took.start();
    app->transfer().start_send();
    if (!run_until([&] { return !app->send_panel().running(); }, 600000)) {
      std::fprintf(stderr, "the run did not end\n");
      return 1;
    }
    const double run_ms = static_cast<double>(took.nsecsElapsed()) / 1e6;
    const std::vector<double> during = beats.gaps_ms;
    std::size_t done = 0;
    for (const auto& item : app->send_panel().list().entries()) done += item.state == zd::EntryState::done;

    beats.gaps_ms.clear();
    beats.last_ns = -1;
    run_for(static_cast<int>(std::max(300.0, run_ms)));
    const std::vector<double> idle = beats.gaps_ms;
    std::printf(
        "run %d: %zu/%d sent in %.0f ms; heartbeat gap during run: max %.1f ms, p99 %.1f ms (%zu beats); "
        "idle: max %.1f ms, p99 %.1f ms\n",
        run + 1, done, files, run_ms, percentile(during, 1.0), percentile(during, 0.99), during.size(),
        percentile(idle, 1.0), percentile(idle, 0.99));
  }
  heartbeat.stop();
  pair.app.reset();
  peer->stop();
  for (const fs::path& p : {home, pair.peer_folder, data}) fs::remove_all(p);
  return 0;
}

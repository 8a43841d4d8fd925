// Saves the settings store over and over until it is killed. The crash test kills it at random moments
// and checks that config.json is always a complete file.
#include <cstdio>
#include <exception>
#include <string>

#include "common/clock.h"
#include "storage/config_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    zd::ConfigStore store(std::filesystem::path(argv[1]), zd::system_clock());
    std::printf("ready %s\n", store.identity().device_id.c_str());
    std::fflush(stdout);
    // Long names make every save big enough that a kill often lands in the middle of writing.
    const std::string padding(400, 'x');
    for (long i = 0;; ++i) {
      store.add_received_file("/home/u/Downloads/Zephyrdrop/Datei-" + std::to_string(i) + "-" + padding, i, "Gerät ü");
      store.update_peer_endpoint("peer-1", "10.0.0." + std::to_string(i % 200 + 1), 8765);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

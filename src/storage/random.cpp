#include "storage/random.h"

#include <sodium.h>

#include <stdexcept>

namespace zd {

void ensure_sodium() {
  // sodium_init is safe to call from several threads; its answer does not change within a run.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("Zufallsquelle nicht verfügbar.");
}

}  // namespace zd

#include "service/runtime.h"

namespace zd {

std::string Runtime::_discovery_payload() const { return {}; }
void Runtime::_discovery_loop() {
  while (!stop_event.wait_for(3600.0)) {
  }
}

}  // namespace zd

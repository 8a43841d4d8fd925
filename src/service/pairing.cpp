#include <stdexcept>

#include "service/handler.h"
#include "service/runtime.h"

namespace zd {

// Until pairing exists no request authenticates.
std::optional<Peer> Handler::authenticated_peer() { return std::nullopt; }
void Handler::handle_pair() { throw std::runtime_error("Kopplung ist noch nicht verfügbar."); }
Peer Runtime::pair(const SeenDevice&, const std::string&) { throw std::logic_error("pair: not built yet"); }

}  // namespace zd

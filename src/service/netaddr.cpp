#include "service/netaddr.h"

namespace zd {
// Not built yet.
}  // namespace zd

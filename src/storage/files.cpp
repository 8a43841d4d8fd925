#include "storage/files.h"

namespace zd {
// Not built yet.
}  // namespace zd

#pragma once
// libsodium's random source, made ready once before the first token, code or id is drawn.

namespace zd {

// Initialises libsodium on the first call; throws std::runtime_error when the system offers no random source.
void ensure_sodium();

}  // namespace zd

#pragma once
// Bytes as lower-case hex text: digests, random ids, signatures.
#include <cstddef>
#include <string>

namespace zd {

std::string hex_text(const void* data, std::size_t size);

}  // namespace zd

#include "common/sha256.h"

#include <cstring>

#ifdef ZD_HAVE_OPENSSL
// The low-level interface: it exposes the chaining words, which EVP does not, and is as fast.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#else
#include <sodium.h>
#endif

namespace zd {

#ifdef ZD_HAVE_OPENSSL

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  SHA256_Update(&state_->ctx, data, size);
  length_ += size;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &state_->ctx);
  SHA256_Init(&state_->ctx);
  length_ = 0;
  return digest;
}

Sha256::Midstate Sha256::midstate() const {
  Midstate state;
  for (std::size_t i = 0; i < 8; ++i) state.words[i] = state_->ctx.h[i];
  state.length = length_ - state_->ctx.num;
  return state;
}

bool Sha256::restore(const Midstate& state) {
  SHA256_Init(&state_->ctx);
  length_ = 0;
  if (state.length % 64 != 0) return false;
  for (std::size_t i = 0; i < 8; ++i) state_->ctx.h[i] = state.words[i];
  const std::uint64_t bits = state.length * 8;
  state_->ctx.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
  state_->ctx.Nh = static_cast<SHA_LONG>(bits >> 32);
  state_->ctx.num = 0;
  length_ = state.length;
  return true;
}

const char* Sha256::backend() { return "openssl"; }

#else

struct Sha256::State {
  crypto_hash_sha256_state ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_->ctx, static_cast<const unsigned char*>(data), size);
  length_ += size;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(&state_->ctx, digest.data());
  crypto_hash_sha256_init(&state_->ctx);
  length_ = 0;
  return digest;
}

Sha256::Midstate Sha256::midstate() const {
  Midstate state;
  for (std::size_t i = 0; i < 8; ++i) state.words[i] = state_->ctx.state[i];
  state.length = length_ - length_ % 64;
  return state;
}

bool Sha256::restore(const Midstate& state) {
  crypto_hash_sha256_init(&state_->ctx);
  length_ = 0;
  if (state.length % 64 != 0) return false;
  for (std::size_t i = 0; i < 8; ++i) state_->ctx.state[i] = state.words[i];
  state_->ctx.count = state.length * 8;  // libsodium counts bits
  length_ = state.length;
  return true;
}

const char* Sha256::backend() { return "libsodium"; }

#endif

Sha256::~Sha256() = default;

std::string Sha256::hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace zd

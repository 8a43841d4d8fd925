/*
 * Computes SHA-256 digests, from bytes handed over directly or from a file that may still be
 * growing. One of two backends is compiled in behind the same State wrapper. FileHasher keeps two
 * positions: available_, raised by the owner through advance() and finish(), and hashed_, raised
 * by whoever does the hashing. With enough bytes waiting, a worker thread in run() chases
 * available_, and both sides meet at mutex_ and changed_; otherwise finish() reads the file
 * itself. finish() comes last, as it ends the digest.
 */
#include "common/sha256.h"

#include "common/hex.h"
#include "common/threads.h"

#include <algorithm>
#include <cstring>
#include <fstream>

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

void Sha256::update(const void* data, std::size_t size) { SHA256_Update(&state_->ctx, data, size); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &state_->ctx);
  // Final uses up the context, so the next update() needs a newly initialised one.
  SHA256_Init(&state_->ctx);
  return digest;
}

const char* Sha256::backend() { return "openssl"; }

#else

struct Sha256::State {
  crypto_hash_sha256_state ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_->ctx, static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(&state_->ctx, digest.data());
  crypto_hash_sha256_init(&state_->ctx);
  return digest;
}

const char* Sha256::backend() { return "libsodium"; }

#endif

// Defaulted here and not in the header, because unique_ptr can delete State only where its
// definition is known.
Sha256::~Sha256() = default;

std::string Sha256::hex(const Sha256Digest& digest) { return hex_text(digest.data(), digest.size()); }

FileHasher::FileHasher(const std::filesystem::path& path, std::int64_t available) : path_(path), available_(available) {
  start_if_worth_it();
}

FileHasher::~FileHasher() {
  if (!thread_.joinable()) return;
  {
    // Set under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep. An unfinished hash is dropped.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FileHasher::start_if_worth_it() {
  // Only the owner calls this (from the constructor, advance or finish), so thread_ needs no lock.
  // Without a thread to be had the bytes are hashed inline by finish(): slower, never a failed upload.
  if (!thread_.joinable() && !no_thread_ && available_ - hashed_ >= INLINE_BYTES) {
    std::optional<std::thread> started = try_start_thread("zd-hash", [this] { run(); });
    if (started)
      thread_ = std::move(*started);
    else
      no_thread_ = true;
  }
}

void FileHasher::advance(std::int64_t available) {
  if (!thread_.joinable()) {
    available_ = std::max(available_, available);
    start_if_worth_it();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    available_ = std::max(available_, available);
  }
  changed_.notify_all();
}

std::optional<Sha256Digest> FileHasher::finish(std::int64_t total) {
  if (!thread_.joinable()) {
    // No worker exists yet, so available_ needs no lock. These last bytes may be the ones that
    // reach INLINE_BYTES: 1048576 unhashed bytes start a thread, 1048575 do not.
    available_ = std::max(available_, total);
    start_if_worth_it();
  }
  if (!thread_.joinable()) {
    if (!hash_inline(total)) return std::nullopt;
    return hash_.finish();
  }
  advance(total);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || hashed_ >= total; });
  // More bytes hashed than asked for is a failure too, since the digest would cover a longer
  // prefix.
  if (failed_ || hashed_ != total) return std::nullopt;
  return hash_.finish();
}

bool FileHasher::hash_inline(std::int64_t total) {
  std::ifstream in(path_, std::ios::binary);
  if (!in || !in.seekg(hashed_)) return false;
  char piece[16384];
  while (hashed_ < total) {
    // For 40000 bytes the pieces are 16384, 16384 and 7232.
    const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(sizeof piece, total - hashed_));
    in.read(piece, want);
    if (in.gcount() != want) return false;
    hash_.update(piece, static_cast<std::size_t>(want));
    hashed_ += want;
  }
  return true;
}

void FileHasher::run() {
  constexpr std::int64_t PIECE = 1 << 20;
  std::unique_ptr<char[]> piece(new char[PIECE]);
  std::ifstream in(path_, std::ios::binary);
  std::unique_lock lock(mutex_);
  if (!in) {
    failed_ = true;
    changed_.notify_all();  // finish() may wait already
  }
  while (!failed_) {
    changed_.wait(lock, [&] { return stop_ || hashed_ < available_; });
    if (stop_) break;
    const std::int64_t at = hashed_;
    const auto want = static_cast<std::streamsize>(std::min(PIECE, available_ - hashed_));
    // Reading and hashing run without the mutex, so advance() is not held up by the disk. The
    // owner leaves hash_ alone until hashed_ has reached its total.
    lock.unlock();
    // Each read starts where the last ended: the file grew meanwhile, and a stream at its old end would stay there.
    in.clear();
    in.seekg(at);
    in.read(piece.get(), want);
    const bool complete = in.gcount() == want;
    if (complete) hash_.update(piece.get(), static_cast<std::size_t>(want));
    lock.lock();
    if (complete)
      hashed_ += want;
    else
      failed_ = true;
    changed_.notify_all();
  }
}

}  // namespace zd

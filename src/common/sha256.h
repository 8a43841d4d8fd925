#pragma once
// SHA-256 in one pass over a stream of bytes. The fast backend is OpenSSL's (it uses the CPU's SHA
// instructions); where OpenSSL is missing (the Windows build) libsodium's.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

namespace zd {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Ends the hash; the object is then fresh again.
  Sha256Digest finish();

  // Lower-case hex of a digest.
  static std::string hex(const Sha256Digest& digest);
  // Which backend this build uses ("openssl" or "libsodium").
  static const char* backend();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Hashes a file on a thread of its own, as far as it is said to be there: behind the writer of a file that
// grows (a received one), or beside the sender of a complete one. The bytes hashed are the ones in the file,
// read back from the system's cache, so that the copy path's buffers never have to carry them. A small file
// is read and hashed by finish() itself: a thread and its hand-offs would cost more than the hash.
class FileHasher {
 public:
  FileHasher(const std::filesystem::path& path, std::int64_t available);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The file now holds this many bytes (never fewer than before).
  void advance(std::int64_t available);
  // Waits until the first `total` bytes are hashed; nothing when the file could not be read that far.
  std::optional<Sha256Digest> finish(std::int64_t total);

 private:
  // Below this many unhashed bytes no thread is started.
  static constexpr std::int64_t INLINE_BYTES = 1 << 20;
  void start_if_worth_it();
  void run();
  // Hashes from hashed_ up to `total` on the caller's thread; false when the file ends before.
  bool hash_inline(std::int64_t total);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t available_ = 0;
  std::int64_t hashed_ = 0;
  bool failed_ = false, stop_ = false;
  bool no_thread_ = false;  // the system gave none: finish() hashes inline
  Sha256 hash_;
  std::thread thread_;
};

}  // namespace zd

#pragma once
// A received file while it arrives: written under a temporary name of ours in the receive folder and given
// its final name only once it is complete and on disk, so that a quit, a kill or a power cut never leaves a
// partial file that looks like a received one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The temporary names: ".zephyrdrop-" + 32 random lower-case hex digits + ".part". Hidden on Linux, never
// given to a received file (see IncomingFile::publish), and the only names remove_partial_uploads touches.
bool is_partial_upload_name(std::string_view name);
// The hidden folder inside the receive folder that keeps the bytes of cut uploads for a later attempt.
inline constexpr std::string_view KEPT_PARTS_FOLDER = ".zephyrdrop-parts";

// Removes from `folder` the files of uploads that were interrupted by a quit, kill or crash: regular files
// with a temporary name that no running upload holds. Nothing else is touched; a missing folder is fine.
// Returns how many were removed.
std::size_t remove_partial_uploads(const std::filesystem::path& folder);

class IncomingFile {
 public:
  // How the complete file gets its final name without replacing anything there. `best` tries them in
  // this order, each where the file system does not support the one before it; tests pick one.
  enum class Naming {
    best,
    rename_noreplace,     // Linux renameat2(RENAME_NOREPLACE)
    hard_link,            // link to the final name, then unlink the temporary one
    reserve_then_rename,  // create the final name exclusively, then rename over our own empty file
  };

  // Creates a new temporary file in `folder` (which must exist). Failures are std::system_error whose
  // message is the system's text alone, without a path: it may go to the sender.
  explicit IncomingFile(const std::filesystem::path& folder, Naming naming = Naming::best);
  // Goes on with an unfinished file of ours at `existing` (created when missing), cut to its first `offset`
  // bytes and written on from there; publish names it in `folder` as above. For a part kept between two
  // attempts of one transfer.
  IncomingFile(const std::filesystem::path& folder, const std::filesystem::path& existing, std::int64_t offset,
               Naming naming = Naming::best);
#ifndef _WIN32
  // The same with `existing` reached through `existing_folder`, a descriptor of the folder that holds it (the
  // file object keeps a copy): the folder cannot be swapped for a link while the file is written or named.
  IncomingFile(const std::filesystem::path& folder, int existing_folder, const std::filesystem::path& existing,
               std::int64_t offset, Naming naming = Naming::best);
#endif
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  // Removes the temporary file unless it was published.
  ~IncomingFile();

  // Writes all bytes or fails (a full disk is a failure, never a short file).
  void write(const char* data, std::size_t size);
  // The parts one after the other, in as few calls as the system allows.
  void write_parts(const std::vector<std::string_view>& parts);

  // Says that the first `size` bytes of the file are written: the system starts putting them on disk now
  // (every few MiB), so that publish() has little left to wait for. Nothing is waited for here.
  void arrived(std::int64_t size) noexcept;

  // Flushes the file to disk, gives it the first free name that unique_path offers for `name` (when
  // another upload takes that name in the meantime, the next one) and flushes the folder, so that the name
  // lasts a power cut too. Never replaces anything. Returns the
  // final path. On failure the temporary file is removed.
  std::filesystem::path publish(std::string_view name);

  // Removes the published file again (its upload failed after all); errors are ignored.
  void withdraw() noexcept;

  // Closes the unfinished file and leaves it where it is for a later attempt: the destructor removes nothing.
  void keep() noexcept;

  const std::filesystem::path& temporary_path() const { return temporary_; }
#ifndef _WIN32
  // For moving body bytes into the file without a copy (at its current position); the file stays this object's.
  int descriptor() const { return fd_; }
#endif

 private:
  void close_quietly() noexcept;
  void discard() noexcept;
#ifdef _WIN32
  using SystemCode = unsigned long;  // GetLastError()
#else
  using SystemCode = int;  // errno
#endif
  [[noreturn]] void fail_with(SystemCode code);

  std::filesystem::path folder_;
  std::filesystem::path temporary_;
  std::filesystem::path published_;
  Naming naming_;
  bool published_ok_ = false;
  std::int64_t writing_out_ = 0;  // bytes handed to the system for writing out
#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
  void open_existing(std::int64_t offset);
  void close_folder() noexcept;

  int fd_ = -1;
  // The temporary file as the *at calls take it: a descriptor of our own of its folder and its name there, or
  // -1 and its whole path.
  int temporary_folder_ = -1;
  std::string temporary_name_;
#endif
};

}  // namespace zd

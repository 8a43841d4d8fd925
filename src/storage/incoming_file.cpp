#include "storage/incoming_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "storage/config_store.h"
#include "storage/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace zd {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = ".zephyrdrop-";
constexpr std::string_view SUFFIX = ".part";
constexpr std::size_t RANDOM_DIGITS = 32;
// Each attempt lost a race for a name to another upload; a few thousand in a row mean something else.
constexpr int MAX_NAME_ATTEMPTS = 10000;
// How much arrives before the next part of it is handed to the system for writing out.
constexpr std::int64_t WRITE_OUT_STEP = 8 << 20;

std::string new_partial_name() { return std::string(PREFIX) + random_hex_id() + std::string(SUFFIX); }

#ifdef _WIN32
HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

bool remove_if_abandoned(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return false;
  // An upload that still runs holds its file without sharing, so the deletion fails for it.
  return DeleteFileW(path.c_str()) != 0;
}
#else
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` (inside `folder`, a descriptor or AT_FDCWD) still names the open file `fd`.
bool names_file(int fd, int folder, const char* name) {
  struct stat open_file {
  }, named{};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(open_file, named);
}

bool remove_if_abandoned(const fs::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // A running upload (of another instance that shares this folder) holds the lock until its file has
  // its final name. A file system without locks cannot tell; at start nothing of ours runs, so it goes.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  const bool in_use = locked != 0 && errno == EWOULDBLOCK;
  const bool removed = !in_use && names_file(fd, AT_FDCWD, path.c_str()) && ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Puts the folder's entries on disk (a new name lasts a power cut only then): 0 or the error. A folder that
// cannot be opened for it, or a file system that cannot sync folders, is left as it is.
int sync_folder(const fs::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  int error = 0;
  if (::fsync(fd) != 0 && !unsupported(errno) && errno != EROFS) error = errno;
  ::close(fd);
  return error;
}
#endif

// A received file must never take one of our own names: a temporary one (the cleanup at start would take the
// file) or the folder of kept parts, without which no upload could keep a part. That one in any mix of cases,
// as a file system that ignores case (Windows, or a FAT disk on Linux) sees it.
bool is_reserved_name(std::string_view name) {
  if (is_partial_upload_name(name)) return true;
  return std::equal(name.begin(), name.end(), KEPT_PARTS_FOLDER.begin(), KEPT_PARTS_FOLDER.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

}  // namespace

bool is_partial_upload_name(std::string_view name) {
  if (name.size() != PREFIX.size() + RANDOM_DIGITS + SUFFIX.size()) return false;
  if (name.substr(0, PREFIX.size()) != PREFIX || name.substr(name.size() - SUFFIX.size()) != SUFFIX) return false;
  const std::string_view digits = name.substr(PREFIX.size(), RANDOM_DIGITS);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_partial_uploads(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (is_partial_upload_name(path_to_utf8(path.filename())) && remove_if_abandoned(path)) ++removed;
  }
  return removed;
}

void IncomingFile::fail_with(SystemCode code) {
#ifdef _WIN32
  throw std::system_error(static_cast<int>(code), std::system_category());
#else
  throw std::system_error(static_cast<int>(code), std::generic_category());
#endif
}

#ifdef _WIN32

IncomingFile::IncomingFile(const fs::path& folder, Naming naming) : folder_(folder), naming_(naming) {
  const fs::path path = folder_ / new_partial_name();
  // Shared for reading only (the hash of a verified upload reads behind the writer): a start that cleans up
  // leftovers cannot delete the file while it is written.
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_with(GetLastError());
  handle_ = h;
  temporary_ = path;
}

IncomingFile::IncomingFile(const fs::path& folder, const fs::path& existing, std::int64_t offset, Naming naming)
    : folder_(folder), naming_(naming) {
  const HANDLE h = CreateFileW(existing.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_with(GetLastError());
  handle_ = h;
  temporary_ = existing;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    const DWORD error = GetLastError();
    CloseHandle(as_handle(std::exchange(handle_, INVALID_HANDLE_VALUE)));
    fail_with(error);
  }
}

void IncomingFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    DWORD done = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(as_handle(handle_), data, part, &done, nullptr)) fail_with(GetLastError());
    if (done == 0) fail_with(ERROR_DISK_FULL);
    data += done;
    size -= done;
  }
}

void IncomingFile::arrived(std::int64_t size) noexcept { writing_out_ = size; }

void IncomingFile::write_parts(const std::vector<std::string_view>& parts) {
  for (const std::string_view part : parts) write(part.data(), part.size());
}

fs::path IncomingFile::publish(std::string_view wanted) {
  std::string name(wanted);
  if (is_reserved_name(name)) name.insert(0, "_");
  if (!FlushFileBuffers(as_handle(handle_))) fail_with(GetLastError());
  const HANDLE h = as_handle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  if (!CloseHandle(h)) fail_with(GetLastError());
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = unique_path(folder_, name);
    // Without MOVEFILE_REPLACE_EXISTING: a name that another upload took meanwhile is never replaced.
    if (MoveFileExW(temporary_.c_str(), candidate.c_str(), MOVEFILE_WRITE_THROUGH)) {
      temporary_.clear();
      published_ = candidate;
      published_ok_ = true;
      return candidate;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) fail_with(error);
  }
  fail_with(ERROR_FILE_EXISTS);
}

void IncomingFile::withdraw() noexcept {
  if (!published_ok_) return;
  published_ok_ = false;
  DeleteFileW(published_.c_str());
}

void IncomingFile::close_quietly() noexcept {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(as_handle(std::exchange(handle_, INVALID_HANDLE_VALUE)));
}

void IncomingFile::discard() noexcept {
  close_quietly();
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());  // a failure leaves it to the next start
  temporary_.clear();
}

#else

IncomingFile::IncomingFile(const fs::path& folder, Naming naming) : folder_(folder), naming_(naming) {
  for (int attempt = 0;; ++attempt) {
    const fs::path path = folder_ / new_partial_name();
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail_with(errno);
    temporary_ = path;
    temporary_name_ = path.native();
    // Held until the file has its final name or is gone: a start that cleans up leftovers passes over a
    // locked file. Where the file system has no locks the file goes unlocked.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (names_file(fd_, AT_FDCWD, temporary_name_.c_str())) return;
    // A cleanup took the name away before the lock was ours: a fresh name.
    ::close(std::exchange(fd_, -1));
    temporary_.clear();
    temporary_name_.clear();
    if (attempt == 3) fail_with(ENOENT);
  }
}

IncomingFile::IncomingFile(const fs::path& folder, const fs::path& existing, std::int64_t offset, Naming naming)
    : folder_(folder), temporary_(existing), naming_(naming), temporary_name_(existing.native()) {
  open_existing(offset);
}

IncomingFile::IncomingFile(const fs::path& folder, int existing_folder, const fs::path& existing, std::int64_t offset,
                           Naming naming)
    : folder_(folder), temporary_(existing), naming_(naming), temporary_name_(existing.filename().native()) {
  temporary_folder_ = ::fcntl(existing_folder, F_DUPFD_CLOEXEC, 0);
  if (temporary_folder_ < 0) fail_with(errno);
  open_existing(offset);
}

void IncomingFile::open_existing(std::int64_t offset) {
  const int at = temporary_folder_ >= 0 ? temporary_folder_ : AT_FDCWD;
  do {
    fd_ = ::openat(at, temporary_name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    const int error = errno;
    close_folder();
    fail_with(error);
  }
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0) {
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    close_folder();
    fail_with(error);  // the part stays for the sweep to judge
  }
  writing_out_ = offset;  // the kept bytes were written out by the earlier attempt
}

void IncomingFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with(errno);
    }
    if (n == 0) fail_with(ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void IncomingFile::arrived(std::int64_t size) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
  if (size - writing_out_ < WRITE_OUT_STEP) return;
  // Only a start: a failure shows again in publish's flush, which waits for all of it.
  ::sync_file_range(fd_, writing_out_, size - writing_out_, SYNC_FILE_RANGE_WRITE);
  writing_out_ = size;
#else
  (void)size;
#endif
}

void IncomingFile::write_parts(const std::vector<std::string_view>& parts) {
  std::size_t next = 0;
  std::size_t skip = 0;  // bytes of parts[next] written already
  while (next < parts.size()) {
    iovec io[64];
    int count = 0;
    for (std::size_t i = next; i < parts.size() && count < 64; ++i) {
      const std::size_t from = i == next ? skip : 0;
      if (parts[i].size() == from) continue;
      io[count].iov_base = const_cast<char*>(parts[i].data() + from);
      io[count].iov_len = parts[i].size() - from;
      ++count;
    }
    if (count == 0) return;  // only empty parts were left
    ssize_t n = ::writev(fd_, io, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with(errno);
    }
    if (n == 0) fail_with(ENOSPC);
    // Past the parts written whole; a short write goes on inside the part it ended in.
    auto done = static_cast<std::size_t>(n);
    while (next < parts.size() && done >= parts[next].size() - skip) {
      done -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += done;
  }
}

fs::path IncomingFile::publish(std::string_view wanted) {
  std::string name(wanted);
  if (is_reserved_name(name)) name.insert(0, "_");
  // The data is on disk before the name says the file is complete, also across a power cut.
  while (::fdatasync(fd_) != 0)
    if (errno != EINTR) fail_with(errno);

  // Places the file at `to` unless something is there: 0, EEXIST when the name was taken, or the error.
  const int from_folder = temporary_folder_ >= 0 ? temporary_folder_ : AT_FDCWD;
  const char* const from = temporary_name_.c_str();
  const auto place = [&](const fs::path& to) -> int {
    if (naming_ == Naming::best || naming_ == Naming::rename_noreplace) {
      if (::renameat2(from_folder, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
      if (naming_ == Naming::rename_noreplace || !unsupported(errno)) return errno;
      naming_ = Naming::hard_link;  // not on this file system (some network and FUSE ones)
    }
    if (naming_ == Naming::hard_link) {
      if (::linkat(from_folder, from, AT_FDCWD, to.c_str(), 0) == 0) {
        // Should this fail, the second name of the complete file goes at the next start.
        ::unlinkat(from_folder, from, 0);
        return 0;
      }
      if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
      naming_ = Naming::reserve_then_rename;  // no hard links either (FAT-like file systems)
    }
    // The last resort replaces only an empty file of our own; a crash in between leaves it empty.
    const int reserved = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (reserved < 0) return errno;
    ::close(reserved);
    if (::renameat(from_folder, from, AT_FDCWD, to.c_str()) != 0) {
      const int error = errno;
      ::unlink(to.c_str());
      return error;
    }
    return 0;
  };

  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = unique_path(folder_, name);
    const int error = place(candidate);
    if (error == EEXIST) continue;  // another upload was faster: the next free name
    if (error != 0) fail_with(error);
    temporary_.clear();
    // The answer to the sender says the file has arrived: its name must last a power cut as its data does.
    if (const int sync_error = sync_folder(folder_); sync_error != 0) {
      ::unlink(candidate.c_str());
      fail_with(sync_error);
    }
    published_ = candidate;
    published_ok_ = true;
    // The data was flushed above; closing can report nothing that is still at stake.
    close_quietly();
    return candidate;
  }
  fail_with(EEXIST);
}

void IncomingFile::withdraw() noexcept {
  if (!published_ok_) return;
  published_ok_ = false;
  ::unlink(published_.c_str());
}

void IncomingFile::close_quietly() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void IncomingFile::discard() noexcept {
  // Removed while the lock is still held, so that a cleanup never sees it free under this name.
  if (!temporary_.empty())  // a failure leaves it to the next start
    ::unlinkat(temporary_folder_ >= 0 ? temporary_folder_ : AT_FDCWD, temporary_name_.c_str(), 0);
  temporary_.clear();
  close_quietly();
  close_folder();
}

void IncomingFile::close_folder() noexcept {
  if (temporary_folder_ >= 0) ::close(std::exchange(temporary_folder_, -1));
}

#endif

void IncomingFile::keep() noexcept {
  close_quietly();
  temporary_.clear();
}

IncomingFile::~IncomingFile() { discard(); }

}  // namespace zd

#include "storage/partial_parts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "storage/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zd {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view FOLDER_NAME = KEPT_PARTS_FOLDER;
constexpr std::string_view DATA_SUFFIX = ".part";
constexpr std::string_view META_SUFFIX = ".json";
// How often a running upload notes its length, so that even a killed receiver can go on from there.
constexpr std::int64_t CHECKPOINT_BYTES = 16 * 1024 * 1024;
// A note is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t MAX_NOTE_BYTES = 1024 * 1024;

}  // namespace

// The folder of the parts, taken only as a folder of its own, never through a link: the receive folder is the
// user's, and a link there (an unpacked archive may bring one) would send parts into, and sweeps over, whatever
// it points to. On Linux every file of the parts is reached through the folder's descriptor, so that the folder
// cannot be swapped for a link under a running upload either; on Windows the folder is checked before each use.
class PartsFolder {
 public:
  // Nothing when the folder is missing (and not to be made) or is not a folder of its own: a link, or a file that
  // has its name. Other failures of the system are std::system_error.
  static std::unique_ptr<PartsFolder> open(const fs::path& receive_folder, bool create);
  PartsFolder(const PartsFolder&) = delete;
  PartsFolder& operator=(const PartsFolder&) = delete;
  ~PartsFolder();

  const fs::path& path() const { return path_; }
  // The names of the entries; none when the folder cannot be read.
  std::vector<std::string> names() const;
  // A regular file's content, at most MAX_NOTE_BYTES; nothing when it is missing, something else or larger.
  std::optional<std::string> read(const std::string& name) const;
  // Replaces the file through name.tmp and a rename: a cut never leaves half of it.
  void write(const std::string& name, const std::string& content) const;
  void remove(const std::string& name) const noexcept;
  // A regular file's size, -1 for anything else.
  std::int64_t size(const std::string& name) const;
  // The file for the part's bytes, made when missing, cut to `offset`.
  std::unique_ptr<IncomingFile> open_data(const fs::path& receive_folder, const std::string& name,
                                          std::int64_t offset) const;

 private:
  explicit PartsFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
#ifndef _WIN32
  int fd_ = -1;
#endif
};

#ifdef _WIN32

namespace {

// Whether `path` is there as itself (not a link or another reparse point) and, for a folder, is one.
bool plain_entry(const fs::path& path, bool folder) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

}  // namespace

std::unique_ptr<PartsFolder> PartsFolder::open(const fs::path& receive_folder, bool create) {
  const fs::path path = parts_folder(receive_folder);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      throw std::system_error(static_cast<int>(error), std::system_category());
    if (!create) return nullptr;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
  }
  if (!plain_entry(path, true)) return nullptr;
  return std::unique_ptr<PartsFolder>(new PartsFolder(path));
}

PartsFolder::~PartsFolder() = default;

std::vector<std::string> PartsFolder::names() const {
  std::vector<std::string> out;
  if (!plain_entry(path_, true)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(path_to_utf8(it->path().filename()));
  return out;
}

std::optional<std::string> PartsFolder::read(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  if (!plain_entry(path_, true) || !plain_entry(path, false)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string content(MAX_NOTE_BYTES + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > MAX_NOTE_BYTES) return std::nullopt;
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

void PartsFolder::write(const std::string& name, const std::string& content) const {
  if (!plain_entry(path_, true)) throw std::system_error(std::make_error_code(std::errc::not_a_directory));
  const fs::path path = path_ / path_from_utf8(name);
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error));
  }
  fs::rename(temporary, path);
}

void PartsFolder::remove(const std::string& name) const noexcept {
  if (!plain_entry(path_, true)) return;
  std::error_code ignored;
  fs::remove(path_ / path_from_utf8(name), ignored);
}

std::int64_t PartsFolder::size(const std::string& name) const {
  const fs::path path = path_ / path_from_utf8(name);
  if (!plain_entry(path_, true) || !plain_entry(path, false)) return -1;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

std::unique_ptr<IncomingFile> PartsFolder::open_data(const fs::path& receive_folder, const std::string& name,
                                                     std::int64_t offset) const {
  const fs::path path = path_ / path_from_utf8(name);
  std::error_code ec;
  if (!plain_entry(path_, true)) throw std::system_error(std::make_error_code(std::errc::not_a_directory));
  if (fs::exists(fs::symlink_status(path, ec)) && !plain_entry(path, false))
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  return std::make_unique<IncomingFile>(receive_folder, path, offset);
}

namespace {

// A folder that is only a link is never removed: it is the user's.
void remove_empty_folder(const fs::path& folder) noexcept {
  if (plain_entry(folder, true)) RemoveDirectoryW(folder.c_str());  // only when empty
}

}  // namespace

#else

namespace {

[[noreturn]] void throw_errno(int error) { throw std::system_error(error, std::generic_category()); }

}  // namespace

std::unique_ptr<PartsFolder> PartsFolder::open(const fs::path& receive_folder, bool create) {
  fs::path path = parts_folder(receive_folder);
  bool made = false;
  if (create) {
    if (::mkdir(path.c_str(), 0700) == 0)
      made = true;
    else if (errno != EEXIST)
      throw_errno(errno);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: a link; ENOTDIR: a file of that name; ENOENT: none (yet).
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return nullptr;
    throw_errno(errno);
  }
  std::unique_ptr<PartsFolder> folder(new PartsFolder(std::move(path)));
  folder->fd_ = fd;
  // Exactly private, whatever the umask.
  if (made && ::fchmod(fd, 0700) != 0) throw_errno(errno);
  return folder;
}

PartsFolder::~PartsFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> PartsFolder::names() const {
  std::vector<std::string> out;
  // A description of its own: the listing starts at the beginning whatever listed before.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(listing);
  return out;
}

std::optional<std::string> PartsFolder::read(const std::string& name) const {
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(MAX_NOTE_BYTES)) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == text.size()) break;
    }
    text.resize(got);
    content = std::move(text);
  }
  ::close(fd);
  return content;
}

void PartsFolder::write(const std::string& name, const std::string& content) const {
  const std::string temporary = name + ".tmp";
  int fd;
  do {
    fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      throw_errno(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno);
  if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) throw_errno(errno);
}

void PartsFolder::remove(const std::string& name) const noexcept { ::unlinkat(fd_, name.c_str(), 0); }

std::int64_t PartsFolder::size(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::unique_ptr<IncomingFile> PartsFolder::open_data(const fs::path& receive_folder, const std::string& name,
                                                     std::int64_t offset) const {
  return std::make_unique<IncomingFile>(receive_folder, fd_, path_ / name, offset);
}

namespace {

// rmdir never follows a link: a folder that is only a link stays, it is the user's.
void remove_empty_folder(const fs::path& folder) noexcept { ::rmdir(folder.c_str()); }

}  // namespace

#endif

namespace {

struct Meta {
  PartIdentity id;
  std::int64_t length = 0;
  double saved = 0.0;
};

// The parts that an upload of this process writes right now: never swept, never taken twice.
std::mutex in_use_mutex;
std::condition_variable in_use_released;
std::set<std::string> in_use;
// A sender that saw its upload cut asks again, while the receiving side may still hold the part: at once after a
// reset, or, when the network went silently, until this side's idle time-out ends the old connection (60 s after
// its last bytes, while the sender gives up after 45 s without progress).
constexpr auto RELEASE_WAIT = std::chrono::seconds(20);

// Takes the part for one upload; false when the previous attempt holds it past RELEASE_WAIT (its connection
// has not ended yet).
bool take(const fs::path& data) {
  std::unique_lock lock(in_use_mutex);
  const std::string key = path_to_utf8(data);
  if (!in_use_released.wait_for(lock, RELEASE_WAIT, [&] { return in_use.count(key) == 0; })) return false;
  in_use.insert(key);
  return true;
}

void release(const fs::path& data) {
  {
    std::lock_guard lock(in_use_mutex);
    in_use.erase(path_to_utf8(data));
  }
  in_use_released.notify_all();
}

void wait_until_free(const fs::path& data) {
  std::unique_lock lock(in_use_mutex);
  const std::string key = path_to_utf8(data);
  in_use_released.wait_for(lock, RELEASE_WAIT, [&] { return in_use.count(key) == 0; });
}

bool is_in_use(const fs::path& data) {
  std::lock_guard lock(in_use_mutex);
  return in_use.count(path_to_utf8(data)) > 0;
}

// The file names of a part: a hash of sender and transfer id, so that nothing a peer sends becomes a path.
std::string part_key(const PartIdentity& id) {
  Sha256 hash;
  const std::string text = id.sender + "\n" + id.transfer_id;
  hash.update(text.data(), text.size());
  return Sha256::hex(hash.finish()).substr(0, 32);
}

std::string data_name(const std::string& key) { return key + std::string(DATA_SUFFIX); }
std::string meta_name(const std::string& key) { return key + std::string(META_SUFFIX); }
// The name by which the uploads of this process hold a part (see take).
fs::path held_path(const fs::path& receive_folder, const std::string& key) {
  return parts_folder(receive_folder) / data_name(key);
}

std::optional<Meta> read_meta(const PartsFolder& folder, const std::string& name) {
  const std::optional<std::string> text = folder.read(name);
  if (!text) return std::nullopt;
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  try {
    Meta meta;
    meta.id.sender = doc.at("sender").get<std::string>();
    meta.id.transfer_id = doc.at("transfer").get<std::string>();
    meta.id.name = doc.at("name").get<std::string>();
    meta.id.size = doc.at("size").get<std::int64_t>();
    meta.id.modified = doc.at("modified").get<std::int64_t>();
    meta.length = doc.at("length").get<std::int64_t>();
    meta.saved = doc.at("saved").get<double>();
    if (meta.length <= 0 || meta.length > meta.id.size) return std::nullopt;
    return meta;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void write_meta(const PartsFolder& folder, const std::string& name, const Meta& meta) {
  const json doc = {{"sender", meta.id.sender}, {"transfer", meta.id.transfer_id}, {"name", meta.id.name},
                    {"size", meta.id.size},     {"modified", meta.id.modified},    {"length", meta.length},
                    {"saved", meta.saved}};
  folder.write(name, doc.dump());
}

void remove_files(const PartsFolder& folder, const std::string& key) noexcept {
  folder.remove(meta_name(key));
  folder.remove(data_name(key));
}

// Removes the files of a part that no upload of this process holds. The check and the removal are one step
// under the in-use lock, so an upload that takes the part meanwhile never writes to a removed file.
bool remove_unless_in_use(const PartsFolder& folder, const std::string& key) noexcept {
  std::lock_guard lock(in_use_mutex);
  if (in_use.count(path_to_utf8(folder.path() / data_name(key))) > 0) return false;
  remove_files(folder, key);
  return true;
}

// Removes the parts folder when it is empty and no upload of this process is taking or writing a part: one
// that has taken its part creates the folder afterwards and then finds it in place.
void remove_folder_if_idle(const fs::path& folder) noexcept {
  std::lock_guard lock(in_use_mutex);
  if (!in_use.empty()) return;
  remove_empty_folder(folder);
}

bool same_version(const PartIdentity& a, const PartIdentity& b) {
  return a.sender == b.sender && a.transfer_id == b.transfer_id && a.name == b.name && a.size == b.size &&
         a.modified == b.modified;
}

bool expired(const Meta& meta, double now) {
  return now - meta.saved > PART_LIFETIME || meta.saved - now > PART_LIFETIME;
}

struct Entry {
  std::string key;
  fs::path data;  // as the uploads hold it
  std::optional<Meta> note;
};

// Every part in the folder by its key, read once.
std::vector<Entry> list_parts(const PartsFolder& folder) {
  std::vector<Entry> entries;
  std::set<std::string> keys;
  for (const std::string& name : folder.names()) {
    for (const std::string_view suffix : {DATA_SUFFIX, META_SUFFIX, std::string_view(".json.tmp")}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        keys.insert(name.substr(0, name.size() - suffix.size()));
        break;
      }
    }
  }
  for (const std::string& key : keys) {
    Entry entry{key, folder.path() / data_name(key), std::nullopt};
    {
      // A note being written by a running upload is left alone; a leftover of a killed one goes.
      std::lock_guard lock(in_use_mutex);
      if (in_use.count(path_to_utf8(entry.data)) == 0) folder.remove(key + ".json.tmp");
    }
    entry.note = read_meta(folder, meta_name(key));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Sweeps the open folder as sweep_parts does.
std::size_t sweep(const PartsFolder& folder, double now) {
  std::vector<Entry> entries = list_parts(folder);
  std::size_t removed = 0;
  struct Kept {
    const Entry* entry;
    std::int64_t length;
    double saved;
  };
  std::vector<Kept> kept;
  for (const Entry& entry : entries) {
    if (is_in_use(entry.data)) continue;
    const bool broken = !entry.note || folder.size(data_name(entry.key)) < entry.note->length;
    if (broken || expired(*entry.note, now)) {
      if (remove_unless_in_use(folder, entry.key)) ++removed;
    } else {
      kept.push_back({&entry, entry.note->length, entry.note->saved});
    }
  }
  // The newest stay.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.saved > b.saved; });
  std::int64_t total = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    total += kept[i].length;
    if ((i >= MAX_KEPT_PARTS || total > MAX_KEPT_PART_BYTES) && remove_unless_in_use(folder, kept[i].entry->key))
      ++removed;
  }
  if (removed > 0) remove_folder_if_idle(folder.path());
  return removed;
}

}  // namespace

fs::path parts_folder(const fs::path& receive_folder) { return receive_folder / std::string(FOLDER_NAME); }

std::size_t sweep_parts(const fs::path& receive_folder, double now) {
  const std::unique_ptr<PartsFolder> folder = PartsFolder::open(receive_folder, false);
  return folder ? sweep(*folder, now) : 0;
}

std::int64_t kept_part_bytes(const fs::path& receive_folder, const PartIdentity& id, double now) {
  const std::string key = part_key(id);
  wait_until_free(held_path(receive_folder, key));
  std::unique_ptr<PartsFolder> folder = PartsFolder::open(receive_folder, false);
  if (!folder) return 0;
  sweep(*folder, now);
  std::int64_t held = 0;
  for (const Entry& entry : list_parts(*folder)) {
    if (!entry.note || is_in_use(entry.data)) continue;
    const PartIdentity& other = entry.note->id;
    if (entry.key == key && same_version(other, id)) {
      held = entry.note->length;
    } else if (other.sender == id.sender && (other.name == id.name || other.transfer_id == id.transfer_id)) {
      remove_unless_in_use(*folder, entry.key);  // an older version of this file: it changed at the sender
    }
  }
  return held;
}

void drop_kept_part(const fs::path& receive_folder, const PartIdentity& id) {
  const std::unique_ptr<PartsFolder> folder = PartsFolder::open(receive_folder, false);
  if (folder && remove_unless_in_use(*folder, part_key(id))) remove_folder_if_idle(folder->path());
}

std::unique_ptr<ResumablePart> ResumablePart::open(const fs::path& receive_folder, const PartIdentity& id,
                                                   std::int64_t offset, double now) {
  const std::string key = part_key(id);
  const fs::path data = held_path(receive_folder, key);
  if (!take(data)) return nullptr;
  // After the part is taken: from then on nobody removes the folder (see remove_folder_if_idle).
  std::unique_ptr<PartsFolder> folder;
  try {
    folder = PartsFolder::open(receive_folder, true);
  } catch (...) {
    release(data);
    throw;
  }
  if (!folder) {
    // Something else has the folder's name (a link, a file): no part is kept, the upload goes without one.
    release(data);
    return nullptr;
  }
  std::unique_ptr<ResumablePart> part;
  try {
    part.reset(new ResumablePart(receive_folder, id, std::move(folder), key, data, offset, now));
  } catch (...) {
    release(data);
    throw;
  }
  // From here the part's destructor gives the claim back.
  if (offset > 0) {
    const std::optional<Meta> note = read_meta(*part->parts_, meta_name(key));
    if (!note || !same_version(note->id, id) || note->length != offset || expired(*note, now) ||
        part->parts_->size(data_name(key)) < offset) {
      part->done_ = true;
      return nullptr;
    }
  } else {
    remove_files(*part->parts_, key);
  }
  part->file_ = part->parts_->open_data(receive_folder, data_name(key), offset);
  return part;
}

ResumablePart::ResumablePart(fs::path receive_folder, PartIdentity id, std::unique_ptr<PartsFolder> parts,
                             std::string key, fs::path data, std::int64_t offset, double now)
    : folder_(std::move(receive_folder)),
      data_(std::move(data)),
      key_(std::move(key)),
      parts_(std::move(parts)),
      id_(std::move(id)),
      length_(offset),
      checkpoint_(offset),
      now_(now) {}

ResumablePart::~ResumablePart() {
  if (!done_ && file_) {
    try {
      // Not flushed: bytes that a power cut took are caught by the hash of the whole file, and a sender that
      // tries again at once does not wait for the disk.
      if (length_ > 0) {
        write_meta(*parts_, meta_name(key_), Meta{id_, length_, now_});
        file_->keep();
      }
    } catch (...) {
      // The note could not be written: the part goes with the file below, the next attempt starts over.
    }
    file_.reset();  // removes the data unless kept
  }
  parts_.reset();
  release(data_);
  if (!done_) {
    try {
      sweep_parts(folder_, now_);
    } catch (...) {
      // Sweeping again at the next offer or start.
    }
  } else {
    remove_folder_if_idle(parts_folder(folder_));  // published or dropped: the last part takes its folder along
  }
}

void ResumablePart::written(std::size_t n) {
  length_ += static_cast<std::int64_t>(n);
  if (length_ - checkpoint_ < CHECKPOINT_BYTES) return;
  checkpoint_ = length_;
  try {
    write_meta(*parts_, meta_name(key_), Meta{id_, length_, now_});
  } catch (...) {
    // Only a killed receiver would have needed it; the note at the end of the attempt is what counts.
  }
}

fs::path ResumablePart::publish(std::string_view name) {
  done_ = true;
  parts_->remove(meta_name(key_));
  return file_->publish(name);  // the folder goes, when empty, once the part is given back
}

void ResumablePart::drop() noexcept {
  done_ = true;
  file_.reset();
  parts_->remove(meta_name(key_));
}

}  // namespace zd

#include "storage/partial_parts.h"

#include <algorithm>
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


namespace zd {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kFolderName = KEPT_PARTS_FOLDER;
constexpr std::string_view kDataSuffix = ".part";
constexpr std::string_view kMetaSuffix = ".json";
// How often a running upload notes its length, so that even a killed receiver can go on from there.
constexpr std::int64_t kCheckpointBytes = 16 * 1024 * 1024;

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
constexpr auto kReleaseWait = std::chrono::seconds(20);

// Takes the part for one upload; false when the previous attempt holds it past kReleaseWait (its connection
// has not ended yet).
bool take(const fs::path& data) {
  std::unique_lock lock(in_use_mutex);
  const std::string key = path_to_utf8(data);
  if (!in_use_released.wait_for(lock, kReleaseWait, [&] { return in_use.count(key) == 0; })) return false;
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
  in_use_released.wait_for(lock, kReleaseWait, [&] { return in_use.count(key) == 0; });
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

std::optional<Meta> read_meta(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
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

// Through a temporary file and a rename: a cut never leaves half a note.
void write_meta(const fs::path& path, const Meta& meta) {
  const json doc = {{"sender", meta.id.sender},     {"transfer", meta.id.transfer_id},
                    {"name", meta.id.name},         {"size", meta.id.size},
                    {"modified", meta.id.modified}, {"length", meta.length},
                    {"saved", meta.saved}};
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    out.close();
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error));
  }
  fs::rename(temporary, path);
}

void remove_files(const fs::path& data, const fs::path& meta) noexcept {
  std::error_code ignored;
  fs::remove(meta, ignored);
  fs::remove(data, ignored);
}

// Removes the files of a part that no upload of this process holds. The check and the removal are one step
// under the in-use lock, so an upload that takes the part meanwhile never writes to a removed file.
bool remove_unless_in_use(const fs::path& data, const fs::path& meta) noexcept {
  std::lock_guard lock(in_use_mutex);
  if (in_use.count(path_to_utf8(data)) > 0) return false;
  remove_files(data, meta);
  return true;
}

// Removes the parts folder when it is empty and no upload of this process is taking or writing a part: one
// that has taken its part creates the folder afterwards and then finds it in place.
void remove_folder_if_idle(const fs::path& folder) noexcept {
  std::lock_guard lock(in_use_mutex);
  if (!in_use.empty()) return;
  std::error_code ignored;
  fs::remove(folder, ignored);  // only when empty
}

std::int64_t file_bytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

bool same_version(const PartIdentity& a, const PartIdentity& b) {
  return a.sender == b.sender && a.transfer_id == b.transfer_id && a.name == b.name && a.size == b.size &&
         a.modified == b.modified;
}

bool expired(const Meta& meta, double now) { return now - meta.saved > PART_LIFETIME || meta.saved - now > PART_LIFETIME; }

struct Entry {
  fs::path data, meta;
  std::optional<Meta> note;
};

// Every part in the folder by its key, read once.
std::vector<Entry> list_parts(const fs::path& folder) {
  std::vector<Entry> entries;
  std::set<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    for (const std::string_view suffix : {kDataSuffix, kMetaSuffix, std::string_view(".json.tmp")}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        keys.insert(name.substr(0, name.size() - suffix.size()));
        break;
      }
    }
  }
  for (const std::string& key : keys) {
    Entry entry{folder / (key + std::string(kDataSuffix)), folder / (key + std::string(kMetaSuffix)), std::nullopt};
    {
      // A note being written by a running upload is left alone; a leftover of a killed one goes.
      std::lock_guard lock(in_use_mutex);
      std::error_code ignored;
      if (in_use.count(path_to_utf8(entry.data)) == 0) fs::remove(folder / (key + ".json.tmp"), ignored);
    }
    entry.note = read_meta(entry.meta);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

fs::path parts_folder(const fs::path& receive_folder) { return receive_folder / std::string(kFolderName); }

std::size_t sweep_parts(const fs::path& receive_folder, double now) {
  std::vector<Entry> entries = list_parts(parts_folder(receive_folder));
  std::size_t removed = 0;
  struct Kept {
    const Entry* entry;
    std::int64_t length;
    double saved;
  };
  std::vector<Kept> kept;
  for (const Entry& entry : entries) {
    if (is_in_use(entry.data)) continue;
    const bool broken = !entry.note || file_bytes(entry.data) < entry.note->length;
    if (broken || expired(*entry.note, now)) {
      if (remove_unless_in_use(entry.data, entry.meta)) ++removed;
    } else {
      kept.push_back({&entry, entry.note->length, entry.note->saved});
    }
  }
  // The newest stay.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.saved > b.saved; });
  std::int64_t total = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    total += kept[i].length;
    if ((i >= MAX_KEPT_PARTS || total > MAX_KEPT_PART_BYTES) &&
        remove_unless_in_use(kept[i].entry->data, kept[i].entry->meta))
      ++removed;
  }
  if (removed > 0) remove_folder_if_idle(parts_folder(receive_folder));
  return removed;
}

std::int64_t kept_part_bytes(const fs::path& receive_folder, const PartIdentity& id, double now) {
  const std::string key = part_key(id);
  wait_until_free(parts_folder(receive_folder) / (key + std::string(kDataSuffix)));
  sweep_parts(receive_folder, now);
  std::int64_t held = 0;
  for (const Entry& entry : list_parts(parts_folder(receive_folder))) {
    if (!entry.note || is_in_use(entry.data)) continue;
    const PartIdentity& other = entry.note->id;
    if (path_to_utf8(entry.data.stem()) == key && same_version(other, id)) {
      held = entry.note->length;
    } else if (other.sender == id.sender && (other.name == id.name || other.transfer_id == id.transfer_id)) {
      remove_unless_in_use(entry.data, entry.meta);  // an older version of this file: it changed at the sender
    }
  }
  return held;
}

void drop_kept_part(const fs::path& receive_folder, const PartIdentity& id) {
  const std::string key = part_key(id);
  const fs::path folder = parts_folder(receive_folder);
  const fs::path data = folder / (key + std::string(kDataSuffix));
  if (remove_unless_in_use(data, folder / (key + std::string(kMetaSuffix)))) remove_folder_if_idle(folder);
}

std::unique_ptr<ResumablePart> ResumablePart::open(const fs::path& receive_folder, const PartIdentity& id,
                                                   std::int64_t offset, double now) {
  const fs::path folder = parts_folder(receive_folder);
  const std::string key = part_key(id);
  const fs::path data = folder / (key + std::string(kDataSuffix));
  const fs::path meta = folder / (key + std::string(kMetaSuffix));
  if (!take(data)) return nullptr;
  // After the part is taken: from then on nobody removes the folder (see remove_folder_if_idle).
  try {
    create_private_folders(folder);
  } catch (...) {
    release(data);
    throw;
  }
  std::unique_ptr<ResumablePart> part;
  try {
    part.reset(new ResumablePart(receive_folder, id, data, meta, offset, now));
  } catch (...) {
    release(data);
    throw;
  }
  // From here the part's destructor gives the claim back.
  if (offset > 0) {
    const std::optional<Meta> note = read_meta(meta);
    if (!note || !same_version(note->id, id) || note->length != offset || expired(*note, now) ||
        file_bytes(data) < offset) {
      part->done_ = true;
      return nullptr;
    }
  } else {
    remove_files(data, meta);
  }
  part->file_ = std::make_unique<IncomingFile>(receive_folder, data, offset);
  return part;
}

ResumablePart::ResumablePart(fs::path receive_folder, PartIdentity id, fs::path data, fs::path meta,
                             std::int64_t offset, double now)
    : folder_(std::move(receive_folder)), data_(std::move(data)), meta_(std::move(meta)), id_(std::move(id)),
      length_(offset), checkpoint_(offset), now_(now) {}

ResumablePart::~ResumablePart() {
  if (!done_ && file_) {
    try {
      // Not flushed: bytes that a power cut took are caught by the hash of the whole file, and a sender that
      // tries again at once does not wait for the disk.
      if (length_ > 0) {
        write_meta(meta_, Meta{id_, length_, now_});
        file_->keep();
      }
    } catch (...) {
      // The note could not be written: the part goes with the file below, the next attempt starts over.
    }
    file_.reset();  // removes the data unless kept
  }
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
  if (length_ - checkpoint_ < kCheckpointBytes) return;
  checkpoint_ = length_;
  try {
    write_meta(meta_, Meta{id_, length_, now_});
  } catch (...) {
    // Only a killed receiver would have needed it; the note at the end of the attempt is what counts.
  }
}

fs::path ResumablePart::publish(std::string_view name) {
  done_ = true;
  std::error_code ignored;
  fs::remove(meta_, ignored);
  return file_->publish(name);  // the folder goes, when empty, once the part is given back
}

void ResumablePart::drop() noexcept {
  done_ = true;
  file_.reset();
  std::error_code ignored;
  fs::remove(meta_, ignored);
}

}  // namespace zd

#pragma once
// Unfinished parts of uploads that may go on later: when an upload between two desktops is cut, its bytes
// stay in a hidden folder beside the received files until the same file comes
// again from the same device, for at most a day. The whole file is hashed from disk when it completes, so
// that kept bytes that changed meanwhile are caught. A part never gets a received file's name unless its upload
// completes and its hash matches (see IncomingFile::publish).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/constants.h"
#include "storage/incoming_file.h"

namespace zd {

class PartsFolder;

// What identifies one version of one file from one sender.
struct PartIdentity {
  std::string sender;         // the sender's device id (from the pair's authentication)
  std::string transfer_id;    // the sender's id of this version of the file: 32 lower-case hex digits
  std::string name;           // the cleaned file name without the time (see stable_safe_filename)
  std::int64_t size = 0;      // the whole file's size
  std::int64_t modified = 0;  // the sender's modification time of the file, milliseconds since the epoch
};

inline constexpr double PART_LIFETIME = 86400.0;       // a part not taken up again within a day goes
inline constexpr double PART_SWEEP_INTERVAL = 3600.0;  // how often a running service sweeps them
inline constexpr std::size_t MAX_KEPT_PARTS = 8;
inline constexpr std::int64_t MAX_KEPT_PART_BYTES = 2 * MAX_FILE_BYTES;

// The hidden folder of the parts inside a receive folder. It is used only as a folder of its own: where a link
// or anything else has its name, nothing is kept (uploads go without keeping a part) and nothing is swept.
std::filesystem::path parts_folder(const std::filesystem::path& receive_folder);

// Removes parts older than PART_LIFETIME (wall-clock seconds `now`), broken ones, and the oldest beyond
// MAX_KEPT_PARTS / MAX_KEPT_PART_BYTES; parts of running uploads stay. Returns how many went.
std::size_t sweep_parts(const std::filesystem::path& receive_folder, double now);

// Bytes kept for exactly this file version (0 when none, or when an upload of it still runs after 20 s of
// waiting for it to end). A part of the same
// sender and name that belongs to another version is removed: its source changed.
std::int64_t kept_part_bytes(const std::filesystem::path& receive_folder, const PartIdentity& id, double now);

// Removes what is kept of this file version (the sender gave up on it); a running upload's part stays.
void drop_kept_part(const std::filesystem::path& receive_folder, const PartIdentity& id);

// One attempt of a resumable upload, writing into its part.
class ResumablePart {
 public:
  // Takes the part up at `offset` (its kept size, or 0 for a fresh start, which drops what is kept).
  // Nothing when it cannot go on from there (kept size differs, gone, an upload of it runs, or the folder of
  // the parts is not one of its own): the sender starts over, or the upload goes without keeping a part. Failures of
  // the file system are std::system_error.
  static std::unique_ptr<ResumablePart> open(const std::filesystem::path& receive_folder, const PartIdentity& id,
                                             std::int64_t offset, double now);
  ResumablePart(const ResumablePart&) = delete;
  ResumablePart& operator=(const ResumablePart&) = delete;
  // Unless published or dropped: keeps the part for the next attempt.
  ~ResumablePart();

  IncomingFile& file() { return *file_; }
  const std::filesystem::path& data_path() const { return data_; }
  // Bytes of the file held: kept plus written since (as told through written()).
  // Now and then notes the length on disk, so that even a killed receiver can go on from there.
  void written(std::size_t n);

  // The file is complete and checked: gives it its final name like IncomingFile::publish.
  std::filesystem::path publish(std::string_view name);
  // The part must not be taken up again (its bytes proved wrong): removes it.
  void drop() noexcept;

 private:
  ResumablePart(std::filesystem::path receive_folder, PartIdentity id, std::unique_ptr<PartsFolder> parts,
                std::string key, std::filesystem::path data, std::int64_t offset, double now);
  std::filesystem::path folder_, data_;
  std::string key_;
  std::unique_ptr<PartsFolder> parts_;
  PartIdentity id_;
  std::unique_ptr<IncomingFile> file_;
  std::int64_t length_ = 0;
  std::int64_t checkpoint_ = 0;
  double now_ = 0.0;
  bool done_ = false;
};

}  // namespace zd

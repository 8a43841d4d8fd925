#pragma once
// The send list without widgets: its entries, adding paths, what a run takes and the statuses a run reports.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/transfer_job.h"

namespace zd {

// An entry's state is a file state of the transfer model: the same names in the window and on the wire.
using EntryState = FileState;

// The text of the file table's "Status" column.
QString state_text(EntryState state);
// The state a transfer worker names in its status event (file_state_name).
std::optional<EntryState> state_from_name(std::string_view name);

struct SendEntry {
  std::string item_id;
  std::filesystem::path path;
  std::int64_t size = 0;
  EntryState state = EntryState::pending;
  std::string error;
  // The device where the last attempt of this entry failed or was cancelled: another desktop may keep the bytes it got,
  // for a later attempt to go on from.
  std::string failed_at;

  bool file_exists() const;
  // Waiting, failed or cancelled, and its file is still there: a run would take it.
  bool sendable() const;
  // Not yet sent: adding the same file again is a duplicate.
  bool open() const;
};

// What one addition did: files added, folders refused, files already open in the list, and the paths taken
// for none of these (missing, unreadable or no regular file), as they were given.
struct AddCounts {
  int added = 0;
  int folders = 0;
  int duplicates = 0;
  std::vector<std::string> skipped;
};

class SendList {
 public:
  const std::vector<SendEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Regular files join at the end (resolved, once while open); folders, missing paths and others are counted or
  // skipped.
  AddCounts add_paths(const std::vector<std::string>& paths);
  // Both give back the entries they took out.
  std::vector<SendEntry> remove(const std::set<std::string>& item_ids);
  std::vector<SendEntry> clear();

  std::vector<std::string> sendable_ids() const;
  bool has_sendable() const;
  // The entries of `item_ids` still waiting, failed or cancelled, reset to waiting with their old error gone: a
  // new run.
  std::vector<SendEntry> begin_run(const std::vector<std::string>& item_ids);
  // A status a run reported; false for an entry no longer in the list.
  bool apply_status(const std::string& item_id, EntryState state, const std::string& error);
  // Remembers the device of a failed attempt.
  void note_failed_at(const std::string& item_id, const std::string& device_id);

  // "2 bereit · 3 KB · 1 bereits übertragen", or the empty list's text.
  QString summary_text() const;

 private:
  std::vector<SendEntry> entries_;
};

}  // namespace zd

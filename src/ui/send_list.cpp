/*
 * Holds the files to send in the order they were added and tracks how far each one got. add_paths
 * creates pending entries, begin_run picks and resets those a run takes, and apply_status and
 * note_failed_at write back what became of them, matched by item id. A run works on copies, so its
 * results reach the list only through those two calls. Whether a file still exists is asked of the
 * disk each time and not stored.
 */
#include "ui/send_list.h"

#include <QStringList>
#include <system_error>
#include <utility>

#include "common/labels.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/qt_text.h"

namespace zd {

QString state_text(EntryState state) {
  switch (state) {
    case EntryState::pending:
      return QStringLiteral("Bereit");
    case EntryState::sending:
      return QStringLiteral("Wird übertragen …");
    case EntryState::done:
      return QStringLiteral("Übertragen");
    case EntryState::failed:
      return QStringLiteral("Fehler – erneut versuchen");
    case EntryState::cancelled:
      return qs(CANCELLED_TEXT);
  }
  return {};
}

std::optional<EntryState> state_from_name(std::string_view name) { return file_state_from_name(name); }

bool SendEntry::file_exists() const {
  // The error_code overload does not throw; a path that cannot be checked counts as missing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool SendEntry::sendable() const {
  return (state == EntryState::pending || state == EntryState::failed || state == EntryState::cancelled) &&
         file_exists();
}

bool SendEntry::open() const { return state != EntryState::done && file_exists(); }

AddCounts SendList::add_paths(const std::vector<std::string>& paths) {
  AddCounts counts;
  // Sent entries are left out, so a file that was already sent can be added again as a new entry
  // with its own id.
  std::set<std::filesystem::path> open;
  for (const SendEntry& entry : entries_)
    if (entry.open()) open.insert(entry.path);
  for (const std::string& raw : paths) {
    std::error_code ec;
    // Links and relative parts are resolved first, so two spellings of one file compare equal
    // below. It fails for a path that does not exist.
    const std::filesystem::path resolved = std::filesystem::canonical(path_from_utf8(raw), ec);
    const std::filesystem::file_status status =
        ec ? std::filesystem::file_status{} : std::filesystem::status(resolved, ec);
    if (ec) {
      counts.skipped.push_back(raw);
      continue;
    }
    if (std::filesystem::is_directory(status)) {
      ++counts.folders;
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) {
      counts.skipped.push_back(raw);
      continue;
    }
    if (open.count(resolved)) {
      ++counts.duplicates;
      continue;
    }
    // The file can vanish after the checks above, so this error is handled like a missing path.
    const auto size = std::filesystem::file_size(resolved, ec);
    if (ec) {
      counts.skipped.push_back(raw);
      continue;
    }
    entries_.push_back(
        SendEntry{random_hex_id(), resolved, static_cast<std::int64_t>(size), EntryState::pending, {}, {}});
    // Makes repeats within one call count too: the same new file given twice yields one added and
    // one duplicate.
    open.insert(resolved);
    ++counts.added;
  }
  return counts;
}

std::vector<SendEntry> SendList::remove(const std::set<std::string>& item_ids) {
  std::vector<SendEntry> removed;
  // The predicate runs once per entry, front to back, so the copies keep the list's order.
  std::erase_if(entries_, [&](const SendEntry& entry) {
    if (item_ids.count(entry.item_id) == 0) return false;
    removed.push_back(entry);
    return true;
  });
  return removed;
}

std::vector<SendEntry> SendList::clear() { return std::exchange(entries_, {}); }

void SendList::note_failed_at(const std::string& item_id, const std::string& device_id) {
  for (SendEntry& entry : entries_)
    if (entry.item_id == item_id) entry.failed_at = device_id;
}

std::vector<std::string> SendList::sendable_ids() const {
  std::vector<std::string> ids;
  for (const SendEntry& entry : entries_)
    if (entry.sendable()) ids.push_back(entry.item_id);
  return ids;
}

bool SendList::has_sendable() const {
  for (const SendEntry& entry : entries_)
    if (entry.sendable()) return true;
  return false;
}

// Follows the list's order, not that of `item_ids`, and an id given twice is taken once. The reset
// happens before the copy, so list and run start equal.
std::vector<SendEntry> SendList::begin_run(const std::vector<std::string>& item_ids) {
  const std::set<std::string> wanted(item_ids.begin(), item_ids.end());
  std::vector<SendEntry> run;
  for (SendEntry& entry : entries_) {
    if (!wanted.count(entry.item_id)) continue;
    if (entry.state != EntryState::pending && entry.state != EntryState::failed && entry.state != EntryState::cancelled)
      continue;
    entry.error.clear();
    entry.state = EntryState::pending;
    run.push_back(entry);
  }
  return run;
}

bool SendList::apply_status(const std::string& item_id, EntryState state, const std::string& error) {
  for (SendEntry& entry : entries_) {
    if (entry.item_id != item_id) continue;
    entry.state = state;
    entry.error = error;
    return true;
  }
  return false;
}

QString SendList::summary_text() const {
  std::int64_t ready_bytes = 0;
  int ready = 0;
  int sent = 0;
  // Goes by state alone, without the disk: a pending entry whose file is gone still counts as
  // ready here, though sendable refuses it. An entry being sent is in neither count.
  for (const SendEntry& entry : entries_) {
    if (entry.state == EntryState::pending || entry.state == EntryState::failed ||
        entry.state == EntryState::cancelled) {
      ++ready;
      ready_bytes += entry.size;
    } else if (entry.state == EntryState::done) {
      ++sent;
    }
  }
  QStringList parts;
  if (ready > 0) parts << QStringLiteral("%1 bereit · %2").arg(ready).arg(qs(human_size(ready_bytes)));
  if (sent > 0) parts << QStringLiteral("%1 bereits übertragen").arg(sent);
  return parts.isEmpty() ? QStringLiteral("Keine Dateien in der Liste.") : parts.join(QStringLiteral(" · "));
}

}  // namespace zd

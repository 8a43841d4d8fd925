#pragma once
// The two recurring tests on send-list entries.
#include <filesystem>
#include <system_error>

#include "ui/app.h"

namespace zd {

inline bool entry_file_exists(const QueueItem& item) {
  std::error_code ec;
  return std::filesystem::exists(item.path, ec);
}

// Waiting or failed, and its file is still there: a run would take it.
inline bool is_sendable(const QueueItem& item) {
  return (item.status == "pending" || item.status == "failed") && entry_file_exists(item);
}

// Not yet sent: adding the same file again is a duplicate.
inline bool is_open_entry(const QueueItem& item) {
  return (item.status == "pending" || item.status == "sending" || item.status == "failed") && entry_file_exists(item);
}

}  // namespace zd

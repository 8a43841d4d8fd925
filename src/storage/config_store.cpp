#include "storage/config_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/constants.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/threads.h"
#include "common/utf8.h"
#include "storage/files.h"
#include "storage/random.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zd {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_HISTORY_WRITTEN = 50;
constexpr const char* DEFAULT_PEER_NAME = "Gerät";

// ---- lenient conversions of stored values ----------------------------------------------------------------------

// Text fields: an empty value reads as "", a text as itself, anything else in its compact JSON form.
std::string as_text(const json* value) { return is_empty_value(value) ? std::string() : text_of(value); }

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// An integer, a real cut toward zero, or a text holding a whole decimal number. Callers check emptiness first.
std::optional<std::int64_t> as_integer(const json& value) {
  // is_number_integer() is true for unsigned values too, so the unsigned case comes first.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; everything at or above it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string_view text = trim_ascii(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// A number, or a text holding a decimal number. Callers check emptiness first.
std::optional<double> as_real(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view text = trim_ascii(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double out = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    // from_chars also takes "inf" and "nan", which are no decimal numbers and cannot be written back as JSON.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool flag_or(const json& doc, const char* key, bool when_missing) {
  const json* value = find_key(doc, key);
  return value == nullptr ? when_missing : !is_empty_value(value);
}

// The settings document, or nothing when the file is missing, unreadable, not UTF-8 or not JSON.
std::optional<json> read_document(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<ReceivedItem> read_received_item(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const json* path = find_key(object, "path");
  if (path == nullptr) return std::nullopt;
  ReceivedItem item;
  item.item_id = as_text(find_key(object, "item_id"));
  if (item.item_id.empty()) item.item_id = random_hex_id();
  item.path = as_text(path);
  if (const json* size = find_key(object, "size"); !is_empty_value(size)) {
    auto converted = as_integer(*size);
    if (!converted) return std::nullopt;
    item.size = *converted;
  }
  item.peer = as_text(find_key(object, "peer"));
  if (item.peer.empty()) item.peer = DEFAULT_PEER_NAME;
  if (const json* at = find_key(object, "received_at"); !is_empty_value(at)) {
    auto converted = as_real(*at);
    if (!converted) return std::nullopt;
    item.received_at = *converted;
  }
  if (const json* verified = find_key(object, "verified"); verified != nullptr && verified->is_boolean())
    item.verified = verified->get<bool>();
  return item;
}

std::optional<Peer> read_peer(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const json* device_id = find_key(object, "device_id");
  const json* name = find_key(object, "name");
  const json* token = find_key(object, "token");
  if (device_id == nullptr || name == nullptr || token == nullptr) return std::nullopt;
  Peer peer;
  peer.device_id = as_text(device_id);
  peer.name = as_text(name);
  peer.token = as_text(token);
  // A record without a secret would let any request that leaves the token header out pass as this device.
  if (peer.token.empty()) return std::nullopt;
  peer.role = as_text(find_key(object, "role"));
  if (peer.role.empty()) peer.role = "android";
  peer.platform = as_text(find_key(object, "platform"));
  if (peer.platform.empty()) peer.platform = peer.role;
  peer.ip = as_text(find_key(object, "ip"));
  if (const json* port = find_key(object, "port"); !is_empty_value(port)) {
    auto converted = as_integer(*port);
    if (!converted || *converted < std::numeric_limits<int>::min() || *converted > std::numeric_limits<int>::max())
      return std::nullopt;
    peer.port = static_cast<int>(*converted);
  } else {
    peer.port = HTTP_PORT;
  }
  return peer;
}

// Stores the record under its id: in place when the id is present, else at the end.
void put_peer(std::vector<Peer>& peers, const Peer& peer) {
  for (Peer& existing : peers) {
    if (existing.device_id == peer.device_id) {
      existing = peer;
      return;
    }
  }
  peers.push_back(peer);
}

// ---- writing the file ------------------------------------------------------------------------------------------

#ifdef _WIN32
[[noreturn]] void throw_last_error(const fs::path& where) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path_to_utf8(where));
}

void write_synced(const fs::path& file, const std::string& text) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(file);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    if (!WriteFile(handle, text.data() + done, piece, &written, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(handle);
      SetLastError(error);
      throw_last_error(file);
    }
    done += written;
  }
  if (!FlushFileBuffers(handle)) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    throw_last_error(file);
  }
  if (!CloseHandle(handle)) throw_last_error(file);
}

void replace_atomically(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) throw_last_error(to);
}
#else
[[noreturn]] void throw_errno(int error, const fs::path& where) {
  throw std::system_error(error, std::generic_category(), path_to_utf8(where));
}

// Writes the whole text and forces it to disk before the caller renames the file into place; the file is
// private (0600) even when an older temporary file with other permissions is reused.
void write_synced(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno(errno, file);
  auto fail = [&](int error) {
    ::close(fd);
    throw_errno(error, file);
  };
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) throw_errno(errno, file);
}

// The folder is not synced after the rename: the new content is on disk before the rename, so after a crash
// the file is either the old or the new version, whole. Syncing the folder would only make the newest change
// survive a power cut, at the price of a second flush per save (one per received file), while the received
// file itself is not flushed either.
void replace_atomically(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, to);
}
#endif

}  // namespace

void write_private_file(const fs::path& file, const std::string& text) {
  fs::path temporary = file;
  temporary.replace_extension(".tmp");
  write_synced(temporary, text);
  replace_atomically(temporary, file);
}

// ---- ConfigStore -----------------------------------------------------------------------------------------------

ConfigStore::ConfigStore(std::shared_ptr<Clock> clock) : ConfigStore(app_data_dir(), std::move(clock)) {}

ConfigStore::ConfigStore(const fs::path& folder, std::shared_ptr<Clock> clock)
    : path_(folder / "config.json"), clock_(clock ? std::move(clock) : system_clock()) {
  create_private_folders(folder);
  settings_.device_id = random_uuid();
  settings_.device_name = default_device_name();
  load();
}

void ConfigStore::load() {
  std::lock_guard guard(mutex_);
  load_locked();
}

void ConfigStore::load_locked() {
  std::optional<json> doc = read_document(path_);
  if (!doc || !doc->is_object()) {
    save_locked();
    return;
  }

  Settings& s = settings_;
  if (std::string id = as_text(find_key(*doc, "device_id")); !id.empty()) s.device_id = std::move(id);
  if (std::string name = as_text(find_key(*doc, "device_name")); !name.empty()) s.device_name = std::move(name);
  s.enabled = flag_or(*doc, "enabled", true);
  s.clipboard_auto = flag_or(*doc, "clipboard_auto", true);
  s.autostart = flag_or(*doc, "autostart", false);
  s.autostart_prompted = flag_or(*doc, "autostart_prompted", false);
  s.autostart_prompt_generation = as_text(find_key(*doc, "autostart_prompt_generation"));

  s.received_files.clear();
  if (const json* files = find_key(*doc, "received_files"); files != nullptr && files->is_array()) {
    for (const json& element : *files)
      if (auto item = read_received_item(element)) s.received_files.push_back(std::move(*item));
  }

  s.peers.clear();
  const json* protocol = find_key(*doc, "protocol");
  std::optional<std::int64_t> version =
      is_empty_value(protocol) ? std::optional<std::int64_t>(0) : as_integer(*protocol);
  if (version != PROTOCOL) {
    // Pairings of another protocol version cannot talk to this one; drop them and record the new version.
    save_locked();
    return;
  }
  if (const json* list = find_key(*doc, "peers"); list != nullptr && list->is_array()) {
    for (const json& element : *list)
      if (auto peer = read_peer(element)) put_peer(s.peers, *peer);
  }
}

std::string ConfigStore::serialize() const {
  std::lock_guard guard(mutex_);
  return serialize_locked();
}

std::string ConfigStore::serialize_locked() const {
  const Settings& s = settings_;
  json doc = json::object();
  doc["protocol"] = PROTOCOL;
  doc["device_id"] = s.device_id;
  doc["device_name"] = s.device_name;
  doc["enabled"] = s.enabled;
  doc["autostart"] = s.autostart;
  doc["autostart_prompted"] = s.autostart_prompted;
  doc["autostart_prompt_generation"] = s.autostart_prompt_generation;
  doc["clipboard_auto"] = s.clipboard_auto;
  json files = json::array();
  for (std::size_t i = 0; i < s.received_files.size() && i < MAX_HISTORY_WRITTEN; ++i) {
    const ReceivedItem& item = s.received_files[i];
    json entry = json::object();
    entry["item_id"] = item.item_id;
    entry["path"] = item.path;
    entry["size"] = item.size;
    entry["peer"] = item.peer;
    entry["received_at"] = item.received_at;
    if (item.verified) entry["verified"] = true;
    files.push_back(std::move(entry));
  }
  doc["received_files"] = std::move(files);
  json list = json::array();
  for (const Peer& peer : s.peers) {
    json entry = json::object();
    entry["device_id"] = peer.device_id;
    entry["name"] = peer.name;
    entry["token"] = peer.token;
    entry["role"] = peer.role;
    entry["platform"] = peer.platform;
    entry["ip"] = peer.ip;
    entry["port"] = peer.port;
    list.push_back(std::move(entry));
  }
  doc["peers"] = std::move(list);
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
#ifdef _WIN32
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text = std::move(crlf);
#endif
  return text;
}

ConfigStore::~ConfigStore() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  history_added_.notify_all();
  if (history_writer_.joinable()) history_writer_.join();
  try {
    flush();
  } catch (const std::exception&) {
    // The store is going away; the entries that could not be written are lost like at a crash.
  }
}

void ConfigStore::save() {
  std::lock_guard guard(mutex_);
  save_locked();
}

void ConfigStore::save_locked() {
  const std::string text = serialize_locked();
  fs::path temporary = path_;
  temporary.replace_extension(".tmp");
  write_synced(temporary, text);
  replace_atomically(temporary, path_);
  history_waiting_ = false;
  deferred_save_failed_ = false;
}

Settings ConfigStore::snapshot() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

Identity ConfigStore::identity() const {
  std::lock_guard guard(mutex_);
  return {settings_.device_id, settings_.device_name};
}

void ConfigStore::update(const std::function<void(Settings&)>& change, OnSaveFailure on_failure) {
  std::lock_guard guard(mutex_);
  commit_locked(change, on_failure);
}

void ConfigStore::commit_locked(const std::function<void(Settings&)>& change, OnSaveFailure on_failure) {
  if (on_failure == OnSaveFailure::keep_for_this_run) {
    change(settings_);
    save_locked();
    return;
  }
  Settings before = settings_;
  change(settings_);
  try {
    save_locked();
  } catch (...) {
    // History entries that wait for their save are part of `before`, and history_waiting_ is still set.
    settings_ = std::move(before);
    throw;
  }
}

void ConfigStore::set_history_save_interval(std::chrono::milliseconds interval) {
  std::lock_guard guard(mutex_);
  history_interval_ = interval;
  history_added_.notify_all();
}

void ConfigStore::flush() {
  std::lock_guard guard(mutex_);
  if (history_waiting_) save_locked();
}

// The background writer: saves waiting history entries once the interval has passed since the last history save.
void ConfigStore::write_waiting_history() {
  std::unique_lock guard(mutex_);
  while (!stopping_) {
    if (!history_waiting_) {
      history_added_.wait(guard);
      continue;
    }
    // After a failed save the next try waits at least HISTORY_RETRY_PAUSE: a lasting failure (a full disk, a
    // file kept locked) must not rewrite the file ten times a second with the store's lock held.
    const std::chrono::milliseconds pause =
        deferred_save_failed_ ? std::max(history_interval_, HISTORY_RETRY_PAUSE) : history_interval_;
    const auto now = std::chrono::steady_clock::now();
    const auto due = last_history_save_ ? *last_history_save_ + pause : now;
    if (now < due) {
      history_added_.wait_until(guard, due);
      continue;
    }
    try {
      last_history_save_ = std::chrono::steady_clock::now();
      save_locked();
    } catch (const std::exception&) {
      // Nobody waits for this save. The entries still wait: tried again after a pause and at the end (a reader
      // holding the file on Windows refuses the replacement only for a moment); the next received file saves
      // itself at once and its upload reports a failure that lasts.
      deferred_save_failed_ = true;
    }
  }
}

ReceivedItem ConfigStore::add_received_file(const fs::path& file, std::int64_t size, const std::string& peer_name,
                                            bool verified) {
  std::lock_guard guard(mutex_);
  ReceivedItem item;
  item.item_id = random_hex_id();
  item.path = path_to_utf8(file);
  item.size = size;
  item.peer = peer_name;
  item.received_at = clock_->wall();
  item.verified = verified;
  std::vector<ReceivedItem>& received_files = settings_.received_files;
  const auto now = std::chrono::steady_clock::now();
  bool save_now = deferred_save_failed_ || !last_history_save_ || now - *last_history_save_ >= history_interval_;
  if (!save_now && !history_writer_.joinable()) {
    std::optional<std::thread> writer = try_start_thread(nullptr, [this] { write_waiting_history(); });
    // Without a writer, the entry is saved at once: slower in a burst, but never lost.
    if (writer)
      history_writer_ = std::move(*writer);
    else
      save_now = true;
  }
  std::vector<ReceivedItem> previous;
  if (save_now) previous = received_files;
  received_files.insert(received_files.begin(), item);
  if (received_files.size() > MAX_HISTORY_WRITTEN) received_files.resize(MAX_HISTORY_WRITTEN);
  if (save_now) {
    try {
      last_history_save_ = now;
      save_locked();
    } catch (...) {
      // The upload fails and its file goes; the entry must not come back with the next save either.
      received_files = std::move(previous);
      throw;
    }
    return item;
  }
  history_waiting_ = true;
  history_added_.notify_all();
  return item;
}

std::optional<Peer> ConfigStore::peer(const std::string& id) const {
  std::lock_guard guard(mutex_);
  for (const Peer& p : settings_.peers)
    if (p.device_id == id) return p;
  return std::nullopt;
}

void ConfigStore::add_peer(const Peer& record) {
  std::lock_guard guard(mutex_);
  put_peer(settings_.peers, record);
  save_locked();
}

void ConfigStore::update_peer_endpoint(const std::string& id, const std::string& ip, int port) {
  std::lock_guard guard(mutex_);
  if (ip.empty()) return;
  for (Peer& p : settings_.peers) {
    if (p.device_id != id) continue;
    const int stored_port = (port >= 1 && port <= 65535) ? port : HTTP_PORT;
    if (p.ip == ip && p.port == stored_port) return;
    p.ip = ip;
    p.port = stored_port;
    save_locked();
    return;
  }
}

void ConfigStore::remove_peer(const std::string& id) {
  std::lock_guard guard(mutex_);
  std::erase_if(settings_.peers, [&](const Peer& p) { return p.device_id == id; });
  save_locked();
}

std::vector<Peer> ConfigStore::peers_snapshot() const {
  std::lock_guard guard(mutex_);
  return settings_.peers;
}

bool ConfigStore::has_peers() const {
  std::lock_guard guard(mutex_);
  return !settings_.peers.empty();
}

// ---- identity helpers ------------------------------------------------------------------------------------------

std::string random_uuid() {
  auto bytes = random_uuid_bytes();
  std::string hex = hex_text(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string default_device_name() {
#ifdef _WIN32
  wchar_t buffer[256];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  std::string name;
  if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer, &size)) {
    int n = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    name.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), name.data(), n, nullptr, nullptr);
  }
  return name.empty() ? std::string("Windows-PC") : name;
#else
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) buffer[0] = '\0';
  std::string name(buffer);
  return name.empty() ? std::string("Linux-PC") : name;
#endif
}

}  // namespace zd

#include "storage/files.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/constants.h"
#include "common/utf8.h"
#include "storage/incoming_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace zd {
namespace fs = std::filesystem;

namespace {

// ---- UTF-8 <-> code points -------------------------------------------------------------------------------------

// Decodes leniently: every byte that does not start a well-formed sequence becomes U+FFFD, so that the
// result is always valid UTF-8 again when encoded. One U+FFFD per byte, not per maximal subpart as in
// utf8_with_replacement: received names keep coming out as they always have.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (const std::optional<char32_t> cp = next_code_point(text, pos)) {
      out += *cp;
    } else {
      out += U'\uFFFD';
      pos = start + 1;
    }
  }
  return out;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_forbidden_char(char32_t c) {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
    case U'"':
      return true;
    default:
      return c < 32;
  }
}

// The longest name of one file, in the file system's own units: 255 bytes of UTF-8 on Linux (NAME_MAX of
// the common file systems), 255 UTF-16 code units on Windows.
constexpr std::size_t MAX_NAME_UNITS = 255;
constexpr std::size_t MAX_SUFFIX = 16;

std::size_t name_units(char32_t c) {
#ifdef _WIN32
  return c > 0xFFFF ? 2 : 1;
#else
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
#endif
}

std::size_t name_units(const std::u32string& text) {
  std::size_t units = 0;
  for (char32_t c : text) units += name_units(c);
  return units;
}

// Cuts whole characters off the end until the text takes at most `budget` units.
void cut_to_units(std::u32string& text, std::size_t budget) {
  std::size_t units = 0;
  std::size_t keep = 0;
  while (keep < text.size() && units + name_units(text[keep]) <= budget) units += name_units(text[keep++]);
  text.resize(keep);
}

// Position of the suffix's dot, or npos. Dots at the very start of a name do not start a suffix.
template <typename String>
std::size_t suffix_start(const String& name) {
  std::size_t first = name.find_first_not_of(typename String::value_type('.'));
  if (first == String::npos) return String::npos;
  std::size_t dot = name.rfind(typename String::value_type('.'));
  return (dot == String::npos || dot < first) ? String::npos : dot;
}

// The last component of a slash-separated path; empty and "." components do not count.
// NOLINTNEXTLINE(performance-unnecessary-value-param): Windows trims its own copy
std::u32string last_component(std::u32string text) {
#ifdef _WIN32
  // The drive ("C:") or network share ("//server/share") belongs to the root, never to the name.
  if (text.size() >= 2 && text[1] == U':') {
    text.erase(0, 2);
  } else if (text.size() > 2 && text[0] == U'/' && text[1] == U'/' && text[2] != U'/') {
    std::size_t server_end = text.find(U'/', 2);
    if (server_end != std::u32string::npos && server_end + 1 < text.size() && text[server_end + 1] != U'/') {
      std::size_t share_end = text.find(U'/', server_end + 1);
      text.erase(0, share_end == std::u32string::npos ? text.size() : share_end);
    }
  }
#endif
  std::u32string last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(U'/', start);
    if (end == std::u32string::npos) end = text.size();
    std::u32string part = text.substr(start, end - start);
    if (!part.empty() && part != U".") last = std::move(part);
    start = end + 1;
  }
  return last;
}

#ifdef _WIN32
// Names that Windows maps to devices in every folder ("NUL.txt" would swallow the upload).
bool is_reserved_windows_name(const std::u32string& name) {
  std::u32string base = name.substr(0, name.find(U'.'));
  while (!base.empty() && base.back() == U' ') base.pop_back();
  std::string upper;
  for (char32_t c : base) {
    if (c >= 0x80) return false;
    upper += static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c);
  }
  static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* f : fixed)
    if (upper == f) return true;
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// An environment variable read as wide characters; nullopt when it is not set at all.
std::optional<std::wstring> env_wide(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return value;
}
#endif

#ifndef _WIN32  // Windows reports through GetLastError instead
[[noreturn]] void throw_errno(int error, const fs::path& where) {
  throw std::system_error(error, std::generic_category(), path_to_utf8(where));
}
#endif

// Creates a folder with all its missing parents. On Linux the folders created here get `mode`
// (exactly, whatever the umask); folders that exist already are left as they are.
void create_folders(const fs::path& folder, [[maybe_unused]] unsigned mode) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, path_to_utf8(folder));
#else
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, folder);
    return;
  }
  if (errno != ENOENT) throw_errno(errno, folder);
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_folders(parent, mode);
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0) {
    int error = errno;
    // Someone else may have made it in the meantime; that is fine as long as it is a folder.
    if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_errno(error, folder);
  }
  if (::chmod(folder.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno(errno, folder);
#endif
}

// stem + tag + suffix, cut to the file system's limit: the suffix to its first 16 characters and then the
// stem to what is left, both at character boundaries. `name` is stem and suffix (the last dot after the
// leading ones starts the suffix); `tag` is what goes between them ("_3"), kept whole.
std::u32string fit_name(const std::u32string& name, const std::u32string& tag) {
  const std::size_t dot = suffix_start(name);
  std::u32string stem = dot == std::u32string::npos ? name : name.substr(0, dot);
  std::u32string suffix = dot == std::u32string::npos ? std::u32string() : name.substr(dot);
  if (name_units(stem) + name_units(tag) + name_units(suffix) <= MAX_NAME_UNITS) return stem + tag + suffix;
  if (suffix.size() > MAX_SUFFIX) suffix.resize(MAX_SUFFIX);
  // At most 16 characters of 4 units and a decimal index: the stem always keeps room.
  cut_to_units(stem, MAX_NAME_UNITS - name_units(tag) - name_units(suffix));
  return stem + tag + suffix;
}

}  // namespace

void create_private_folders(const fs::path& folder) { create_folders(folder, 0700); }

fs::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  return fs::path(widen(text));
#else
  return fs::path(std::string(text));
#endif
}

std::string path_to_utf8(const fs::path& path) {
#ifdef _WIN32
  return narrow(path.native());
#else
  return path.native();
#endif
}

fs::path home_dir() {
#ifdef _WIN32
  if (auto profile = env_wide(L"USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  auto drive = env_wide(L"HOMEDRIVE");
  auto rest = env_wide(L"HOMEPATH");
  if (drive && rest && !rest->empty()) return fs::path(*drive + *rest);
#else
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
#endif
  throw std::runtime_error("Der Benutzerordner ist nicht bekannt.");
}

fs::path app_data_dir() {
  fs::path base;
#ifdef _WIN32
  // An empty LOCALAPPDATA is treated like a missing one: an empty base would put the settings into the
  // current folder.
  if (auto local = env_wide(L"LOCALAPPDATA"); local && !local->empty())
    base = fs::path(*local);
  else
    base = home_dir() / "AppData" / "Local";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute())
    base = fs::path(xdg);
  else
    base = home_dir() / ".config";
#endif
  fs::path folder = base / path_from_utf8(APP_NAME);
  create_private_folders(folder);
  return folder;
}

fs::path receive_dir_path() { return home_dir() / "Downloads" / path_from_utf8(APP_NAME); }

fs::path receive_dir() {
  fs::path folder = receive_dir_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, path_to_utf8(folder));
  return folder;
}

namespace {

// safe_filename up to its fallback: empty for a name that cleans up to nothing.
std::string cleaned_filename(std::string_view raw) {
  std::u32string name = decode_utf8(raw);
  for (char32_t& c : name)
    if (c == U'\\') c = U'/';
  name = last_component(name);  // a copy: g++ 12 for Windows warns wrongly about the moved-from buffer

  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && is_unicode_space(name[begin])) ++begin;
  while (end > begin && is_unicode_space(name[end - 1])) --end;
  name = name.substr(begin, end - begin);

  for (char32_t& c : name)
    if (is_forbidden_char(c)) c = U'_';

  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();

  if (name.empty()) return {};

#ifdef _WIN32
  if (is_reserved_windows_name(name)) name.insert(name.begin(), U'_');
#endif

  constexpr std::size_t MAX_LENGTH = 220;
  if (name.size() > MAX_LENGTH) {
    std::size_t dot = suffix_start(name);
    std::u32string suffix = dot == std::u32string::npos ? std::u32string() : name.substr(dot);
    if (suffix.size() > MAX_SUFFIX) suffix.resize(MAX_SUFFIX);
    name = name.substr(0, MAX_LENGTH - suffix.size()) + suffix;
  }
  // 220 characters of CJK or emoji are far more than the file system takes; the name is cut in the same
  // way until it fits, so that the file can be created at all.
  if (name_units(name) > MAX_NAME_UNITS) name = fit_name(name, U"");

  return encode_utf8(name);
}

}  // namespace

std::string safe_filename(std::string_view raw, const Clock& clock) {
  std::string name = cleaned_filename(raw);
  if (name.empty()) name = "Datei-" + std::to_string(static_cast<std::int64_t>(std::trunc(clock.wall())));
  return name;
}

std::string stable_safe_filename(std::string_view raw) { return cleaned_filename(raw); }

namespace {

#ifdef __linux__
// Remembers, per folder and name, how many numbered names were found taken, so that the hundredth upload of
// one name does not test the ninety-nine names before it again. Exact all the same: the folders are watched,
// and whatever is deleted or moved away in one of them (a lower number may then be free again) makes it forget
// that folder's counts.
class TakenCounts {
 public:
  static TakenCounts& instance() {
    static TakenCounts* counts = new TakenCounts;  // never destroyed: connection threads may still use it at exit
    return *counts;
  }

  // Where a search for `name` in `folder` starts, and the folder's generation for found_free. The folder is
  // watched from here on, before the search tests anything.
  std::uint64_t first_index(const fs::path& folder, const std::string& name, std::uint64_t& generation) {
    std::lock_guard guard(mutex_);
    take_events();
    generation = 0;
    auto it = folders_.find(folder.native());
    if (it == folders_.end()) {
      if (inotify_ < 0) return 1;
      const int watch = ::inotify_add_watch(inotify_, folder.c_str(),
                                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      if (watch < 0) return 1;  // not watched, not remembered: every search starts at 1
      it = folders_.emplace(folder.native(), Folder{watch, ++generations_, {}}).first;
    }
    generation = it->second.generation;
    const auto count = it->second.taken.find(name);
    return count == it->second.taken.end() ? 1 : count->second + 1;
  }

  // Every index below `index` was found taken, unless something went away in the folder during the search.
  void found_free(const fs::path& folder, const std::string& name, std::uint64_t index, std::uint64_t generation) {
    std::lock_guard guard(mutex_);
    take_events();
    const auto it = folders_.find(folder.native());
    if (generation == 0 || it == folders_.end() || it->second.generation != generation) return;
    if (it->second.taken.size() >= MAX_NAMES && !it->second.taken.count(name)) it->second.taken.clear();
    it->second.taken[name] = index - 1;
  }

 private:
  struct Folder {
    int watch;
    std::uint64_t generation;  // a new one whenever the counts are forgotten
    std::unordered_map<std::string, std::uint64_t> taken;
  };
  static constexpr std::size_t MAX_NAMES = 4096;

  TakenCounts() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // Forgets the counts of every folder in which something went away since the last look.
  void take_events() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: nothing new
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          forget_all();
          continue;
        }
        // Our own unfinished uploads and the folder of kept parts come and go all the time; no received name
        // went away with them.
        if (event->len > 0 && (is_partial_upload_name(event->name) || event->name == KEPT_PARTS_FOLDER)) continue;
        for (auto it = folders_.begin(); it != folders_.end(); ++it) {
          if (it->second.watch != event->wd) continue;
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            ::inotify_rm_watch(inotify_, it->second.watch);
            folders_.erase(it);
          } else {
            it->second.taken.clear();
            it->second.generation = ++generations_;
          }
          break;
        }
      }
    }
  }

  void forget_all() {
    for (auto& [path, folder] : folders_) {
      folder.taken.clear();
      folder.generation = ++generations_;
    }
  }

  std::mutex mutex_;
  int inotify_;
  std::uint64_t generations_ = 0;
  std::unordered_map<std::string, Folder> folders_;
};
#endif

}  // namespace

fs::path unique_path(const fs::path& folder, std::string_view name) {
  // symlink_status: a dangling link counts as taken too, since exclusive creation would fail on it.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  fs::path candidate = folder / path_from_utf8(name);
  if (!taken(candidate)) return candidate;

  std::string text(name);
  std::size_t dot = suffix_start(text);
  std::string stem = dot == std::string::npos ? text : text.substr(0, dot);
  std::string suffix = dot == std::string::npos ? std::string() : text.substr(dot);
  const std::u32string whole = decode_utf8(name);
  const bool near_limit = name_units(whole) + 21 > MAX_NAME_UNITS;  // "_" and up to 20 digits
#ifdef __linux__
  TakenCounts& counts = TakenCounts::instance();
  const std::string key(name);
  std::uint64_t generation = 0;
  std::uint64_t index = counts.first_index(folder, key, generation);
#else
  std::uint64_t index = 1;
#endif
  for (;; ++index) {
    const std::string tag = "_" + std::to_string(index);
    // A name close to the limit gives up stem characters for the index, or it could not be created.
    candidate =
        folder / path_from_utf8(near_limit ? encode_utf8(fit_name(whole, decode_utf8(tag))) : stem + tag + suffix);
    if (!taken(candidate)) break;
  }
#ifdef __linux__
  counts.found_free(folder, key, index, generation);
#endif
  return candidate;
}

}  // namespace zd

/*
 * Manages the entry that starts the program at login: a .desktop file under the user's home on
 * Linux, a string value under the user's Run key on Windows. system_autostart_entry() builds the
 * one for this platform from the path of the running executable, and the free functions work
 * through its interface. In both classes state() answers false on any doubt, while set() throws on
 * failure and finally calls state() to confirm the change. The repair function combines the two
 * and never switches an entry off.
 */
#include "desktop/autostart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/system_text.h"
#include "common/utf8.h"
#include "storage/files.h"

#ifdef _WIN32
#include <windows.h>

#include "desktop/windows_text.h"
#else
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace zd {

namespace {

// Reading, writing and deleting must use the same name; under a new one, values stored earlier
// would no longer be found.
const char* const RUN_VALUE_NAME = "Zephyrdrop";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Text of blanks alone gives an empty string, which state() on Windows takes as no entry.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The text is already complete and German, so it travels as a plain runtime_error, whose message
// failure_text() passes on unchanged.
[[noreturn]] void fail_with_system(const std::error_code& ec, const std::filesystem::path& path) {
  throw std::runtime_error(path_to_utf8(path) + ": " + system_error_text(ec));
}

#ifdef _WIN32
// The executable with its symbolic links resolved; the path itself when that is impossible.
std::string resolved_executable(const std::string& executable) {
  // Access 0 asks for neither reading nor writing, which is enough to query the path, and sharing
  // everything keeps other users of the file undisturbed. The open follows links, so the handle
  // belongs to the target.
  HANDLE file = CreateFileW(widen(executable).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return executable;
  std::wstring buffer(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  // On success the length excludes the terminator and is below the buffer size. A larger number is
  // the size that would have been needed, with no path delivered.
  if (length == 0 || length >= buffer.size()) return executable;
  buffer.resize(length);
  // The call returns paths with a prefix that an ordinary command line does not have, so state()
  // would not find them there. \\?\UNC\server\share becomes \\server\share, and \\?\C:\x becomes
  // C:\x. The UNC form must be tested first, since the shorter prefix matches it as well.
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
    buffer = buffer.substr(4);
  }
  return narrow(buffer);
}
#endif

#ifndef _WIN32
// The name the program was started by (a link stays a link), made absolute against the folder it was started
// in; taken while the program loads, before anything could change the working folder.
std::string find_started_as_name() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector hands the address over as a number
  const char* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (!name || !*name) return {};
  std::filesystem::path path(name);
  std::error_code ec;
  if (path.is_relative()) {
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    if (ec) return {};
    path = folder / path;
  }
  // "./" parts go; ".." stays, since dropping it lexically could name another file behind a link.
  std::filesystem::path clean;
  for (const auto& part : path)
    if (part != ".") clean /= part;
  // The check follows links, so a link to the program passes. If the name leads to no file, the
  // empty result sends executable_path() to /proc/self/exe.
  if (!std::filesystem::is_regular_file(clean, ec)) return {};
  return clean.string();
}

// Filled during static initialisation, so executable_path() must not be called from another source
// file's static initialisers: this string might not exist yet.
const std::string STARTED_AS = find_started_as_name();
#endif

}  // namespace

std::string executable_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and the full buffer size returned, so only a smaller length
    // proves it complete. The buffer grows from 260 to 520 to 1040 and so on.
    if (length < buffer.size()) {
      buffer.resize(length);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  // Preferred over the link in /proc, which would give the resolved target instead of the name
  // used to start the program.
  if (!STARTED_AS.empty()) return STARTED_AS;
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink() neither terminates the text nor reports truncation. A completely filled buffer is
    // therefore taken as too small and the call repeated with twice the room.
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
#endif
}

std::string executable_command(bool background) {
  // The quotes keep a path with spaces together as one argument.
  std::string command = "\"" + executable_path() + "\"";
  if (background) command += " --background";
  return command;
}

std::string windows_autostart_command() { return executable_command(true); }

// Returns the state the entry has after the call. Wanted and missing: it is written. Wanted and
// present: it is rewritten only if it starts another path. Not wanted: nothing is touched, so an
// existing entry still yields true. Exceptions from set() reach the caller.
bool repair_autostart_if_needed(AutostartEntry& entry, bool desired) {
  bool actual = entry.state();
  if (actual == desired) {
    // A wished-for entry that starts the program from where it used to be is written again for this one.
    if (actual && entry.points_elsewhere()) {
      entry.set(true);
      return entry.state();
    }
    return actual;
  }
  if (desired) {
    entry.set(true);
    return entry.state();
  }
  return true;  // an existing entry is never removed here
}

std::unique_ptr<AutostartEntry> system_autostart_entry() {
#ifdef _WIN32
  const std::string executable = executable_path();
  return std::make_unique<WindowsAutostart>(system_run_key(), windows_autostart_command(),
                                            resolved_executable(executable));
#else
  return std::make_unique<LinuxAutostart>(home_dir(), executable_path());
#endif
}

bool get_autostart_state() {
  try {
    return system_autostart_entry()->state();
  } catch (const std::exception&) {
    return false;  // no home folder, for instance: then there is no entry either
  }
}

// Unlike get_autostart_state(), this lets exceptions through, so the caller learns why the change
// failed.
void set_autostart(bool enabled) { system_autostart_entry()->set(enabled); }

bool repair_autostart_if_needed(bool desired) { return repair_autostart_if_needed(*system_autostart_entry(), desired); }

// ---------------------------------------------------------------------------------------------------- Linux

std::string desktop_exec_value(const std::string& executable) {
  // Inside a quoted argument, " ` $ and \ need a backslash; then the value's own string escapes apply
  // (\\, \n, \t, \r), and % is doubled so that no field code arises.
  std::string quoted = "\"";
  // First pass, the quoting of the argument: /opt/a$b becomes "/opt/a\$b" with its quotes.
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --background";
  std::string value;
  // Second pass, over the finished argument, so that the backslashes just added are escaped as
  // well: \$ turns into \\$, and one backslash in the path ends up as four. Swapping the passes
  // would give a different command when the session undoes the escapes.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  return value;
}

namespace {
// A plain string value: only the string escapes, no quoting.
std::string desktop_string_value(const std::string& text) {
  // TryExec holds a bare path and not a command line, so quotes and % stay as they are, and a
  // backslash becomes two, not four.
  std::string value;
  for (char c : text) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '\t')
      value += "\\t";
    else if (c == '\r')
      value += "\\r";
    else
      value += c;
  }
  return value;
}
}  // namespace

// Other methods depend on this text. state() looks for the enabled line, and points_elsewhere()
// cuts the text around Exec and TryExec, so these two must stay neighbours in this order. Any
// change here also makes files written earlier differ from the template.
std::string desktop_entry_text(const std::string& executable) {
  // TryExec: once the program is gone (the package removed), the session skips the entry quietly.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zephyrdrop\n"
         "Exec=" +
         desktop_exec_value(executable) +
         "\n"
         "TryExec=" +
         desktop_string_value(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n"
         "StartupNotify=false\n";
}

LinuxAutostart::LinuxAutostart(std::filesystem::path home, std::string executable)
    : home_(std::move(home)), executable_(std::move(executable)) {}

std::filesystem::path LinuxAutostart::file() const { return home_ / ".config" / "autostart" / "zephyrdrop.desktop"; }

// Reports whether the entry is switched on. A missing, unreadable or malformed file counts as off
// and nothing is thrown.
bool LinuxAutostart::state() {
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file(), ec)) return false;
    std::ifstream in(file(), std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return false;
    const std::string text = content.str();
    if (!is_valid_utf8(text)) return false;
    // By the desktop entry standard a hidden entry is treated as if it were deleted.
    if (contains(text, "Hidden=true")) return false;
    // Which program the entry starts is not asked here; that is the part of points_elsewhere().
    return contains(text, "X-GNOME-Autostart-enabled=true") && contains(text, "Exec=");
  } catch (const std::exception&) {
    return false;
  }
}

// Compares the file with the text this program would write now and allows a difference only in the
// command. False means "leave it alone", so every failure and every unexpected line gives false.
bool LinuxAutostart::points_elsewhere() {
  try {
    std::ifstream in(file(), std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string ours = desktop_entry_text(executable_);
    if (text == ours) return false;
    // Only the file exactly as this program writes it, with another command: a hand-made entry stays.
    const std::string exec_start = "\nExec=\"";
    const std::string exec_end = "\" --background\n";
    const std::string try_exec = "TryExec=";
    // Position of the line break before Exec, so head ends without one and the cut-out part begins
    // with it.
    const auto ours_exec = ours.find(exec_start);
    // Steps over the end of the Exec line and the TryExec key, then takes the next line break, so
    // tail starts at "Terminal=". This works because the escapes leave no raw line break in either
    // value.
    const auto ours_after = ours.find('\n', ours.find(exec_end, ours_exec) + exec_end.size() + try_exec.size()) + 1;
    const std::string head = ours.substr(0, ours_exec), tail = ours.substr(ours_after);
    // The size test comes first: in a shorter text head and tail could overlap and both still
    // match.
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    // Now holds, for example, a line break, Exec="/old/x" --background, a line break,
    // TryExec=/old/x and a last line break.
    std::string exec_line = text.substr(head.size(), text.size() - head.size() - tail.size());
    // Its TryExec line, when it has one (older versions wrote none), goes with the command.
    const auto try_line = exec_line.rfind("\n" + try_exec);
    // TryExec is removed only if it is the last line of this part. Anything after it was not
    // written by this program, and the extra line breaks then fail the count below.
    if (try_line != std::string::npos && try_line > 0 && exec_line.back() == '\n' &&
        std::count(exec_line.begin() + static_cast<std::ptrdiff_t>(try_line) + 1, exec_line.end(), '\n') == 1)
      exec_line.erase(try_line + 1);
    // The length test keeps the opening and the closing quote from being the same character.
    // Exactly two line breaks, the leading and the final one, mean a single Exec line. A file with
    // the current command but no TryExec line passes too and is thus brought up to date.
    return exec_line.rfind(exec_start, 0) == 0 && exec_line.size() >= exec_start.size() + exec_end.size() &&
           exec_line.compare(exec_line.size() - exec_end.size(), exec_end.size(), exec_end) == 0 &&
           std::count(exec_line.begin(), exec_line.end(), '\n') == 2;
  } catch (const std::exception&) {
    return false;
  }
}

void LinuxAutostart::set(bool enabled) {
  const auto folder = file().parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) fail_with_system(ec, folder);
  if (enabled) {
    // Written beside and renamed over, so that a failure never leaves half a file behind.
    const auto temporary = folder / "zephyrdrop.desktop.tmp";
    {
      // The enclosing block closes the stream before the rename.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      // A stream need not set errno, so a zero is replaced by EIO to avoid reporting success as
      // the cause.
      if (!out) fail_with_system(std::error_code(errno ? errno : EIO, std::generic_category()), temporary);
      out << desktop_entry_text(executable_);
      // Brings write errors such as a full disk to light now. In the destructor they would go
      // unnoticed, and the rename would put an incomplete file in place.
      out.flush();
      if (!out) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        fail_with_system(std::error_code(errno ? errno : EIO, std::generic_category()), temporary);
      }
    }
    // Both names are in one folder, hence normally on one file system, where a rename replaces the
    // old file in a single step.
    std::filesystem::rename(temporary, file(), ec);
    if (ec) {
      // A separate code, so that the clean-up does not overwrite the error about to be reported.
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      fail_with_system(ec, file());
    }
  } else {
    std::filesystem::remove(file(), ec);  // a missing file is no failure
    if (ec) fail_with_system(ec, file());
  }
  if (state() != enabled) throw std::runtime_error("Linux-Autostart konnte nicht zuverl\u00e4ssig gespeichert werden.");
}

// -------------------------------------------------------------------------------------------------- Windows

std::string fold_case(const std::string& text) {
#ifdef _WIN32
  // CharLowerBuffW lowers UTF-16 in place, so the text goes there and back.
  std::wstring wide = widen(text);
  if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return narrow(wide);
#else
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // U+00C0..U+00DE (without U+00D7 ×) lower to U+00E0..U+00FE
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      // Ä, C3 84, becomes C3 A4. ß, C3 9F, lies just outside the range and stays, as do letters
      // beyond this block.
      if (next >= 0x80 && next <= 0x9E && next != 0x97) next += 0x20;
      folded += static_cast<char>(c);
      folded += static_cast<char>(next);
      // The second byte has been copied already.
      ++i;
    } else {
      folded += static_cast<char>(c);
    }
  }
  return folded;
#endif
}

// command_ is what set() writes and compares; resolved_ is what state() searches for within the
// stored value.
WindowsAutostart::WindowsAutostart(std::shared_ptr<RunKey> key, std::string command, std::string resolved_executable)
    : key_(std::move(key)), command_(std::move(command)), resolved_(std::move(resolved_executable)) {}

bool WindowsAutostart::state() {
  try {
    auto value = key_->read(RUN_VALUE_NAME);
    if (!value) return false;
    if (value->type != RegistryType::sz && value->type != RegistryType::expand_sz) return false;
    if (trimmed(value->data).empty()) return false;
    // An empty string is found in every text, so without this test any value would count as ours.
    if (resolved_.empty()) return false;
    // Windows paths ignore case, so both sides are folded. A search instead of a comparison allows
    // for the quotes and arguments around the path.
    return fold_case(value->data).find(fold_case(resolved_)) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

void WindowsAutostart::set(bool enabled) {
  {
    std::unique_ptr<RunKeyHandle> handle = key_->open_writable();  // closed at the end of this block
    if (enabled) {
      handle->set_string(RUN_VALUE_NAME, command_);
      // Read back through the same handle, checking type and exact text. state() below then asks
      // again through key_, and that test is looser, needing only the path.
      auto stored = handle->query(RUN_VALUE_NAME);
      if (!stored || stored->type != RegistryType::sz)
        throw std::runtime_error("Windows hat den Autostart-Eintrag mit einem unerwarteten Typ gespeichert.");
      if (stored->data != command_)
        throw std::runtime_error("Windows-Autostart konnte nicht zuverl\u00e4ssig gespeichert werden.");
    } else {
      handle->delete_value(RUN_VALUE_NAME);
    }
  }
  if (state() != enabled)
    throw std::runtime_error("Windows meldet nach dem Speichern einen abweichenden Autostart-Zustand.");
}

#ifdef _WIN32

namespace {

// Opened below HKEY_CURRENT_USER, so the entry concerns this user alone.
const wchar_t* const RUN_KEY_PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Registry functions return their error code and do not set GetLastError(), so it has to be handed
// over.
[[noreturn]] void fail_with_registry(LSTATUS code) {
  throw std::runtime_error(system_message(static_cast<DWORD>(code)));
}

std::optional<RegistryValue> query_value(HKEY key, const std::string& name) {
  const std::wstring wide_name = widen(name);
  std::vector<BYTE> buffer(512);
  DWORD type = 0;
  for (;;) {
    // The call overwrites size with the value's length, so it is set anew for every attempt.
    DWORD size = static_cast<DWORD>(buffer.size());
    LSTATUS rc = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, buffer.data(), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc == ERROR_MORE_DATA) {
      // size now holds the bytes needed. The value may grow again before the next call, hence a
      // loop and not a single retry.
      buffer.resize(static_cast<std::size_t>(size) + sizeof(wchar_t));
      continue;
    }
    if (rc != ERROR_SUCCESS) fail_with_registry(rc);
    buffer.resize(size);
    break;
  }
  RegistryValue value;
  // The cast relies on RegistryType using the numbers of the REG_ constants.
  value.type = static_cast<RegistryType>(type);
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Sizes are in bytes and an odd last byte is dropped: 7 bytes give 3 characters.
    std::wstring text(buffer.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), buffer.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();  // stored with its terminator
    value.data = narrow(text);
  } else {
    // Other types are passed on as raw bytes; state() refuses them by their type.
    value.data.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  }
  return value;
}

// Owns the opened key and closes it when destroyed, so a key must be wrapped only once.
class SystemRunKeyHandle final : public RunKeyHandle {
 public:
  explicit SystemRunKeyHandle(HKEY key) : key_(key) {}
  ~SystemRunKeyHandle() override { RegCloseKey(key_); }
  void set_string(const std::string& name, const std::string& data) override {
    const std::wstring wide = widen(data);
    // The size counts bytes and includes the terminator: "ab" is stored as 6 bytes.
    LSTATUS rc = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) fail_with_registry(rc);
  }
  std::optional<RegistryValue> query(const std::string& name) override { return query_value(key_, name); }
  void delete_value(const std::string& name) override {
    LSTATUS rc = RegDeleteValueW(key_, widen(name).c_str());
    // A value that is already gone is the wanted result, so switching off twice is no failure.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) fail_with_registry(rc);
  }

 private:
  HKEY key_;
};

// Holds no key itself: each call opens one, which read() closes again and open_writable() hands to
// the returned handle.
class SystemRunKey final : public RunKey {
 public:
  std::optional<RegistryValue> read(const std::string& name) override {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_READ, &key);
    // Without the key there can be no value, so this is "no entry" and not an error.
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) fail_with_registry(rc);
    try {
      auto value = query_value(key, name);
      RegCloseKey(key);
      return value;
    } catch (...) {
      // query_value() throws on registry errors, and the key must be closed on that path too.
      RegCloseKey(key);
      throw;
    }
  }
  std::unique_ptr<RunKeyHandle> open_writable() override {
    HKEY key = nullptr;
    // Opens the key or creates it when the user has none yet. Both rights are needed, since set()
    // reads its value back through the same handle.
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) fail_with_registry(rc);
    return std::make_unique<SystemRunKeyHandle>(key);
  }
};

}  // namespace

std::shared_ptr<RunKey> system_run_key() { return std::make_shared<SystemRunKey>(); }

#endif

}  // namespace zd

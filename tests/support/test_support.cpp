/*
 * Gives tests throwaway folders, a redirected home, environment access in UTF-8, small file
 * helpers and a polling wait, with Windows and POSIX variants behind the same functions. TempHome
 * and TempDir both take their folder from make_temp_dir and delete it at the end. TempHome::SetUp
 * has to run before the code that looks up the home variable, because the environment belongs to
 * the entire process.
 */
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zd::test {

namespace {
// A new folder with a random name in the system's temporary folder; create_directory refuses an existing one.
std::filesystem::path make_temp_dir() {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex random_mutex;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t n;
    {
      // The generator is shared by all threads and is not thread-safe itself, so the lock covers
      // the draw and nothing slower.
      std::lock_guard lock(random_mutex);
      n = random();
    }
    char name[32];
    // The mask keeps 48 bits, at most 12 hex digits: 7 characters of prefix, 12 digits and the
    // terminator make 20 of the 32 bytes.
    std::snprintf(name, sizeof(name), "zdtest-%012llx", static_cast<unsigned long long>(n & 0xffffffffffffULL));
    auto path = std::filesystem::temp_directory_path() / name;
    // False means the folder already exists, so another name is drawn; other failures throw from
    // here without using up the attempts.
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("no temporary folder");
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills the buffer. The explicit length leaves out the
  // terminator; a length of 0 would be an error, hence the early return.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
#endif
}  // namespace

void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // _wputenv_s changes both the C runtime's copy (getenv) and the process's (GetEnvironmentVariableW).
  // An empty value there means "remove", so an empty variable is set through the process's copy only.
  if (value.empty())
    SetEnvironmentVariableW(wide(name).c_str(), L"");
  else
    _wputenv_s(wide(name).c_str(), wide(value).c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
  _wputenv_s(wide(name).c_str(), L"");
  // Also removes an empty variable, which set_env stores in the process's copy only.
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
  unsetenv(name.c_str());
#endif
}

std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (!value) return std::nullopt;
  std::wstring text(value);
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
#else
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied at once, since a later change to the environment can invalidate the pointer.
  return std::string(value);
#endif
}

unsigned long process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

std::string utf8_of(const std::filesystem::path& path) {
  // Copying by iterators compiles whether u8string returns std::string (C++17) or std::u8string
  // (C++20).
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path settings_base_in(const std::filesystem::path& home) {
#ifdef _WIN32
  return home / "AppData" / "Local";
#else
  return home / ".config";
#endif
}

void TempHome::SetUp() {
  home = make_temp_dir();
  // had_home_ tells an unset variable from an empty one, so TearDown knows whether to restore or
  // remove it.
  if (auto old = get_env(HOME_VARIABLE)) {
    had_home_ = true;
    old_home_ = *old;
  }
  set_env(HOME_VARIABLE, utf8_of(home));
  unset_env("XDG_CONFIG_HOME");
  unset_env("LOCALAPPDATA");
}

void TempHome::TearDown() {
  if (had_home_)
    set_env(HOME_VARIABLE, old_home_);
  else
    unset_env(HOME_VARIABLE);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
  // With an error code a failed delete does not throw, which in a destructor would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition met during the final sleep, and runs it once even when
  // seconds is 0.
  return condition();
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // An empty file sets the fail bit on out, but str() still returns an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("ZD_SOURCE_DIR");
  // A variable that is set but empty still wins over the default and gives an empty path.
  return dir ? dir : ZD_SOURCE_DIR_DEFAULT;
}
std::filesystem::path binary_dir() {
  const char* dir = std::getenv("ZD_BINARY_DIR");
  return dir ? dir : ZD_BINARY_DIR_DEFAULT;
}

}  // namespace zd::test

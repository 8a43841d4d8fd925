#pragma once
// Start at login: the XDG autostart file on Linux, the value under the Run key on Windows. The entry that the
// operating system holds is the state; every change is read back and checked.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zd {

// The settings marker of the one-time question on Windows.
inline constexpr const char* AUTOSTART_PROMPT_GENERATION = "installer-0.12";

// The running program's executable by the path it was started as, links not resolved (UTF-8).
std::string executable_path();
// "\"{executable}\" --background", or without the switch when `background` is false.
std::string executable_command(bool background);
std::string windows_autostart_command();

// The entry of this platform for the running executable.
bool get_autostart_state();                     // never fails
void set_autostart(bool enabled);               // fails (std::runtime_error) with the user's message
bool repair_autostart_if_needed(bool desired);  // only ever switches the entry on; returns the actual state

// One platform's entry, replaceable in tests.
class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  virtual bool state() = 0;            // never throws
  virtual void set(bool enabled) = 0;  // throws std::runtime_error with the user's message
  // The entry is this program's own, written for an executable at another place (an earlier build folder,
  // before the package was installed); never throws.
  virtual bool points_elsewhere() { return false; }
};
bool repair_autostart_if_needed(AutostartEntry& entry, bool desired);
// The entry of the platform this program runs on.
std::unique_ptr<AutostartEntry> system_autostart_entry();

// --- Linux: ~/.config/autostart/zephyrdrop.desktop ---

// The file's seven lines, for the given executable.
std::string desktop_entry_text(const std::string& executable);
// The Exec= value: the quoted executable and " --background", escaped so that no character of the path can
// change the command (the desktop entry's quoting and string rules).
std::string desktop_exec_value(const std::string& executable);

class LinuxAutostart final : public AutostartEntry {
 public:
  // `home` is the user's home folder; `executable` goes into the Exec line.
  LinuxAutostart(std::filesystem::path home, std::string executable);
  std::filesystem::path file() const;
  bool state() override;
  void set(bool enabled) override;
  bool points_elsewhere() override;

 private:
  std::filesystem::path home_;
  std::string executable_;
};

// --- Windows: HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, value "Zephyrdrop" ---

enum class RegistryType : unsigned long { none = 0, sz = 1, expand_sz = 2, binary = 3, dword = 4, multi_sz = 7 };

struct RegistryValue {
  RegistryType type = RegistryType::none;
  std::string data;  // UTF-8 for text types, raw bytes otherwise
};

// An open Run key with the rights to set and to query values.
class RunKeyHandle {
 public:
  virtual ~RunKeyHandle() = default;                                              // closes the key
  virtual void set_string(const std::string& name, const std::string& data) = 0;  // REG_SZ; throws
  virtual std::optional<RegistryValue> query(const std::string& name) = 0;        // nothing when missing; throws
  virtual void delete_value(const std::string& name) = 0;  // a missing value is no failure; throws
};

// The current user's Run key.
class RunKey {
 public:
  virtual ~RunKey() = default;
  // Opens the key for reading and reads one value; nothing when key or value is missing; throws otherwise.
  virtual std::optional<RegistryValue> read(const std::string& name) = 0;
  // Creates or opens the key for set and query; throws with the system's message.
  virtual std::unique_ptr<RunKeyHandle> open_writable() = 0;
};

// Case folding for the comparison of paths on Windows (ASCII and Latin letters on other systems).
std::string fold_case(const std::string& text);

class WindowsAutostart final : public AutostartEntry {
 public:
  // `command` is what gets written; `resolved_executable` (links resolved) is what the state check looks for.
  WindowsAutostart(std::shared_ptr<RunKey> key, std::string command, std::string resolved_executable);
  bool state() override;
  void set(bool enabled) override;

 private:
  std::shared_ptr<RunKey> key_;
  std::string command_;
  std::string resolved_;
};

#ifdef _WIN32
std::shared_ptr<RunKey> system_run_key();
#endif

}  // namespace zd

#pragma once
// The program's two folders and the cleaning of file names that other devices send.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace zd {

// Settings folder (LOCALAPPDATA/Zephyrdrop on Windows, XDG_CONFIG_HOME or ~/.config, then Zephyrdrop,
// elsewhere); created with its parents (0700 on Linux) when missing. Throws std::system_error.
std::filesystem::path app_data_dir();

// Creates a folder with its missing parents; on Linux the folders made here get permission 0700, existing
// ones keep theirs. Throws std::system_error carrying the system's message.
void create_private_folders(const std::filesystem::path& folder);

// Receive folder ~/Downloads/Zephyrdrop; created when missing. Throws std::system_error.
std::filesystem::path receive_dir();
// The same path, computed without creating anything.
std::filesystem::path receive_dir_path();

// The user's home folder (HOME, or USERPROFILE on Windows).
std::filesystem::path home_dir();

// A name sent by another device made safe for one file in the receive folder. UTF-8 in and out; never
// longer than the file system allows (255 bytes on Linux, 255 UTF-16 units on Windows).
std::string safe_filename(std::string_view raw, const Clock& clock = *system_clock());
// The same without the time: empty where safe_filename falls back to a name with the current time. What
// identifies a file between two attempts of its upload (a kept part), which may be seconds or hours apart.
std::string stable_safe_filename(std::string_view raw);

// folder/name, or the first folder/"{stem}_{n}{suffix}" at which nothing exists (the stem shortened where
// the index would make the name too long). Reserves nothing.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// Converts between UTF-8 text and paths without the platform's narrow-encoding guesses.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace zd

#pragma once
// Failures of the operating system in the user's language: the system's own words are English on most
// machines, and a German window must not switch language in the middle of a message.
#include <exception>
#include <string>
#include <system_error>

namespace zd {

// A German sentence for the causes we know (missing file, no permission, disk full, connection refused, ...);
// "Systemfehler {n}." for everything else (with the category's name when it is not the system's).
std::string system_error_text(const std::error_code& code);

// The message of a failure as the user reads it: a std::system_error or std::filesystem::filesystem_error
// becomes "{path}: {German cause}"; every other failure keeps its message (ours are German already).
std::string failure_text(const std::exception& error);

}  // namespace zd

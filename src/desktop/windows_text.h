#pragma once
// Text helpers for the Windows API: UTF-8 <-> UTF-16 and the system's message for an error code.
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace zd {
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
std::string system_message(DWORD code);
}  // namespace zd
#endif

/*
 * Converts strings between UTF-8 and the UTF-16 of the wide Windows API and turns a system error
 * code into UTF-8 text; elsewhere it compiles to nothing.
 */
#include "desktop/windows_text.h"

#ifdef _WIN32
namespace zd {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit size no terminator is counted, so the second
  // call fills the string exactly.
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // If the system has no text for the code, say 9999, the result is "Fehler 9999".
  std::wstring text = (length && buffer) ? std::wstring(buffer, length) : L"Fehler " + std::to_wstring(code);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate this buffer.
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

}  // namespace zd
#endif

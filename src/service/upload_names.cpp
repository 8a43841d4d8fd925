// The file name's travel form in X-ZD-File-Name and the MIME type that a sent file is announced with.
#include "service/upload.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.h"

namespace zd {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so the decoder can test
// both digits of an escape before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "ü" (C3 BC)
// goes out as "%C3%BC". The percent sign is escaped too, which lets decode_file_name_header() tell
// a literal one from an escape. The result is pure ASCII.
std::string encode_file_name_header(std::string_view utf8_name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte turns into three characters.
  out.reserve(utf8_name.size() * 3);
  for (char ch : utf8_name) {
    // Plain char may be signed; a byte from 0x80 up would then be negative and HEX[c >> 4] would
    // read before the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// Never rejects a value: a malformed escape stays as literal text. The result can hold path
// separators ("%2F" becomes "/") or control characters, so it must be made safe before it names a
// file.
std::string decode_file_name_header(std::string_view value) {
  // Non-ASCII header bytes are ISO-8859-1 characters and stay as they are; only the ASCII runs are
  // percent-decoded, each run read as UTF-8 on its own.
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b >= 0x80) {
      // The byte's value is the code point: 0xFC becomes U+00FC, two bytes in the output.
      append_utf8(out, b);
      ++i;
      continue;
    }
    // Collected whole before the UTF-8 check, because the escapes of one character mean something
    // only together: "%C3" and "%BC" converted singly would both be invalid.
    std::string run;
    // Tests the byte as it came, not as decoded, so an escape such as "%C3" does not end the run.
    while (i < value.size() && static_cast<unsigned char>(value[i]) < 0x80) {
      // The bounds test comes first, so a value ending in "%" or "%4" is not read past its end;
      // those characters, like "%zz", are kept as they are.
      if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
        // For "%C3": 12 * 16 + 3 = 195, the byte 0xC3.
        run += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
        i += 3;
      } else {
        run += value[i];
        ++i;
      }
    }
    out += utf8_with_replacement(run);
  }
  return out;
}

namespace {

// Extensions in lower case.
constexpr std::pair<std::string_view, std::string_view> MIME_TYPES[] = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"tar", "application/x-tar"},
    {"zst", "application/zstd"},
    {"apk", "application/vnd.android.package-archive"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"msi", "application/x-msi"},
    {"deb", "application/vnd.debian.binary-package"},
    {"iso", "application/x-iso9660-image"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mid", "audio/midi"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"3gp", "video/3gpp"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"epub", "application/epub+zip"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"sh", "application/x-sh"},
    {"py", "text/x-python"},
    {"c", "text/x-c"},
    {"h", "text/x-c"},
    {"cpp", "text/x-c++"},
    {"java", "text/x-java"},
};

}  // namespace

// Judges by the name alone; an unknown or missing extension gives the general binary type.
std::string guess_mime_type(std::string_view file_name) {
  // The extension is what follows the last dot; a name whose only dot leads (".bashrc") has none.
  const auto slash = file_name.find_last_of("/\\");
  // Otherwise a dot in a folder name would count: "a.b/README" would yield "b/README". Both
  // separators are cut on every platform.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // A trailing dot ("name.") counts as no extension either. Of several, the last decides:
  // "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  // The table is matched exactly, so "JPG" must become "jpg" first. The unsigned parameter matters
  // because std::tolower is undefined for negative values other than EOF, which non-ASCII bytes
  // could be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto it =
      std::find_if(std::begin(MIME_TYPES), std::end(MIME_TYPES), [&](const auto& entry) { return entry.first == ext; });
  return it == std::end(MIME_TYPES) ? "application/octet-stream" : std::string(it->second);
}

}  // namespace zd

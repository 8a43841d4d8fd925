#pragma once
// Pieces of the file upload that have behaviour of their own: the name's travel form and the MIME guess.
#include <string>
#include <string_view>

#include "common/utf8.h"  // utf8_with_replacement, used by the name decoding

namespace zd {

// The X-ZD-File-Name form of a UTF-8 name: every byte other than A-Z a-z 0-9 _ . - ~ as %XX (upper-case hex).
std::string encode_file_name_header(std::string_view utf8_name);

// The name from an X-ZD-File-Name value: its bytes taken as ISO-8859-1, %XX sequences in the ASCII runs
// turned into bytes and read as UTF-8 (invalid sequences become U+FFFD); "+" stays "+". UTF-8 out.
std::string decode_file_name_header(std::string_view header_value);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_value(char c);

// The MIME type for a file name's extension (case-insensitive), "application/octet-stream" when unknown.
std::string guess_mime_type(std::string_view file_name);

}  // namespace zd

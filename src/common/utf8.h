#pragma once
// UTF-8 checks and conversions shared by the settings, file names, headers and messages.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zd {

// Reads the well-formed sequence at `pos` (no overlongs, surrogates or values above U+10FFFF) and moves `pos`
// past it. Otherwise returns nothing and moves `pos` past the maximal subpart: the lead byte and those following
// bytes that could still have continued it, at least one byte. `pos` must be inside `text`.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of one code point. The caller passes code points up to U+10FFFF.
void append_utf8(std::string& out, char32_t cp);

// The UTF-8 form of a code point string.
std::string encode_utf8(std::u32string_view text);

// Bytes as UTF-8 text, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// Text from elsewhere (another device's name, its message) made safe for one line of a log or a terminal: a line
// break in it would forge a line of this program's own, an escape sequence would drive the terminal. Control
// characters and bytes that are no UTF-8 become U+FFFD.
std::string printable_line(std::string_view text);

}  // namespace zd

/*
 * Decodes, checks and writes UTF-8. next_code_point() is the one decoder: validation, replacement
 * and line cleaning all loop over it and rely on it moving pos forward by at least one byte, even
 * on bad input. append_utf8() is the opposite direction and does no checking.
 */
#include "common/utf8.h"

namespace zd {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Length of the sequence and the allowed range of its second byte; the rest are 80..BF. The ranges keep out
  // overlongs (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and values past U+10FFFF (F4 90..BF).
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms, and 80..BF or F5..FF begin nothing, so they end in
  // the last branch, one byte at a time.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const std::size_t at = pos + k;
    // Past the end a 0 stands in; it is below every allowed range, so a cut-off sequence fails
    // like a wrong byte.
    const auto byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
      // The offending byte is not consumed, as it may start the next character: in E2 82 41 the
      // first two bytes are dropped and "A" is still read.
      pos = at;
      return std::nullopt;
    }
    // E2 82 AC grows from 0x2 over 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (byte & 0x3F);
  }
  pos += length;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!next_code_point(text, pos)) return false;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits give 3, the lower six 0x29.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (next_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      // U+FFFD as bytes. It takes three, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string printable_line(std::string_view text) {
  const std::string valid = utf8_with_replacement(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = next_code_point(valid, pos);
    // Tab counts as a control character here too. 0x7F to 0x9F covers DEL and the C1 range, where
    // U+009B can open a terminal sequence just as ESC [ does.
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F))
      out += "\uFFFD";
    else
      out.append(valid, start, pos - start);
  }
  return out;
}

}  // namespace zd

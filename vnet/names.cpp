/*
 * Cleans up names that people or other devices supply, working on Unicode characters rather than
 * bytes. Text is decoded one scalar value at a time, filtered or trimmed, and for cleaned names
 * encoded again as UTF-8. Malformed input is not rejected: it turns into U+FFFD, which counts as
 * an ordinary visible character.
 */
#include "vnet/names.h"

#include <cstdint>
#include <vector>

namespace velmora {
namespace {

// Decodes one scalar value at `i` and advances `i`; malformed input gives
// U+FFFD for the bytes of one broken sequence (at least one byte).
char32_t next_char(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(), as the first byte is read unchecked.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char b = p[i + k];
    if ((b & 0xC0) != 0x80) break;
    // Second-byte limits that rule out overlongs, surrogates and > U+10FFFF.
    if (k == 1 && ((c == 0xE0 && b < 0xA0) || (c == 0xED && b > 0x9F) || (c == 0xF0 && b < 0x90) ||
                   (c == 0xF4 && b > 0x8F)))
      break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < len) {
    // Only the bytes that fitted are skipped, so the offending byte is decoded afresh: E2 41 gives
    // U+FFFD and then 'A'.
    i += k;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Relies on next_char yielding no surrogates and nothing above U+10FFFF, since neither is checked
// here. U+20AC, for example, becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

constexpr std::size_t kMaxChars = 40;

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into the caller's text and must not outlive it; text that is all white
// space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t i = b;
    if (!is_white_space(next_char(text, i))) break;
    b = i;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t s = e - 1;
    while (s > b && e - s < 4 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    std::size_t i = s;
    char32_t c = next_char(text, i);
    // The character must end exactly at e; otherwise the tail is malformed and trimming stops
    // there.
    if (i != e || !is_white_space(c)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

std::string clean_peer_name(std::string_view name) {
  std::vector<char32_t> kept;
  kept.reserve(kMaxChars);
  std::size_t i = 0;
  // The limit counts kept characters, not bytes, and applies before trimming: three leading spaces
  // and 50 letters leave 37 letters. Dropped characters cost nothing.
  while (i < name.size() && kept.size() < kMaxChars) {
    char32_t c = next_char(name, i);
    // Tabs and line breaks are control characters, so they vanish here instead of becoming spaces:
    // "a", tab, "b" gives "ab".
    if (c == U'#' || is_control(c)) continue;
    kept.push_back(c);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && is_white_space(kept[b])) ++b;
  while (e > b && is_white_space(kept[e - 1])) --e;
  std::string out;
  out.reserve((e - b) * 2);
  for (std::size_t k = b; k < e; ++k) append_utf8(out, kept[k]);
  return out;
}

}  // namespace velmora

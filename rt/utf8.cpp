#include "rt/utf8.h"

namespace velmora::utf8 {

// `i` must be below `s.size()`, since the lead byte is read unchecked. E2 82 AC starts as 2,
// becomes 0x82, then 0x20AC.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5 and up.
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
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = p[i + k];
    if ((b & 0xC0) != 0x80) break;
    // Second-byte limits that rule out overlong forms, surrogates and values
    // above U+10FFFF.
    if (k == 1 && ((c == 0xE0 && b < 0xA0) || (c == 0xED && b > 0x9F) || (c == 0xF0 && b < 0x90) ||
                   (c == 0xF4 && b > 0x8F)))
      break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The byte that broke the sequence is not consumed: E2 82 41 advances by 2, and 41 is decoded
  // next.
  if (k < len) {
    i += k;
    return std::nullopt;
  }
  i += len;
  return cp;
}

std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t end = i;
  const auto scalar = next_scalar(s, end);
  if (!scalar) return 0;
  cp = *scalar;
  return end - i;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!next_scalar(s, i)) return false;
  }
  return true;
}

// `c` must be a scalar value; nothing here checks it.
void append(std::string& out, char32_t c) {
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

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_scalar(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace velmora::utf8

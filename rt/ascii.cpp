/*
 * Folds ASCII case and turns bytes into hexadecimal text and back, by applying the header's
 * per-character helpers in loops. No locale and no shared state is involved.
 */
#include "rt/ascii.h"

namespace velmora::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += hex_char(b >> 4);
    out += hex_char(b);
  }
  return out;
}

bool unhex(std::string_view text, std::span<std::uint8_t> out, HexCase accept) {
  // Once this check has passed, 2 * i + 1 stays inside text; empty text with an empty out
  // succeeds.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i], accept), lo = hex_digit(text[2 * i + 1], accept);
    if (hi < 0 || lo < 0) return false;
    // For "4f", hi is 4 and lo is 15, so the byte is 4 << 4 | 15 = 0x4f.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace velmora::ascii

#pragma once
// ASCII case folding and hexadecimal text, shared by every layer that reads
// or writes keys, tokens, names and protocol words. Bytes outside ASCII pass
// through unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::ascii {

// 'A'..'Z' become 'a'..'z'; every other byte stays.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);

// Equal after ASCII case folding.
bool iequals(std::string_view a, std::string_view b);

// Which letters a hexadecimal reader accepts.
enum class HexCase {
  Any,        // a-f and A-F
  LowerOnly,  // a-f only
};

// The value of one hexadecimal digit, or -1.
constexpr int hex_digit(char c, HexCase accept = HexCase::Any) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accept == HexCase::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digit for the low four bits of `v`.
constexpr char hex_char(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0x0F];
}

// Two lower-case digits per byte, high half first.
std::string hex(std::span<const std::uint8_t> bytes);

// Reads exactly 2 * out.size() digits into `out`; false (and `out` partly
// written) for any other length or a character that is not a digit.
bool unhex(std::string_view text, std::span<std::uint8_t> out, HexCase accept = HexCase::Any);

}  // namespace velmora::ascii

#include "vnet/core/names.h"
#include "rt/utf8.h"

#include <cstdint>
#include <vector>

namespace velmora::core {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The characters that change the display order of the text around them
// (embeddings, overrides, isolates and directional marks). A name is shown
// beside other text, so none of them may reorder it: with U+202E in front,
// "gpj.exe" reads as "exe.jpg".
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

constexpr std::size_t kMaxChars = 40;

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t i = b;
    if (!is_white_space(utf8::next_scalar(text, i).value_or(0xFFFD))) break;
    b = i;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t s = e - 1;
    while (s > b && e - s < 4 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    std::size_t i = s;
    char32_t c = utf8::next_scalar(text, i).value_or(0xFFFD);
    if (i != e || !is_white_space(c)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

std::string clean_peer_name(std::string_view name) {
  std::vector<char32_t> kept;
  kept.reserve(kMaxChars);
  std::size_t i = 0;
  while (i < name.size() && kept.size() < kMaxChars) {
    char32_t c = utf8::next_scalar(name, i).value_or(0xFFFD);
    if (c == U'#' || is_control(c) || is_bidi_control(c)) continue;
    kept.push_back(c);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && is_white_space(kept[b])) ++b;
  while (e > b && is_white_space(kept[e - 1])) --e;
  std::string out;
  out.reserve((e - b) * 2);
  for (std::size_t k = b; k < e; ++k) utf8::append(out, kept[k]);
  return out;
}

}  // namespace velmora::core

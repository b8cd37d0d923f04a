#pragma once
// The one cleaning rule for participant and device names.
#include <string>
#include <string_view>

namespace velmora::core {

// Drops '#', control characters (U+0000..U+001F, U+007F..U+009F) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), keeps the first 40 characters that remain, then trims
// Unicode white space from both ends. Input bytes that are not valid UTF-8 are read as U+FFFD, so the
// result is always valid UTF-8. Pure; callable from any thread.
std::string clean_peer_name(std::string_view name);

// True for characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora::core

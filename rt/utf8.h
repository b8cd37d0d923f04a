#pragma once
// UTF-8 decoding and encoding shared by every reader of outside text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// Decodes the scalar value at `i` and advances `i` past it. For a byte
// sequence that is not well-formed it returns nullopt and advances `i` past
// the longest prefix of a valid sequence (at least one byte), so callers that
// substitute U+FFFD follow the usual "maximal subpart" rule.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i);

// Length of the well-formed sequence that starts at `i` (its scalar value in
// `cp`), or 0 when none does; `i` must be inside `s`.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view s);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t c);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace velmora::utf8

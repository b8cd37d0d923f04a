/*
 * Checks ASCII case folding and hex conversion against literal results, mostly at the edges of the
 * accepted ranges and on malformed hex text.
 */
#include "rt/ascii.h"

#include <gtest/gtest.h>

#include <array>

namespace velmora::ascii {
namespace {

TEST(Ascii, LowerFoldsOnlyAsciiLetters) {
  // The punctuation borders the letter ranges; the last two bytes are one Cyrillic capital in
  // UTF-8, which must stay unfolded.
  EXPECT_EQ(lower("AbZ-09_@[`{\xD0\x9F"), "abz-09_@[`{\xD0\x9F");
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("abc", "abd"));
  EXPECT_FALSE(iequals("abc", "abcd"));
}

TEST(Ascii, HexRoundTrip) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "009fa0ff");
  std::array<std::uint8_t, 4> back{};
  ASSERT_TRUE(unhex("009FA0ff", back));
  EXPECT_EQ(back, bytes);
}

TEST(Ascii, HexReaderRefusals) {
  struct Case {
    std::string_view text;
    HexCase accept;
    bool ok;
  } cases[] = {
      {"0aF1", HexCase::Any, true},        {"0af1", HexCase::LowerOnly, true}, {"0aF1", HexCase::LowerOnly, false},
      {"0ag1", HexCase::Any, false},       {"0a1", HexCase::Any, false},       {"0a1f2", HexCase::Any, false},
      {"+a1f", HexCase::Any, false},       {" a1f", HexCase::Any, false},
  };
  for (const auto& c : cases) {
    // Two bytes take exactly four digits, so three or five are refused, as are the sign and space
    // that strtol would accept.
    std::array<std::uint8_t, 2> out{};
    EXPECT_EQ(unhex(c.text, out, c.accept), c.ok) << c.text;
  }
  // Direct neighbours of the digit ranges: '/' is 0x2F, one below '0'.
  EXPECT_EQ(hex_digit('G'), -1);
  EXPECT_EQ(hex_digit('/'), -1);
  EXPECT_EQ(hex_digit(':'), -1);
  EXPECT_EQ(hex_digit('@'), -1);
  EXPECT_EQ(hex_digit('`'), -1);
}

}  // namespace
}  // namespace velmora::ascii

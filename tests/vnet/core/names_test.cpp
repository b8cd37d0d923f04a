#include <gtest/gtest.h>

#include "vnet/core/names.h"

namespace velmora {
namespace {

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* what;
  std::string in;
  std::string want;
};

TEST(CleanPeerName, Table) {
  const std::string a40 = rep("a", 40);
  const Case cases[] = {
      {"spaces around a Cyrillic word", "  Маша  ", "Маша"},
      {"'#' removed and sides joined", "ab#cd", "abcd"},
      {"only '#'", "###", ""},
      {"tab and line breaks removed", "a\tb\nc\r\nd", "abcd"},
      {"50 Latin letters cut to 40", rep("x", 50), rep("x", 40)},
      {"50 Cyrillic letters cut to 40 letters", rep("ж", 50), rep("ж", 40)},
      {"leading spaces count towards 40", "     " + a40, rep("a", 35)},
      {"cut falls before trailing spaces", a40 + "   bbb", a40},
      {"dropped characters do not count", rep("#", 10) + a40, a40},
      {"control characters do not count", rep("\x01", 10) + a40 + "z", a40},
      {"U+0085 and U+009B removed", "a\u0085b\u009Bc\u0085", "abc"},
      {"U+00A0 kept inside, trimmed at ends", "\u00A0a\u00A0b\u00A0", "a\u00A0b"},
      {"U+200B kept everywhere", "\u200Ba\u200B", "\u200Ba\u200B"},
      {"U+3000 and U+2028 trimmed", "\u3000a\u2028", "a"},
      {"U+007F removed, U+00A1 kept", "a\x7F\u00A1", "a\u00A1"},
      {"combining accent counts as a character", rep("e\u0301", 25), rep("e\u0301", 20)},
      {"four-byte characters", rep("\U0001F600", 41), rep("\U0001F600", 40)},
      {"empty", "", ""},
      {"invalid UTF-8 read as U+FFFD", "a\xFF" "b", "a\uFFFDb"},
      {"truncated sequence at end", "ab\xD0", "ab\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::clean_peer_name(c.in), c.want) << c.what;
}

// Characters that reorder the text around them are dropped like control
// characters: "\u202Egpj.exe" must not read as "exe.jpg".
TEST(CleanPeerName, BidirectionalControlsAreDropped) {
  const Case cases[] = {
      {"right-to-left override", "\u202Egpj.exe", "gpj.exe"},
      {"every embedding and override", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "abcdef"},
      {"every isolate", "a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"directional marks", "\u200Ea\u200Fb\u200E", "ab"},
      {"dropped marks do not count", rep("\u202E", 10) + rep("a", 40) + "z", rep("a", 40)},
      {"uncovered neighbours stay", "a\u2065\u206A\u200D\u2029b", "a\u2065\u206A\u200D\u2029b"},
      {"Arabic letters stay", "\u0645\u0631\u062D\u0628\u0627", "\u0645\u0631\u062D\u0628\u0627"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::clean_peer_name(c.in), c.want) << c.what;
}

TEST(CleanPeerName, ResultIsAtMost160Bytes) { EXPECT_EQ(core::clean_peer_name(rep("\U0001F600", 100)).size(), 160u); }

TEST(TrimWhiteSpace, UnicodeAtBothEnds) {
  EXPECT_EQ(core::trim_white_space("\u2000\t x y \u205F\r\n"), "x y");
  EXPECT_EQ(core::trim_white_space("\u00A0\u00A0"), "");
  EXPECT_EQ(core::trim_white_space("\u200Bx"), "\u200Bx");
  EXPECT_EQ(core::trim_white_space("Ё"), "Ё");
}

}  // namespace
}  // namespace velmora

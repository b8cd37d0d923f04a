// How the reader's messages show floats and strings.
#include <gtest/gtest.h>

#include "vnet/core/json.h"
#include "vnet/core/records.h"

namespace {

TEST(JsonText, FloatsInMessages) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {1e3, "1000.0"},      {-0.0, "-0.0"},       {0.1, "0.1"},
      {1e15, "1000000000000000.0"},             {1e16, "1e16"},       {18446744073709551616.0, "1.8446744073709552e19"},
      {1e-5, "0.00001"},  {1e-6, "1e-6"},       {1.25e-7, "1.25e-7"}, {-2.5, "-2.5"},
      {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(velmora::core::json::format_float(v), want) << want;
}

TEST(JsonText, StringsInMessages) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("a\0b\tc\rd\ne\x1b\x7f", 11), "\"a\\0b\\tc\\rd\\ne\\u{1b}\\u{7f}\""},
      {"Ж/", "\"Ж/\""},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(velmora::core::json::quote_for_message(s), want);
  // As it reaches a user: an escaped control character in a wrong-typed value.
  auto r = velmora::core::api::deserialize_pair_response(R"({"ok":"a\u001bb"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "invalid type: string \"a\\u{1b}b\", expected a boolean at line 1 column 16");
}

}  // namespace

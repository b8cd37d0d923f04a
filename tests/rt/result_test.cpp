/*
 * Pins the value and error sides of a result, plus exact error texts.
 */
#include "rt/result.h"

#include <cerrno>
#include <gtest/gtest.h>

using velmora::Error;
using velmora::Result;

TEST(Result, CarriesValueOrPrefixedError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("нет файла").prefixed("ключ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "ключ: нет файла");
  // ENOENT is 2 on Linux, hence the suffix.
  EXPECT_EQ(velmora::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

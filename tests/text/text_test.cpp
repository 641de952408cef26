/*
 * Checks that stripping shortens a text only at its ends, can empty it, and keeps 0xa0 bytes.
 */
#include "text/text.h"

#include <gtest/gtest.h>

namespace {

TEST(StripWhiteSpace, RemovesTheSixWhiteSpaceCharactersAtBothEnds) {
  EXPECT_EQ(text::stripWhiteSpace(" \t\r\n\v\fab c\f\v\n\r\t "), "ab c");
  EXPECT_EQ(text::stripWhiteSpace(" \r\n"), "");
  EXPECT_EQ(text::stripWhiteSpace("\xa0x\xa0"), "\xa0x\xa0");
}

}  // namespace

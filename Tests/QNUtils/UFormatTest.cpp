#include "QNUtils/UFormat.h"

#include <gtest/gtest.h>

using namespace QNUtils;

TEST(Format, SmokeLogLine) {
  EXPECT_EQ(Format("%0:s %2:4.4s [%1:6x] %3:s", "T", 0x1A2B, "WARNING", "msg"), "T WARN [  1A2B] msg");
  EXPECT_THROW(Format("%d", "text"), EConvertError);
}

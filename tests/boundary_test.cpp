#include <gtest/gtest.h>

#include "lumiscope.h"

namespace {

TEST(Test, DoublesWithWrapAround) {
  struct Case {
    int32_t x, expected;
  };
  for (Case c : {Case{21, 42}, Case{-5, -10}, Case{1073741824, -2147483647 - 1},
                 Case{2147483647, -2}, Case{-2147483647 - 1, 0}}) {
    EXPECT_EQ(test(c.x), c.expected) << c.x;
  }
}

}  // namespace

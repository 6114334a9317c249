// BRELVANE_ASSERT: where assertions are on (the sanitizer presets), a broken precondition aborts
// naming its condition and text; elsewhere the condition is not even evaluated.

#include "support/assert.hpp"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

#ifdef BRELVANE_ASSERTIONS

TEST(AssertDeathTest, BrokenPreconditionAbortsNamingConditionAndText) {
  const int k = 3;
  EXPECT_DEATH(BRELVANE_ASSERT(k < 2, "k below 2"), "assertion failed: k < 2 \\(k below 2\\)");
}

TEST(Assert, KeptPreconditionIsEvaluatedOnceAndPasses) {
  int evaluated = 0;
  BRELVANE_ASSERT(++evaluated == 1, "evaluated once");
  EXPECT_EQ(evaluated, 1);
}

#else

TEST(Assert, ConditionIsNotEvaluated) {
  int evaluated = 0;
  BRELVANE_ASSERT(++evaluated == 1, "never evaluated");
  EXPECT_EQ(evaluated, 0);
}

#endif

}  // namespace
}  // namespace brelvane

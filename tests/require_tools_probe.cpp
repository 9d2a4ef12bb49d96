// A test that needs a tool no machine has: run by ctest once with CI=true,
// where it must fail, and once without CI, where it must be skipped.
#include <gtest/gtest.h>

#include "require_tools.h"

TEST(RequireTools, AMissingToolSkipsOrFailsUnderCi) {
    REQUIRE_TOOLS("sh", "unstow-no-such-tool");
    ADD_FAILURE() << "a missing tool was not noticed";
}

// REQUIRE_TOOLS("mkfs.fat", "fsck.fat") at the start of a test or of a
// fixture's SetUp(): when a tool is missing from PATH the test is skipped, or
// fails when CI=true is set. Every test that needs an outside tool goes through
// it, so that a missing tool can never turn a CI run green.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

#define REQUIRE_TOOLS(...)                                                                  \
    do {                                                                                    \
        const std::string missing_tools_ = ::testsupport::missing_tools({__VA_ARGS__});     \
        if (!missing_tools_.empty()) {                                                      \
            if (::testsupport::tools_required())                                            \
                GTEST_FAIL() << "missing " << missing_tools_ << " (required with CI=true)"; \
            GTEST_SKIP() << "missing " << missing_tools_;                                   \
        }                                                                                   \
    } while (0)

#pragma once
// Under CI (CI=true) a test that cannot do its job fails: a skipped check
// there would pass without having looked at anything.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace corvane::test {

inline bool under_ci() {
    const char* v = std::getenv("CI");
    if (!v) return false;
    const std::string_view s(v);
    return s == "true" || s == "1";
}

}  // namespace corvane::test

// Skips the test, or fails it under CI, with the reason as its message.
#define CORVANE_SKIP_OR_FAIL_UNDER_CI(reason)                \
    do {                                                     \
        if (::corvane::test::under_ci()) FAIL() << (reason); \
        GTEST_SKIP() << (reason);                            \
    } while (false)

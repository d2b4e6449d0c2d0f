#pragma once
// Every test program ends through run_tests(): a program whose filter matched
// no test fails (a renamed test would otherwise drop out unseen), and under CI
// so does one with a skipped test, since there every test must do its job.

#include <gtest/gtest.h>

#include <cstdio>

#include "under_ci.hpp"

namespace corvane::test {

inline int run_tests() {
    const int result = RUN_ALL_TESTS();
    if (::testing::GTEST_FLAG(list_tests)) return result;
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() == 0) {
        std::fprintf(stderr, "no test ran: the filter \"%s\" matches none\n",
                     ::testing::GTEST_FLAG(filter).c_str());
        return 1;
    }
    if (under_ci() && unit.skipped_test_count() > 0) {
        std::fprintf(stderr, "under CI no test may be skipped; skipped:\n");
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const auto& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const auto& info = *suite.GetTestInfo(j);
                if (info.result()->Skipped())
                    std::fprintf(stderr, "  %s.%s\n", suite.name(), info.name());
            }
        }
        return 1;
    }
    return result;
}

}  // namespace corvane::test

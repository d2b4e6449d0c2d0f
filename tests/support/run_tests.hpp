#pragma once
// Every test program ends through run_tests(): a program whose filter matched
// no test fails (a renamed test would otherwise drop out unseen), and under CI
// so does one with a skipped or a disabled test, since there every test must
// do its job. A disabled test counts whatever the filter: ctest runs a program
// test by test or as one entry, and in neither does gtest's own note on it
// fail anything.

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "under_ci.hpp"

namespace corvane::test {

// Lists on standard error, after WHAT, each test for which pick(suite, info) holds.
template <typename Pick>
void list_tests_where(const char* what, Pick pick) {
    std::fprintf(stderr, "under CI no test may be %s; %s:\n", what, what);
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const auto& info = *suite.GetTestInfo(j);
            if (pick(suite, info)) std::fprintf(stderr, "  %s.%s\n", suite.name(), info.name());
        }
    }
}

// gtest's own rule: a suite or test name that starts with DISABLED_, also
// after a parameterised suite's prefix.
inline bool disabled_name(std::string_view name) {
    return name.starts_with("DISABLED_") || name.find("/DISABLED_") != std::string_view::npos;
}

inline int run_tests() {
    const int result = RUN_ALL_TESTS();
    if (::testing::GTEST_FLAG(list_tests)) return result;
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() == 0) {
        std::fprintf(stderr, "no test ran: the filter \"%s\" matches none\n",
                     ::testing::GTEST_FLAG(filter).c_str());
        return 1;
    }
    if (!under_ci()) return result;
    int code = result;
    if (unit.skipped_test_count() > 0) {
        list_tests_where("skipped",
                         [](const auto&, const auto& info) { return info.result()->Skipped(); });
        code = 1;
    }
    if (unit.disabled_test_count() > 0) {
        list_tests_where("disabled", [](const auto& suite, const auto& info) {
            return disabled_name(suite.name()) || disabled_name(info.name());
        });
        code = 1;
    }
    return code;
}

}  // namespace corvane::test

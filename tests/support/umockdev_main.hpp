#pragma once
// The main of a test program that reads a umockdev testbed: it runs itself
// again under umockdev-wrapper, so that udev and /dev see the testbed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_tests.hpp"

namespace corvane::testing_support {

inline int umockdev_test_main(int argc, char** argv) {
    // umockdev_in_mock_environment() answers only once a testbed exists.
    const char* preload = getenv("LD_PRELOAD");
    const bool preloaded = preload && std::string(preload).find("umockdev") != std::string::npos;
    if (!preloaded && !getenv("CORVANE_UMOCKDEV_TRIED")) {
        // The preload library comes before the sanitizer runtime; let it.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS",
               (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        setenv("CORVANE_UMOCKDEV_TRIED", "1", 1);
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        perror("umockdev-wrapper");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return corvane::test::run_tests();
}

}  // namespace corvane::testing_support

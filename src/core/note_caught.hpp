#pragma once
// For a catch-all that must not stay silent: one line on standard error naming
// the calling thread, what it was doing and what it caught.

#include <cstdio>
#include <exception>
#include <string_view>

#include "core/thread_util.hpp"

namespace corvane {

inline void note_caught(std::string_view doing) noexcept {
    const auto thread = current_thread_name();
    const int n = static_cast<int>(doing.size());
    try {
        if (auto e = std::current_exception()) std::rethrow_exception(e);
        std::fprintf(stderr, "%s: %.*s: nothing was caught\n", thread.c_str(), n, doing.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %.*s: %s\n", thread.c_str(), n, doing.data(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: %.*s: a non-standard exception\n", thread.c_str(), n,
                     doing.data());
    }
}

}  // namespace corvane

#pragma once
// Marks the few innermost arithmetic loops (filter and correlator sums over
// buffers sized once at build time) that the sanitizer builds leave
// uninstrumented: instrumented, they make the test suite ten times slower
// while checking indices that never change.

#if defined(__clang__) || defined(__GNUC__)
#define AFSK_HOT_KERNEL __attribute__((no_sanitize("address", "undefined")))
#else
#define AFSK_HOT_KERNEL
#endif

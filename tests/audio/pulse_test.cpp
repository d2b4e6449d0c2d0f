// placeholder
#include <gtest/gtest.h>
// An empty body always passes; the test asserts nothing.
TEST(Pulse, Placeholder) {}

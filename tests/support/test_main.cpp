// The main of every test program that has none of its own.
#include <gmock/gmock.h>

#include "run_tests.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    return corvane::test::run_tests();
}

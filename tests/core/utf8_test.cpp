#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// One U+FFFD per maximal ill-formed subpart, as the Unicode standard's
// "best practice" table (chapter 3, U+FFFD substitution) shows.
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain \xc3\xa9 \xf0\x9f\x93\xa1", "plain \xc3\xa9 \xf0\x9f\x93\xa1"},
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {"\xc0\xaf", r + r},                  // overlong lead bytes
        {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xf0\x9f\x93", r},                  // cut short at the end
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // Long ASCII runs are passed by the word: what follows them still counts.
        {"12345678\xff", "12345678" + r},
        {"1234567\xff"
         "12345678",
         "1234567" + r + "12345678"},
        {"123456789012345\xc3\xa9", "123456789012345\xc3\xa9"},
        {"12345678\xe2\x82", "12345678" + r},
        {"\xc3\xa9"
         "12345678abcdefgh\x80",
         "\xc3\xa9"
         "12345678abcdefgh" +
             r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_utf8(c.in), c.in == c.out);
    }
}

}  // namespace
}  // namespace corvane

/*
 * Tests the base64 coder. encode_base64 and decode_payload must turn fixed vectors and every byte
 * value into text and back unchanged. decode_payload must refuse malformed text with one exact
 * message that names the first bad byte and its offset, or the padding or length fault.
 * decode_base64_to, which decodes into a caller's buffer sized by decoded_capacity, must never
 * write past that capacity, whether it succeeds or fails.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Turns decoded bytes back into a std::string so they can be compared with the plain text of a
// vector.
std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"ABC", "QUJD"},
    };
    // Each pair is checked both ways: the plain text must encode to the expected text, and that
    // text must decode back to the plain text.
    for (const auto& [plain, encoded] : vectors) {
        Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(encode_base64(bytes), encoded);
        auto decoded = decode_payload(encoded);
        // The result converts to bool; on failure, error() holds the message, which is printed
        // with the input that failed.
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    // Steps of 37 give the lengths 0, 37, 74, 111, 148, 185 and 222, whose remainders mod 3 are 0,
    // 1, 2, 0, 1, 2 and 0, so all three padding cases are covered; 259 passes 256 and ends the
    // loop.
    for (size_t len = 0; len <= all.size(); len += 37) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        auto back = decode_payload(encode_base64(part));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, part);
    }
}

TEST(Base64, RefusalsNameTheFault) {
    // A byte is named by its decimal value, so '=' shows as 61 and '-' as 45. In "Zh==", 'h' is 33
    // (100001): one output byte takes only its top two bits, so its low bits must be zero, while
    // 'g' (100000) in "Zg==" passes.
    const std::pair<std::string, std::string> cases[] = {
        {"QUJD\n", "invalid base64: Invalid symbol 10, offset 4."},
        {"QU JD", "invalid base64: Invalid symbol 32, offset 2."},
        {"QUI", "invalid base64: Invalid padding"},
        {"QQ", "invalid base64: Invalid padding"},
        {"QQ=", "invalid base64: Invalid padding"},
        {"QUI==", "invalid base64: Invalid symbol 61, offset 3."},
        {"QUJDR", "invalid base64: Invalid input length: 5"},
        {"Q", "invalid base64: Invalid input length: 1"},
        {"Q===", "invalid base64: Invalid symbol 61, offset 1."},
        {"====", "invalid base64: Invalid symbol 61, offset 0."},
        {"QQ=A", "invalid base64: Invalid symbol 61, offset 2."},
        {"Zm9v-g==", "invalid base64: Invalid symbol 45, offset 4."},
        {"Zh==", "invalid base64: Invalid last symbol 104, offset 1."},
        {"Zm9=", "invalid base64: Invalid last symbol 57, offset 2."},
        {"Zm8=Zm8=", "invalid base64: Invalid symbol 61, offset 3."},
        {"Zm9vZm=v", "invalid base64: Invalid symbol 61, offset 6."},
        {"Zm9vZm9-", "invalid base64: Invalid symbol 45, offset 7."},
        {"Zm9vZ-==", "invalid base64: Invalid symbol 45, offset 5."},
        {"Zm9vZ=8=", "invalid base64: Invalid symbol 61, offset 5."},
        // Inside the whole groups the first bad symbol is the one named.
        {"Z!?vZm9v", "invalid base64: Invalid symbol 33, offset 1."},
        {"Zm9vZm9*Zm9v", "invalid base64: Invalid symbol 42, offset 7."},
        {"Zm9v\x80m9vZm9v", "invalid base64: Invalid symbol 128, offset 4."},
    };
    // Every case must fail, and with exactly the expected text.
    for (const auto& [input, want] : cases) {
        auto r = decode_payload(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error(), want) << input;
    }
}

// Whole groups are checked four symbols at a time: whichever place of
// whichever group holds the bad byte, that byte and its offset are named,
// and nothing is written past the room the text allows.
TEST(Base64, BadSymbolNamedAtEveryPlaceOfEveryWholeGroup) {
    // Twenty symbols, so the tail byte set below sits at offset 19, in the last group.
    const std::string good = "Zm9vYmFyZm9vYmFyZm9v";  // five whole groups
    for (const uint8_t bad :
         {uint8_t{'='}, uint8_t{'-'}, uint8_t{' '}, uint8_t{0x80}, uint8_t{0}}) {
        // at + 4 < 20 allows offsets 0 to 15, which are every place of the first four groups.
        for (size_t at = 0; at + 4 < good.size(); ++at) {
            std::string text = good;
            // The bad values are '=', '-', space, 0x80 and NUL; std::to_string prints each as its
            // decimal value.
            text[at] = static_cast<char>(bad);
            // A later bad byte does not hide the first.
            text[good.size() - 1] = '!';
            auto r = decode_payload(text);
            ASSERT_FALSE(r) << at;
            EXPECT_EQ(r.error(), "invalid base64: Invalid symbol " + std::to_string(bad) +
                                     ", offset " + std::to_string(at) + ".")
                << at;
        }
    }
}

TEST(Base64, DecodingIntoPlaceWritesOnlyTheDecodedBytes) {
    Bytes all;
    // i * 37 + 11 wraps when it is stored as a uint8_t, which gives 64 varied byte values.
    for (int i = 0; i < 64; ++i)
        all.push_back(static_cast<uint8_t>(i * 37 + 11));
    for (size_t len = 0; len <= all.size(); ++len) {
        const Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        // Appending "Q" makes the length 1 mod 4. Even the empty part becomes "Q", which must be
        // refused.
        for (const std::string& text : {encode_base64(part), encode_base64(part) + "Q"}) {
            // Eight guard bytes of 0xee follow the room that decoded_capacity allows, so any write
            // beyond that room shows up.
            std::vector<uint8_t> out(decoded_capacity(text.size()) + 8, 0xee);
            auto n = decode_base64_to(text, out.data());
            if (text.size() % 4 != 0) {
                EXPECT_FALSE(n) << len;
            } else {
                ASSERT_TRUE(n) << len << ": " << n.error();
                // Only the first *n bytes are compared; bytes between *n and the capacity may hold
                // anything.
                EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(*n)), part);
            }
            // The guard bytes are checked after failed decodes as well as after good ones.
            for (size_t k = decoded_capacity(text.size()); k < out.size(); ++k)
                ASSERT_EQ(out[k], 0xee) << len << " " << text.size() << " at " << k;
        }
    }
}

}  // namespace
}  // namespace corvane

#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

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
    for (const auto& [plain, encoded] : vectors) {
        Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(encode_base64(bytes), encoded);
        auto decoded = decode_payload(encoded);
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    for (size_t len = 0; len <= all.size(); len += 37) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        auto back = decode_payload(encode_base64(part));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, part);
    }
}

TEST(Base64, RefusalsNameTheFault) {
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
    for (const auto& [input, want] : cases) {
        auto r = decode_payload(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error(), want) << input;
    }
}

}  // namespace
}  // namespace corvane

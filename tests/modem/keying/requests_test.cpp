// Reading the page's keying requests: both forms and the reader's refusals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "modem/keying/keying.hpp"

namespace corvane {
namespace {

// Flattens a request into one comparable string, with "-" for each absent optional and the line as
// "rts" or "dtr".
std::string ptt_text(const PttRequest& r) {
    return fmt::format("{}|{}|{}|{}", r.port.value_or("-"),
                       r.vendor_id ? std::to_string(*r.vendor_id) : "-",
                       r.product_id ? std::to_string(*r.product_id) : "-",
                       r.line == PttLineKind::Rts ? "rts" : "dtr");
}

// Every field is printed as is, so an empty request shows as "|0|0||0": empty path and name, and
// zero ids and pin.
std::string cm108_text(const Cm108Request& r) {
    return fmt::format("{}|{}|{}|{}|{}", r.path, r.vendor_id, r.product_id, r.name, r.pin);
}

// The cases show the reader's rules: only objects are read and unknown keys such as "x" are
// ignored. Null counts as absent, line is required and matched case-sensitively, repeated keys are
// refused, and ids must fit in u16.
TEST(KeyingRequests, PttRequest) {
    struct Case {
        const char* text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"line":"rts"})", "-|-|-|rts"},
        {R"({"port":"/dev/ttyUSB0","vendorId":1027,"productId":24577,"line":"dtr","x":1})",
         "/dev/ttyUSB0|1027|24577|dtr"},
        {R"({"port":null,"vendorId":null,"productId":null,"line":"dtr"})", "-|-|-|dtr"},
        {R"(["/dev/ttyS0",null,null,"rts"])", "invalid type: sequence, expected struct PttRequest"},
        {R"({"port":"/dev/ttyS0"})", "missing field `line`"},
        {R"({"line":"RTS"})", "unknown variant `RTS`, expected `rts` or `dtr`"},
        {R"({"line":"vox"})", "unknown variant `vox`, expected `rts` or `dtr`"},
        {R"({"line":"rts","line":"dtr"})", "duplicate field `line`"},
        {R"({"line":"rts","vendorId":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"line":"rts","vendorId":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"line":"rts","vendorId":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"line":"rts","port":5})", "invalid type: integer `5`, expected a string"},
        {R"("rts")", "invalid type: string \"rts\", expected struct PttRequest"},
    };
    // Each text must parse as JSON first, so a failure here comes from the request reader and not
    // from the parser. Either the flattened result or the error text is compared.
    for (const auto& c : cases) {
        auto v = jsonread::parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = read_ptt_request(*v);
        EXPECT_EQ(r ? ptt_text(*r) : r.error(), c.want) << c.text;
    }
}

// Unlike the PTT request, every field may be left out and defaults to empty or zero, while pin
// must fit in u8.
TEST(KeyingRequests, Cm108Request) {
    struct Case {
        const char* text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({})", "|0|0||0"},
        {R"({"path":"/dev/hidraw2","vendorId":3468,"productId":316,"name":"Radio","pin":4})",
         "/dev/hidraw2|3468|316|Radio|4"},
        {R"(["/dev/hidraw1",3468,null,"",3])",
         "invalid type: sequence, expected struct Cm108Request"},
        {R"([])", "invalid type: sequence, expected struct Cm108Request"},
        {R"({"pin":256})", "invalid value: integer `256`, expected u8"},
        {R"({"pin":3,"pin":4})", "duplicate field `pin`"},
        {R"({"name":false})", "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) {
        auto v = jsonread::parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = read_cm108_request(*v);
        EXPECT_EQ(r ? cm108_text(*r) : r.error(), c.want) << c.text;
    }
}

}  // namespace
}  // namespace corvane

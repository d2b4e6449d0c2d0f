/*
 * Tests the jsonread helpers. The as_* readers must produce exact texts for wrong types and
 * out-of-range numbers. parse_strict must give, for many valid and broken texts, the same value,
 * with the same number kinds, or the same error text as nlohmann's json::parse, and it must report
 * the nesting limit before any later fault. Record reads a struct from an object or a positional
 * array, with required and optional fields and duplicate checks. Record::read is called first,
 * then required or optional for each field, and each step's error is passed back as it is.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvane::jsonread {
namespace {

// Collapses a result to "ok" or its error text, so each table row compares a single string.
template <class R>
std::string error_of(const R& r) {
    return r ? std::string("ok") : r.error();
}

TEST(JsonRead, TypeAndValueTexts) {
    struct Case {
        const char* text;
        // A plain function pointer: the captureless lambdas below convert to it, so one table can
        // hold rows for every reader.
        std::string (*read)(const json&);
        const char* want;
    };
    auto u16 = [](const json& v) { return error_of(as_u16(v)); };
    auto u32 = [](const json& v) { return error_of(as_u32(v)); };
    auto u64 = [](const json& v) { return error_of(as_u64(v)); };
    auto str = [](const json& v) { return error_of(as_string(v)); };
    auto boolean = [](const json& v) { return error_of(as_bool(v)); };
    auto f64 = [](const json& v) { return error_of(as_f64(v)); };
    auto strs = [](const json& v) { return error_of(as_strings(v)); };
    auto arr = [](const json& v) { return error_of(as_array(v)); };
    // Integral floats such as 5.0 are still refused as a type fault, while -1 and 70000 are value
    // faults. The float 1e20 is printed in full with a trailing .0.
    const Case cases[] = {
        {"65535", u16, "ok"},
        {"70000", u16, "invalid value: integer `70000`, expected u16"},
        {"-1", u16, "invalid value: integer `-1`, expected u16"},
        {"1.5", u16, "invalid type: floating point `1.5`, expected u16"},
        {"5.0", u32, "invalid type: floating point `5.0`, expected u32"},
        {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
        {"\"7\"", u32, "invalid type: string \"7\", expected u32"},
        {"18446744073709551615", u64, "ok"},
        {"1e20", u64, "invalid type: floating point `100000000000000000000.0`, expected u64"},
        {"null", u64, "invalid type: null, expected u64"},
        {"\"a\\\"b\"", str, "ok"},
        {"12", str, "invalid type: integer `12`, expected a string"},
        {"true", str, "invalid type: boolean `true`, expected a string"},
        {"[1]", str, "invalid type: sequence, expected a string"},
        {"{}", str, "invalid type: map, expected a string"},
        {"\"yes\"", boolean, "invalid type: string \"yes\", expected a boolean"},
        {"null", boolean, "invalid type: null, expected a boolean"},
        {"3", f64, "ok"},
        {"-2.25", f64, "ok"},
        {"false", f64, "invalid type: boolean `false`, expected f64"},
        {"[\"a\",\"b\"]", strs, "ok"},
        {"[\"a\",2]", strs, "invalid type: integer `2`, expected a string"},
        {"\"a\"", strs, "invalid type: string \"a\", expected a sequence"},
        {"[null,{}]", arr, "ok"},
        {"{}", arr, "invalid type: map, expected a sequence"},
    };
    // The input is built with json::parse, so only the readers are tested here, not parse_strict.
    for (const auto& c : cases)
        EXPECT_EQ(c.read(json::parse(c.text)), c.want) << c.text;
}

TEST(JsonRead, StringQuotingEscapes) {
    // A string in a message is quoted, and its quote, backslash and newline are escaped.
    EXPECT_EQ(unexpected(json("a\"b\\c\nd")), "string \"a\\\"b\\\\c\\nd\"");
}

struct Sample {
    std::string host;
    uint16_t port;
    std::optional<bool> secure;
};

Result<Sample> read_sample(const json& v) {
    // The field list gives each name with its required flag, and its order is the position of each
    // element when the input is an array. "Sample" is the name that appears in messages.
    auto rec = Record::read(v, "Sample", {{"host", true}, {"port", true}, {"secure", false}});
    if (!rec) return std::move(rec).take_error();
    auto host = rec->required<std::string>("host", as_string);
    if (!host) return std::move(host).take_error();
    auto port = rec->required<uint16_t>("port", as_u16);
    if (!port) return std::move(port).take_error();
    auto secure = rec->optional<bool>("secure", as_bool);
    if (!secure) return std::move(secure).take_error();
    // secure stays a std::optional<bool>; a missing or null value passes as empty, as the Record
    // cases show.
    return Sample{*host, *port, *secure};
}

// parse_strict builds the value itself (to mark repeated keys and stop at the
// nesting limit): the value, with the type of every number, or the failure
// text is the one nlohmann's own parse gives.
std::string typed(const json& v) {
    // Numbers are tagged i, u or f, so two values with the same dump but different number kinds
    // compare as different.
    switch (v.type()) {
        case json::value_t::number_integer:
            return "i" + v.dump();
        case json::value_t::number_unsigned:
            return "u" + v.dump();
        case json::value_t::number_float:
            return "f" + v.dump();
        case json::value_t::array: {
            std::string out = "[";
            for (const auto& e : v)
                out += typed(e) + ",";
            return out + "]";
        }
        case json::value_t::object: {
            std::string out = "{";
            // Keys go through json(k).dump() so they are quoted and escaped just as values are;
            // both sides walk their objects through the same items() order.
            for (const auto& [k, e] : v.items())
                out += json(k).dump() + ":" + typed(e) + ",";
            return out + "}";
        }
        default:
            // Strings, booleans and null have only one kind, so their dump is enough.
            return v.dump();
    }
}

TEST(JsonRead, StrictParseReadsAsNlohmannDoes) {
    // Covers escapes and surrogate pairs, lone surrogates, bad UTF-8 bytes, control characters,
    // number edges at the integer limits and past the double range, leading zeros, literals,
    // trailing commas and text, structural faults, a leading byte-order mark, and truncated input.
    const std::string texts[] = {
        R"({"token":"t","cmd":"x","args":{"a":[1,-2,3.5,-0,0,true,false,null,"s",{},[]]}})",
        " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n",
        R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\u0000\u001f\uFFFF")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ude00x")",
        R"("\u12G4")",
        R"("\x")",
        "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
        "\"\xc0\x80\"",
        "\"\xed\xa0\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\xc3\"",
        "\"a\x01b\"",
        "\"unterminated",
        "0",
        "-0",
        "-0.0",
        "1.5",
        "-1.5e3",
        "1E+2",
        "2e-3",
        "1e400",
        "-1e400",
        "4.9e-324",
        "1e-400",
        "0.1",
        "123456789012345678901234567890",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "01",
        "1.",
        ".5",
        "-",
        "+1",
        "1e",
        "1e+",
        "-a",
        "0x10",
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "truex",
        "[true false]",
        "",
        " ",
        "[1,]",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({"a":})",
        R"({1:2})",
        "[1 2]",
        "[1}",
        "{\"a\":1}}",
        "[1]x",
        "\xef\xbb\xbf[1]",
        "[",
        "]",
        "{",
        "{\"a\"",
    };
    for (const auto& text : texts) {
        std::string want;
        try {
            // The expected value is nlohmann's typed value or the what() text of its exception.
            want = typed(json::parse(text));
        } catch (const json::exception& e) {
            want = e.what();
        }
        auto got = parse_strict(text);
        // One comparison covers both paths, so a text accepted by one parser and refused by the
        // other fails the test.
        EXPECT_EQ(got ? typed(*got) : got.error(), want) << text;
    }
    // Past the nesting limit, before any later fault.
    EXPECT_EQ(error_of(parse_strict(std::string(200, '[') + std::string(200, ']'))),
              nesting_text());
    // Here the nesting fault must win over the lone surrogate and the missing closing brackets
    // that follow.
    EXPECT_EQ(error_of(parse_strict(std::string(200, '[') + "\"\\ud800\"")), nesting_text());
}

TEST(Record, ObjectListAndRefusals) {
    struct Case {
        const char* text;
        const char* want;  // "ok" or the failure
    };
    // The object form ignores unknown keys and lets the optional field be null. The array form is
    // positional, may leave off the trailing optional field, and is refused when too short or too
    // long. A repeated known field is refused, while a repeated unknown key passes.
    const Case cases[] = {
        {R"({"host":"a","port":1})", "ok"},
        {R"({"host":"a","port":1,"secure":null,"extra":[1,2]})", "ok"},
        {R"(["a",1])", "ok"},
        {R"(["a",1,true])", "ok"},
        {R"({"port":1})", "missing field `host`"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
        {R"(["a",1,true,4])", "invalid length 4, expected fewer elements in array"},
        {R"({"host":"a","port":1,"host":"b"})", "duplicate field `host`"},
        {R"({"host":"a","port":1,"extra":1,"extra":2})", "ok"},
        {R"({"host":"a","port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict(c.text);
        // Every text must parse; each failure in the table comes from read_sample.
        ASSERT_TRUE(parsed) << c.text;
        auto r = read_sample(*parsed);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.text;
    }
    // Array positions map to host, port and secure in the order of the field list.
    auto r = read_sample(*parse_strict(R"(["h",80,false])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "h");
    EXPECT_EQ(r->port, 80);
    EXPECT_EQ(r->secure, false);
}

TEST(Record, StrictParseKeepsNestedDuplicatesApart) {
    // Duplicates are tracked per object: the inner object repeats port, the outer one does not.
    auto parsed = parse_strict(R"({"a":{"host":"x","port":2,"port":3},"host":"y","port":4})");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(read_sample(*parsed));  // the outer object repeats nothing
    auto inner = read_sample((*parsed)["a"]);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "duplicate field `port`");
    // Text cut off after a key fails to parse.
    EXPECT_FALSE(parse_strict("{\"a\":"));
}

}  // namespace
}  // namespace corvane::jsonread

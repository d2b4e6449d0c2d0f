#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::jsonread {
namespace {

template <class R>
std::string error_of(const R& r) {
    return r ? std::string("ok") : r.error();
}

TEST(JsonRead, TypeAndValueTexts) {
    struct Case {
        const char* text;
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
    for (const auto& c : cases)
        EXPECT_EQ(c.read(json::parse(c.text)), c.want) << c.text;
}

TEST(JsonRead, StringQuotingEscapes) {
    EXPECT_EQ(unexpected(json("a\"b\\c\nd")), "string \"a\\\"b\\\\c\\nd\"");
}

struct Sample {
    std::string host;
    uint16_t port;
    std::optional<bool> secure;
};

Result<Sample> read_sample(const json& v) {
    auto rec = Record::read(v, "Sample", {{"host", true}, {"port", true}, {"secure", false}});
    if (!rec) return std::move(rec).take_error();
    auto host = rec->required<std::string>("host", as_string);
    if (!host) return std::move(host).take_error();
    auto port = rec->required<uint16_t>("port", as_u16);
    if (!port) return std::move(port).take_error();
    auto secure = rec->optional<bool>("secure", as_bool);
    if (!secure) return std::move(secure).take_error();
    return Sample{*host, *port, *secure};
}

// parse_strict reads the common texts on its own quick road and hands anything
// else to nlohmann's parser: either way the value, with the type of every
// number, or the failure text is the one nlohmann's own parse gives.
std::string typed(const json& v) {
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
            for (const auto& [k, e] : v.items())
                out += json(k).dump() + ":" + typed(e) + ",";
            return out + "}";
        }
        default:
            return v.dump();
    }
}

TEST(JsonRead, StrictParseReadsAsNlohmannDoes) {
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
            want = typed(json::parse(text));
        } catch (const json::exception& e) {
            want = e.what();
        }
        auto got = parse_strict(text);
        EXPECT_EQ(got ? typed(*got) : got.error(), want) << text;
    }
    // Past the nesting limit on either road.
    EXPECT_EQ(error_of(parse_strict(std::string(200, '[') + std::string(200, ']'))),
              nesting_text());
    EXPECT_EQ(error_of(parse_strict(std::string(200, '[') + "\"\\ud800\"")), nesting_text());
}

// The message check steps plain string bytes many at a time: a byte that
// ends or breaks a string must be found at every place in a long run, and
// in the last few bytes of the text.
TEST(JsonRead, MessageCheckFindsEveryStopInLongStrings) {
    const std::string_view inserts[] = {"\"",   "\\n",  "\\q",      "\x01", "\x1f", " ",
                                        "\x7f", "\x80", "\xc3\xa9", "\xff", "~"};
    for (size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 40}) {
        for (std::string_view insert : inserts) {
            for (size_t at = 0; at <= length; ++at) {
                std::string body(length, 'a');
                body.insert(at, insert);
                const std::string text = "{\"k\":\"" + body + "\"}";
                std::vector<TextMember> members, inner;
                const bool passed = check_object(text, "", members, inner);
                const bool parses = parse_strict(text).ok();
                EXPECT_EQ(passed, parses) << text;
                if (passed) {
                    ASSERT_EQ(members.size(), 1u) << text;
                    EXPECT_EQ(members[0].value.size, body.size() + 2) << text;
                    EXPECT_EQ(members[0].plain, insert.front() != '\\') << text;
                    bool escaped = false;
                    EXPECT_EQ(checked_string_end(text, 5, escaped), text.size() - 1) << text;
                    EXPECT_EQ(escaped, insert.front() == '\\') << text;
                }
                // Cut before its closing quote, the string runs to the text's end.
                if (insert.front() == '"') continue;
                const std::string cut = text.substr(0, text.size() - 2);
                EXPECT_FALSE(check_object(cut + "}", "", members, inner)) << cut;
                bool escaped = false;
                EXPECT_EQ(checked_string_end(cut, 5, escaped), cut.size()) << cut;
            }
        }
    }
}

// The message check lists the places of the outer object's members and of
// the inner object's (a string value without escapes marked with a '), and
// tells whether any other object has several keys.
TEST(JsonRead, MessageCheckListsMembersWhereTheyStand) {
    auto listed = [](std::string_view text, const std::vector<TextMember>& list) {
        std::string out;
        for (const auto& m : list) {
            if (!out.empty()) out += ' ';
            out += std::string(text.substr(m.key.at, m.key.size)) + "=" +
                   std::string(text.substr(m.value.at, m.value.size));
            if (m.plain) out += '\'';
        }
        return out;
    };
    const std::string deep_ok = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string too_deep = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
    const struct {
        std::string text;
        std::optional<std::string> members;  // none: the check does not pass
        std::string inner;
        bool single_keys;
    } cases[] = {
        {"{}", "", "", true},
        {" {\t}\n", "", "", true},
        {R"({"a":1,"in":{"x":"y","z":[1,{"q":2}]},"b":"c"})",
         R"(a=1 in={"x":"y","z":[1,{"q":2}]} b="c"')", R"(x="y"' z=[1,{"q":2}])", true},
        {" { \"a\" : -1.5e3 ,\r\"in\" : { \"x\" : [ ] , \"y\" :{ } } , \"n\":null } ",
         R"(a=-1.5e3 in={ "x" : [ ] , "y" :{ } } n=null)", "x=[ ] y={ }", true},
        // A repeated inner key: its last object is listed.
        {R"({"in":{"a":1},"in":{"b":true}})", R"(in={"a":1} in={"b":true})", "b=true", true},
        {R"({"in":{"a":1},"in":[{"b":2}]})", R"(in={"a":1} in=[{"b":2}])", "a=1", true},
        // Values after the inner object leave its places alone.
        {R"({"in":{"a":"x"},"z":{"k":[false,"v"]}})", R"(in={"a":"x"} z={"k":[false,"v"]})",
         R"(a="x"')", true},
        // Only a member's own string value is marked.
        {R"({"a":["s"],"in":{"b":["t"],"c":"\n","d":"u"},"e":"\"","f":{"g":"v"}})",
         R"(a=["s"] in={"b":["t"],"c":"\n","d":"u"} e="\"" f={"g":"v"})",
         R"(b=["t"] c="\n" d="u"')", true},
        {R"({"in":[{"a":1}],"z":0})", R"(in=[{"a":1}] z=0)", "", true},
        // Several keys in an object that is not listed.
        {R"({"t":{"a":1,"b":2}})", R"(t={"a":1,"b":2})", "", false},
        {R"({"in":{"x":{"a":1,"b":2}}})", R"(in={"x":{"a":1,"b":2}})", R"(x={"a":1,"b":2})", false},
        {R"({"in":{"x":[{"a":1},{"b":2}],"y":[1,2]}})", R"(in={"x":[{"a":1},{"b":2}],"y":[1,2]})",
         R"(x=[{"a":1},{"b":2}] y=[1,2])", true},
        // Escaped keys are listed by the full reader only.
        {R"({"in":{"a":{"\u0062":"\n"}}})", R"(in={"a":{"\u0062":"\n"}})", R"(a={"\u0062":"\n"})",
         true},
        {R"({"a\n":1})", std::nullopt, "", true},
        {R"({"in":{"\u0061":1}})", std::nullopt, "", true},
        {deep_ok, "a=" + deep_ok.substr(5, 254), "", true},
        {too_deep, std::nullopt, "", true},
        {R"({"a":1} )", "a=1", "", true},
        {R"({"a":1}})", std::nullopt, "", true},
        {R"({"a":1,})", std::nullopt, "", true},
        {R"({"a" 1})", std::nullopt, "", true},
        {R"({"a":[1,]})", std::nullopt, "", true},
        {R"({"a":[1 2]})", std::nullopt, "", true},
        {R"({"a":[}})", std::nullopt, "", true},
        {R"({"a":tru})", std::nullopt, "", true},
        {R"({"a":nulll})", std::nullopt, "", true},
        {R"({"a":-})", std::nullopt, "", true},
        {R"({"a":1.})", std::nullopt, "", true},
        {R"({"a":1e})", std::nullopt, "", true},
        {R"({"a":01})", std::nullopt, "", true},
        {R"({"a":+1})", std::nullopt, "", true},
        {R"({"a":"\u12"})", std::nullopt, "", true},
        {"[1]", std::nullopt, "", true},
        {R"({"a":1)", std::nullopt, "", true},
        {"{\"a\"", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        std::vector<TextMember> members, inner;
        bool single_keys = false;
        const bool passed = check_object(c.text, "in", members, inner, &single_keys);
        EXPECT_EQ(passed, c.members.has_value()) << c.text;
        // Whatever the check passes, the full reader reads.
        if (!passed || !c.members) continue;
        EXPECT_TRUE(parse_strict(c.text).ok()) << c.text;
        EXPECT_EQ(listed(c.text, members), *c.members) << c.text;
        EXPECT_EQ(listed(c.text, inner), c.inner) << c.text;
        EXPECT_EQ(single_keys, c.single_keys) << c.text;
    }
}

// Bodies may keep views of an argument's text while its object is handed on.
TEST(JsonRead, ObjectTextKeepsItsTextInPlaceWhenMoved) {
    const std::string text = R"({"a":"x","b":[1,2],"a":"y","c":{}})";
    std::vector<TextMember> members, inner;
    ASSERT_TRUE(check_object(text, "", members, inner));
    ObjectText object(text, members);
    size_t count = 0;
    const std::string_view b = object.find("b", count);
    EXPECT_EQ(b, "[1,2]");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(object.find("a", count), "\"y\"");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(object.find("d", count), "");
    EXPECT_EQ(count, 0u);

    ObjectText moved(std::move(object));
    EXPECT_EQ(moved.find("b", count).data(), b.data());
    ObjectText copy;
    EXPECT_EQ(copy.text(), "{}");
    EXPECT_EQ(copy.find("a", count), "");
    copy = moved;
    EXPECT_EQ(copy.text(), text);
    EXPECT_NE(copy.text().data(), moved.text().data());
    EXPECT_EQ(copy.find("c", count), "{}");
    EXPECT_EQ(copy.value()["b"], json::array({1, 2}));

    // Keys of the same length told apart by any one byte.
    const std::string keys = R"({"abcd":1,"abce":2,"xbcd":3,"abcdefgh":4,"abcdefgi":5,)"
                             R"("abcdefghi":6,"abcdefghj":7,"ab":8,"ab":"9"})";
    ASSERT_TRUE(check_object(keys, "", members, inner));
    const ObjectText many(keys, members);
    const struct {
        std::string_view key;
        std::string_view value;
        size_t count;
    } finds[] = {{"abcd", "1", 1},      {"abce", "2", 1},     {"xbcd", "3", 1},
                 {"abcdefgh", "4", 1},  {"abcdefgi", "5", 1}, {"abcdefghi", "6", 1},
                 {"abcdefghj", "7", 1}, {"ab", "\"9\"", 2},   {"abcf", "", 0},
                 {"abcdefgj", "", 0},   {"abcdefghk", "", 0}, {"abc", "", 0}};
    for (const auto& f : finds) {
        bool plain = false;
        EXPECT_EQ(many.find(f.key, count, &plain), f.value) << f.key;
        EXPECT_EQ(count, f.count) << f.key;
        EXPECT_EQ(plain, f.key == "ab") << f.key;
    }
}

TEST(Record, ObjectListAndRefusals) {
    struct Case {
        const char* text;
        const char* want;  // "ok" or the failure
    };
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
        ASSERT_TRUE(parsed) << c.text;
        auto r = read_sample(*parsed);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.text;
    }
    auto r = read_sample(*parse_strict(R"(["h",80,false])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "h");
    EXPECT_EQ(r->port, 80);
    EXPECT_EQ(r->secure, false);
}

TEST(Record, StrictParseKeepsNestedDuplicatesApart) {
    auto parsed = parse_strict(R"({"a":{"host":"x","port":2,"port":3},"host":"y","port":4})");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(read_sample(*parsed));  // the outer object repeats nothing
    auto inner = read_sample((*parsed)["a"]);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "duplicate field `port`");
    EXPECT_FALSE(parse_strict("{\"a\":"));
}

}  // namespace
}  // namespace corvane::jsonread

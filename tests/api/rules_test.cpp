/*
 * Unit tests of the HTTP helpers: reason phrases, token and header-value checks, the list of
 * dropped request headers, the line-fed AnswerHead parser and utf8_lossy. The RequestTexts fixture
 * pins down the exact texts api_fetch gives for malformed request records and for requests refused
 * before anything is sent. These checks run in a fixed order: the record is read first, then the
 * method is checked, then the body is decoded, and header names and values are checked only when
 * sending. None of the tests needs the peer.
 */
#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "harness.hpp"
#include "http/http_rules.hpp"

namespace corvane::api {
namespace {

using namespace corvane::http;

// Codes without a phrase, such as 306, 299, and the out-of-range 0 and 999, give an empty phrase.
TEST(HttpRules, ReasonPhrases) {
    struct Case {
        uint16_t status;
        std::string_view phrase;
    };
    const Case cases[] = {{200, "OK"},
                          {203, "Non-Authoritative Information"},
                          {302, "Found"},
                          {404, "Not Found"},
                          {429, "Too Many Requests"},
                          {511, "Network Authentication Required"},
                          {0, ""},
                          {299, ""},
                          {306, ""},
                          {999, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

// Tokens allow letters, digits and the listed punctuation, and refuse empty text, spaces,
// separators, quotes, tabs, NUL and non-ASCII bytes. Header values may be empty or contain tabs
// and high bytes, but not CR, LF or NUL. Dropped names are matched case-insensitively and whole,
// so Cookie2 and X-Host pass through.
TEST(HttpRules, TokensAndValues) {
    using namespace std::string_literals;
    for (const auto& t : {"GET"s, "PATCH"s, "X-Custom"s, "!#$%&'*+-.^_`|~09az"s})
        EXPECT_TRUE(is_token(t)) << t;
    for (const auto& t : {""s, "GE T"s, "X:Y"s, "a\"b"s, "(x)"s, "\xc3\xa9"s, "a\0b"s, "a\tb"s})
        EXPECT_FALSE(is_token(t)) << t;
    EXPECT_TRUE(is_header_value("text/plain; q=\"1\"\t\xff"));
    EXPECT_TRUE(is_header_value(""));
    for (const auto& v : {"a\rb"s, "a\nb"s, "a\0b"s})
        EXPECT_FALSE(is_header_value(v));
    for (const auto& n : {"Host", "ORIGIN", "cookie", "Referer", "connection", "Content-Length"})
        EXPECT_TRUE(is_dropped_request_header(n)) << n;
    for (const auto& n : {"Authorization", "Content-Type", "Cookie2", "X-Host"})
        EXPECT_FALSE(is_dropped_request_header(n)) << n;
}

// The interim 100 head and its header are discarded once the next status line starts. The final
// head ends at the blank line, and a trailer after it is ignored. Names are lowercased and values
// are trimmed. A folded line is joined with a space. Same-name pairs are grouped, so x-b 3 sits
// beside 1 and 2. X-Wide and X-Ctl are left out of pairs(), yet first() still returns X-Wide's raw
// bytes.
TEST(HttpRules, AnswerHeadGroupsNamesAndFiltersBytes) {
    AnswerHead head;
    for (const char* line :
         {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
          "X-B: 1\r\n", "Content-Type:  text/plain \r\n", "x-b:2\r\n", "X-Wide: caf\xc3\xa9\r\n",
          "X-Tab: a\tb\r\n", "X-Fold: a\r\n", "  b\r\n", "X-Ctl: a\x01z\r\n", "X-B: 3\r\n", "\r\n",
          "X-Trailer: late\r\n"}) {
        head.line(line);
    }
    EXPECT_TRUE(head.complete());
    EXPECT_EQ(head.status(), 200);
    HeaderPairs want = {{"x-b", "1"},      {"x-b", "2"},
                        {"x-b", "3"},      {"content-type", "text/plain"},
                        {"x-tab", "a\tb"}, {"x-fold", "a b"}};
    EXPECT_EQ(head.pairs(), want);
    EXPECT_EQ(head.first("x-wide"), "caf\xc3\xa9");
    EXPECT_EQ(head.first("x-early"), std::nullopt);
}

// A 1xx head ending in a blank line does not complete the head; only a final status does.
TEST(HttpRules, InterimHeadIsNotComplete) {
    AnswerHead head;
    for (const char* line : {"HTTP/1.1 103 Early Hints\r\n", "Link: x\r\n", "\r\n"})
        head.line(line);
    EXPECT_FALSE(head.complete());
}

// Valid UTF-8 passes through unchanged. Every ill-formed part is replaced by the same three-byte
// sequence.
TEST(HttpRules, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");  // cut short: one maximal ill-formed part
    // The result always serialises as JSON.
    EXPECT_NO_THROW(json(utf8_lossy("\x80\xfe\xf0\x9f\x98")).dump());
}

// The request record and the checks made before anything is sent: no peer needed.
class RequestTexts : public ::testing::Test {
  protected:
    // h is declared after client, so client is already set when h is built from it; swapping the
    // declarations would hand the Harness an empty pointer. The dereference assumes creation
    // succeeds.
    RequestTexts() : client(*ApiClient::create(api_client_options())), h(client) {}
    std::shared_ptr<ApiClient> client;
    testing::Harness h;
};

// Every text starts with the prefix naming the argument and the command. When the key itself is
// missing, the router's own text follows the prefix instead.
TEST_F(RequestTexts, RecordReaderTexts) {
    const std::string prefix = "invalid args `request` for command `api_fetch`: ";
    struct Case {
        const char* payload;
        const char* reason;
    };
    const Case cases[] = {
        {R"({})", nullptr},  // the key itself missing: the router's text
        {R"({"request":null})", "invalid type: null, expected struct ApiRequest"},
        {R"({"request":{"method":"GET","url":"http://localhost/"}})", "missing field `headers`"},
        {R"({"request":{"url":"http://localhost/","headers":[]}})", "missing field `method`"},
        {R"({"request":{"method":"GET","method":"GET","url":"u","headers":[]}})",
         "duplicate field `method`"},
        {R"({"request":{"method":1,"url":"u","headers":[]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"request":{"method":"GET","url":"u","headers":{}}})",
         "invalid type: map, expected a sequence"},
        {R"({"request":{"method":"GET","url":"u","headers":[["a"]]}})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"request":{"method":"GET","url":"u","headers":[["a","b","c"]]}})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"request":{"method":"GET","url":"u","headers":[[1,"b"]]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"request":{"method":"GET","url":"u","headers":["a: b"]}})",
         "invalid type: string \"a: b\", expected a tuple of size 2"},
        {R"({"request":{"method":"GET","url":"u","headers":[],"body":5}})",
         "invalid type: integer `5`, expected a string"},
        // A record is an object; the list form is refused like any other type.
        {R"({"request":["GET"]})", "invalid type: sequence, expected struct ApiRequest"},
        {R"({"request":["GET","http://8.8.8.8/",[],null]})",
         "invalid type: sequence, expected struct ApiRequest"},
    };
    // Each payload must itself be valid JSON, so the failure comes from the record reader rather
    // than the parser.
    for (const auto& c : cases) {
        auto payload = jsonread::parse_strict(c.payload);
        ASSERT_TRUE(payload) << c.payload;
        auto a = h.call(*payload);
        EXPECT_FALSE(a.ok) << c.payload;
        if (c.reason)
            EXPECT_EQ(a.text, prefix + c.reason) << c.payload;
        else
            EXPECT_EQ(a.text, prefix + "command api_fetch missing required key request");
    }
}

// A null body is read as no body. The request therefore gets as far as the reach policy, which
// refuses it.
TEST_F(RequestTexts, NullBodyIsRead) {
    // Read as far as the policy, which proves the fields were taken.
    auto a = h.call(json::parse(
        R"({"request":{"method":"GET","url":"http://8.8.8.8/","headers":[],"body":null}})"));
    EXPECT_EQ(a.text, "the desktop app only reaches its own server, not 8.8.8.8");
}

// Port 9 on loopback is never contacted, because every case fails first. The method is checked
// before the body, and the body before the headers. Header errors carry the "request to" prefix
// because they are found only while sending.
TEST_F(RequestTexts, RefusedBeforeSending) {
    using namespace std::string_literals;
    struct Case {
        json request;
        std::string want;
    };
    // The body defaults to null, meaning the request is sent without a body.
    auto req = [](std::string method, json headers, json body = nullptr) {
        auto r = testing::request(std::move(method), "http://127.0.0.1:9/x", std::move(headers));
        r["body"] = std::move(body);
        return r;
    };
    const Case cases[] = {
        {req("", json::array()), "not an HTTP method: "},
        {req("GE T", json::array()), "not an HTTP method: GE T"},
        {req("g\xc3\xa9t", json::array()), "not an HTTP method: g\xc3\xa9t"},
        {req("POST", json::array(), "QUI"), "request body was not base64: Invalid padding"},
        {req("POST", json::array(), "QUJD\n"),
         "request body was not base64: Invalid symbol 10, offset 4."},
        // A bad body is found before a bad header, which only fails when sending.
        {req("POST", json::array({json::array({"Bad Name", "v"})}), "QUI"),
         "request body was not base64: Invalid padding"},
        {req("GET", json::array({json::array({"Bad Name", "v"})})),
         "request to 127.0.0.1 failed: not a valid header name: Bad Name"},
        {req("GET", json::array({json::array({"", "v"})})),
         "request to 127.0.0.1 failed: not a valid header name: "},
        {req("GET", json::array({json::array({"X-A", "1\r\nX-Injected: 1"})})),
         "request to 127.0.0.1 failed: not a valid value for the header X-A"},
        {req("GET", json::array({json::array({"X-A", "1\0"s})})),
         "request to 127.0.0.1 failed: not a valid value for the header X-A"},
    };
    // Each case must fail with exactly its text; the request dump identifies the case that
    // mismatched.
    for (const auto& c : cases) {
        auto a = h.fetch(c.request);
        EXPECT_FALSE(a.ok) << c.request.dump();
        EXPECT_EQ(a.text, c.want) << c.request.dump();
    }
}

}  // namespace
}  // namespace corvane::api

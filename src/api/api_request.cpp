/*
 * Converts between the page's JSON and the relay's request and answer types. `read_api_request`
 * reads a record whose method, url and headers are required and whose body is optional. Headers
 * must be a list of two-string lists. `api_response_json` builds the reply with the status, its
 * reason phrase, the header pairs and the body as base64.
 */
#include "api/api_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <span>

#include "core/base64.hpp"

namespace corvane {
namespace {

// One header entry: exactly two strings, a name and a value.
Result<std::pair<std::string, std::string>> read_pair(const json& v) {
    constexpr std::string_view kShape = "a tuple of size 2";
    if (!v.is_array()) return fail(jsonread::invalid_type(v, kShape));
    std::string parts[2];
    // The length is checked before each element is read, so `["a"]` fails with "invalid length 1,
    // expected a tuple of size 2" and `[]` with length 0. The first two elements are read before
    // the excess check, so a non-string among them is reported first.
    for (size_t i = 0; i < 2; ++i) {
        if (i >= v.size()) return fail(fmt::format("invalid length {}, expected {}", i, kShape));
        auto s = jsonread::as_string(v[i]);
        if (!s) return std::move(s).take_error();
        parts[i] = std::move(s).value();
    }
    // For example, `["a","b","c"]` gives "invalid length 3, expected fewer elements in array".
    if (v.size() > 2)
        return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return std::pair{std::move(parts[0]), std::move(parts[1])};
}

Result<http::HeaderPairs> read_headers(const json& v) {
    if (!v.is_array()) return fail(jsonread::invalid_type(v, "a sequence"));
    http::HeaderPairs out;
    out.reserve(v.size());
    // The first bad entry stops the whole list with that entry's own error.
    for (const auto& e : v) {
        auto p = read_pair(e);
        if (!p) return std::move(p).take_error();
        out.push_back(std::move(p).value());
    }
    return out;
}

}  // namespace

Result<ApiRequest> read_api_request(const json& v) {
    // The bool marks a field as required; only `body` may be absent.
    auto rec = jsonread::Record::read_object(
        v, "ApiRequest", {{"method", true}, {"url", true}, {"headers", true}, {"body", false}});
    if (!rec) return std::move(rec).take_error();
    ApiRequest req;
    auto method = rec->required<std::string>("method", jsonread::as_string);
    if (!method) return std::move(method).take_error();
    req.method = std::move(method).value();
    auto url = rec->required<std::string>("url", jsonread::as_string);
    if (!url) return std::move(url).take_error();
    req.url = std::move(url).value();
    auto headers = rec->required<http::HeaderPairs>("headers", read_headers);
    if (!headers) return std::move(headers).take_error();
    req.headers = std::move(headers).value();
    // An absent body reads as an empty optional, which means the request has no body.
    auto body = rec->optional<std::string>("body", jsonread::as_string);
    if (!body) return std::move(body).take_error();
    req.body = std::move(body).value();
    return req;
}

json api_response_json(const ApiResponse& r) {
    // Headers go out as a list of pairs rather than an object, because a name may repeat and order
    // is kept.
    json headers = json::array();
    for (const auto& [name, value] : r.headers)
        headers.push_back(json::array({name, value}));
    // The body is viewed as unsigned bytes for the encoder; it may hold any bytes, not only text.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
    return json{{"status", r.status},
                {"statusText", std::string(http::reason_phrase(r.status))},
                {"headers", std::move(headers)},
                {"body", encode_base64(bytes)}};
}

}  // namespace corvane

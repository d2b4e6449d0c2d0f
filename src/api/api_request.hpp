#pragma once
// The request the page describes and the answer it gets back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <corvane/result.hpp>
#include "core/json_read.hpp"
#include "http/http_rules.hpp"

namespace corvane {

struct ApiRequest {
    std::string method;
    std::string url;
    http::HeaderPairs headers;        // the page's order; a name may repeat
    std::optional<std::string> body;  // standard padded base64; none = no body
};

// Reads `request` as a record (an object, or a list in field order).
Result<ApiRequest> read_api_request(const json& v);

struct ApiResponse {
    uint16_t status = 0;
    http::HeaderPairs headers;  // already grouped and filtered
    std::string body;
};

// {status, statusText, headers, body}, the body as standard padded base64.
json api_response_json(const ApiResponse& r);

}  // namespace corvane

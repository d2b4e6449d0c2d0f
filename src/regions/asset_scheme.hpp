#pragma once
// The "asset" scheme for region files: asset://localhost/<percent-encoded
// path> serves a regular file lying directly in the `basemaps` folder, whole
// or by one byte range.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <corvane/result.hpp>
#include "core/scheme_types.hpp"

namespace corvane::regions {

struct RangeAnswer {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    uint64_t first = 0;
    uint64_t length = 0;
};

// One "bytes=" range against a file of `size` bytes. A header that does not
// parse, or asks for several ranges, gets the whole file.
RangeAnswer parse_range(std::string_view header, uint64_t size);

// Percent-decoding that refuses a bad escape and an encoded NUL.
Result<std::string> percent_decode(std::string_view text);

// Opens the file the request path names when it is a regular file (not a
// link) directly in `folder`; failure: the status and its text.
struct ScopedFile {
    int fd = -1;
    uint64_t size = 0;
};
struct ScopeRefusal {
    int status;
    std::string text;
};
std::variant<ScopedFile, ScopeRefusal> open_scoped_file(const std::filesystem::path& folder,
                                                        std::string_view request_path);

SchemeResponse serve_region_file(const std::filesystem::path& folder, const SchemeRequest& request);

}  // namespace corvane::regions

#pragma once
// Custom URI schemes of the web view: the app's own pages at
// corvane://localhost/, and room for the "sstv" and "asset" schemes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/bundle_assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvane {

struct SchemeRequest {
    std::string method;
    std::string uri;
    std::string path;  // percent-encoded, as requested
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Part of an open file, sent as a response's body and read off the main
// thread while the page takes it; the last owner closes the descriptor.
struct FileSlice {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    FileSlice(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
    ~FileSlice();
    FileSlice(const FileSlice&) = delete;
    FileSlice& operator=(const FileSlice&) = delete;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<FileSlice> file;  // when set, the body instead of `body`
};

// Runs on the main thread; it must not throw.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// The MIME type for a file name's extension (application/octet-stream when unknown).
std::string mime_type_for(std::string_view path);

// The asset key for a request path: "/" and "" are "/index.html".
std::string asset_key_for(std::string_view path);

// Serves BundleAssets: 200 with the file, 404 when there is none.
SchemeHandler asset_scheme_handler(std::shared_ptr<const BundleAssets> assets);

// Registers every handler with the context, each scheme secure and CORS-enabled.
void register_schemes(WebKitWebContext* context,
                      const std::map<std::string, SchemeHandler>& handlers);

}  // namespace corvane

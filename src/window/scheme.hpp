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

#include "core/scheme_types.hpp"
#include "update/bundle_assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvane {

// The MIME type for a file name's extension (application/octet-stream when unknown).
std::string mime_type_for(std::string_view path);

// The asset key for a request path: "/" and "" are "/index.html".
std::string asset_key_for(std::string_view path);

// Serves BundleAssets: 200 with the file, 404 when there is none.
SchemeHandler asset_scheme_handler(std::shared_ptr<const BundleAssets> assets);

// Registers every handler with the context, each scheme secure and
// CORS-enabled. Handlers run on worker threads, the answers are given on the
// main thread.
void register_schemes(WebKitWebContext* context,
                      const std::map<std::string, SchemeHandler>& handlers);

// Returns once no handler runs any more; called when the window is gone,
// before what the handlers use is released.
void wait_for_scheme_workers();

}  // namespace corvane

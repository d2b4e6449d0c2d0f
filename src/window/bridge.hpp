#pragma once
// The page's commands: a script message handler with reply on the web view,
// accepting messages only from the bridge script of an app page, answered
// through the router, once, on the main thread.

#include <functional>
#include <string>

#include "router_fwd.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace corvane {

using Dispatch = std::function<void(Call)>;

// Connects the handler; `dispatch` and `token` must outlive the web view.
void connect_bridge(WebKitWebView* view, const std::string* token, const Dispatch* dispatch);

// Runs `fn` on the main thread: at once when called on the thread that turns
// the loop, else from the loop soon after; once the loop has ended, a call
// from another thread never runs (the page is going away).
void run_on_main(std::function<void()> fn);

}  // namespace corvane

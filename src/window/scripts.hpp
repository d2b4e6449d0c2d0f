#pragma once
// The scripts every app page gets before its own: the command and event
// bridge, and the guard that keeps the web view's own dialogs.

#include <string>
#include <string_view>

namespace corvane {

// The name of the script message handler the bridge posts to.
inline constexpr char kBridgeHandler[] = "corvane";

// The bridge script; `token` is the secret that marks messages from it.
std::string ipc_shim_script(std::string_view token);

// The `own-dialogs` init script, exactly.
const std::string& own_dialogs_script();

}  // namespace corvane

#pragma once
// DesktopInfo: the object every page finds as window.__CORVANE_DESKTOP__,
// handed over once as the init script at start and again, fresh, in every
// served HTML page.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvane/result.hpp>
#include "area.hpp"
#include "core/managed_state.hpp"
#include "update/served_bundle.hpp"

namespace corvane {

struct DesktopInfoInputs {
    std::string platform = "linux";
    std::string key_store = "secret-service";
    bool launched_at_login = false;
};

// Reads every key-value pair afresh.
using KvLoader = std::function<Result<KvPairs>()>;

// Compact JSON, keys in ascending byte order at every level.
std::string build_desktop_info(const DesktopInfoInputs& inputs, KvPairs pairs,
                               const ServedBundle& served);

// "window.__CORVANE_DESKTOP__ = {};" with the text as it is.
std::string desktop_info_init_script(std::string desktop_info);

// Rebuilds DesktopInfo at each call from the pairs of that moment; nothing
// when they cannot be read or the bundle manager is not there.
DesktopInfoProvider desktop_info_provider(const ManagedState& state, DesktopInfoInputs inputs,
                                          KvLoader load);

void store_desktop_info_provider(ServedBundle& served, DesktopInfoProvider provider);

}  // namespace corvane

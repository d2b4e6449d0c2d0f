/*
 * Builds the JSON object that pages read as window.__CORVANE_DESKTOP__, and the script that
 * assigns it. build_desktop_info folds the key-value pairs into a "state" object and adds platform
 * facts and a description of the served bundle. desktop_info_provider wraps that in a closure
 * which reloads the pairs and looks up the bundle manager at each call.
 * store_desktop_info_provider hands that closure to the served bundle.
 */
#include "window/desktop_info.hpp"

#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "update/bundle_start.hpp"

namespace corvane {

namespace {

using json = nlohmann::json;  // its objects keep keys in byte order

// A served bundle reports builtIn false with its own id; otherwise the built-in info is used, and
// an empty id is written as JSON null.
json bundle_object(const ServedBundle& served) {
    if (auto bundle = served.served_bundle())
        return json{{"built", bundle->built()}, {"builtIn", false}, {"id", bundle->id()}};
    auto info = served.builtin_info();
    return json{{"built", info.built},
                {"builtIn", true},
                {"id", info.id.empty() ? json(nullptr) : json(info.id)}};
}

}  // namespace

std::string build_desktop_info(const DesktopInfoInputs& inputs, KvPairs pairs,
                               const ServedBundle& served) {
    // The page's texts are moved in: the store may be large, and this runs for every page.
    json state = json::object();
    // A duplicate key keeps the value of its last pair, because operator[] overwrites.
    for (auto& [key, value] : pairs)
        state[std::move(key)] = std::move(value);
    pairs = {};
    json info{{"os", inputs.platform},
              {"version", kVersion},
              {"state", std::move(state)},
              {"launchedAtLogin", inputs.launched_at_login},
              {"keyStore", inputs.key_store},
              {"fingerprint", kHostFingerprint},
              {"sstv", true},
              {"sstvSpeaker", true},
              {"cw", true},
              {"bundle", bundle_object(served)}};
    // error_handler_t::replace writes invalid UTF-8 as replacement characters instead of throwing.
    return info.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string desktop_info_init_script(std::string desktop_info) {
    // Made in the text's own room: it holds the whole key-value store.
    desktop_info.insert(0, "window.__CORVANE_DESKTOP__ = ");
    desktop_info += ';';
    return desktop_info;
}

DesktopInfoProvider desktop_info_provider(const ManagedState& state, DesktopInfoInputs inputs,
                                          KvLoader load) {
    // state is captured by reference, so the ManagedState must outlive the returned provider.
    return [&state, inputs = std::move(inputs),
            load = std::move(load)]() -> std::optional<std::string> {
        auto pairs = load();
        if (!pairs) return std::nullopt;
        auto manager = state.get<BundleManager>();
        if (!manager || !manager->served) return std::nullopt;
        return build_desktop_info(inputs, std::move(*pairs), *manager->served);
    };
}

void store_desktop_info_provider(ServedBundle& served, DesktopInfoProvider provider) {
    served.store_provider(std::make_shared<const DesktopInfoProvider>(std::move(provider)));
}

}  // namespace corvane

/*
 * Serves the main window's files from the served bundle or, when none is served, from the built-in
 * assets, and rewrites HTML pages on the way out. get calls find, which asks ServedBundle for the
 * current bundle on each call. For ".html" keys, get passes the page through inject, which asks
 * the provider for DesktopInfo and inserts it after the first head tag. setup reads the built-in
 * bundle.json to record its id and build stamp.
 */
#include "update/bundle_assets.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace corvane {

namespace {

bool is_html_key(std::string_view key) {
    // The comparison is case-sensitive, so "/INDEX.HTML" gets no injection.
    return key.size() >= 5 && key.substr(key.size() - 5) == ".html";
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the five characters "<head" are compared, ignoring ASCII case, so the first tag that begins
// with them is the one chosen.
std::optional<size_t> find_head_tag(std::string_view page) {
    static constexpr std::string_view kHead = "<head";
    for (size_t p = 0; p + kHead.size() <= page.size(); ++p) {
        size_t k = 0;
        while (k < kHead.size() && ascii_lower(page[p + k]) == kHead[k])
            ++k;
        if (k == kHead.size()) return p;
    }
    return std::nullopt;
}

}  // namespace

std::optional<BuiltinBundleInfo> read_bundle_manifest(std::string_view text) {
    using namespace jsonread;
    auto parsed = parse_strict(text);
    if (!parsed) return std::nullopt;
    auto record = Record::read(*parsed, "BundleManifest",
                               {{"id", true},
                                {"fingerprint", true},
                                {"built", true},
                                {"commit", false},
                                {"version", false}});
    if (!record) return std::nullopt;
    auto id = record->required<std::string>("id", as_string);
    auto fingerprint = record->required<std::string>("fingerprint", as_string);
    auto built = record->required<uint64_t>("built", as_u64);
    auto commit = record->optional<std::string>("commit", as_string);
    auto version = record->optional<std::string>("version", as_string);
    // All five fields must read cleanly, yet only id and built are kept.
    if (!id || !fingerprint || !built || !commit || !version) return std::nullopt;
    return BuiltinBundleInfo{std::move(id).value(), built.value()};
}

std::string inject_desktop_info(std::string page, std::string_view desktop_info) {
    auto head = find_head_tag(page);
    if (!head) return page;
    size_t close = page.find('>', *head);
    if (close == std::string::npos) return page;
    std::string script = "<script>window.__CORVANE_DESKTOP__ = ";
    for (char c : desktop_info) {
        if (c == '<')
            script += "\\u003c";
        else
            script += c;
    }
    script += ";</script>";
    page.insert(close + 1, script);
    return page;
}

BundleAssets::BundleAssets(std::shared_ptr<ServedBundle> served,
                           std::shared_ptr<const AssetSource> builtin)
    : served_(std::move(served)), builtin_(std::move(builtin)) {}

void BundleAssets::setup() {
    // When bundle.json is missing or does not parse, a default BuiltinBundleInfo is recorded.
    BuiltinBundleInfo info;
    if (auto text = builtin_->get("/bundle.json"))
        if (auto manifest = read_bundle_manifest(*text)) info = std::move(*manifest);
    served_->set_builtin_info(std::move(info));
}

Result<std::optional<std::string>> BundleAssets::find(std::string_view key) const {
    if (auto bundle = served_->served_bundle()) {
        auto name = key;
        // Bundle entry names carry no leading slash, so "/assets/a.js" becomes "assets/a.js".
        while (!name.empty() && name.front() == '/')
            name.remove_prefix(1);
        if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
            return std::optional<std::string>{};
        return bundle->read(name);
    }
    // The built-in source takes the key with its leading slash.
    return builtin_->get(key);
}

std::string BundleAssets::inject(std::string page) const {
    auto provider = served_->provider();  // the slot's lock is not held while it runs
    // A missing provider and an empty function both leave the page unchanged.
    if (!provider || !*provider) return page;
    auto info = (*provider)();
    if (!info) return page;
    return inject_desktop_info(std::move(page), *info);
}

Result<std::optional<std::string>> BundleAssets::get(std::string_view key) const {
    auto found = find(key);
    // Failures, missing files and non-HTML files pass through untouched.
    if (!found || !*found || !is_html_key(key)) return found;
    return std::optional<std::string>{inject(std::move(**found))};
}

}  // namespace corvane

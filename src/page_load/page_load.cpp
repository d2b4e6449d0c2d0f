/*
 * Decides which page loads start the cleanup, and joins the items the closers report into one
 * journal note.
 */
#include "page_load/page_load.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane {

bool is_app_page(std::string_view url) {
    constexpr std::string_view kOrigin = "corvane://localhost";
    if (url.substr(0, kOrigin.size()) != kOrigin) return false;
    const auto rest = url.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> page_load_note(const std::vector<std::string>& items) {
    if (items.empty()) return std::nullopt;
    return fmt::format("the window loaded a page: closed what the page before it left open: {}",
                       fmt::join(items, ", "));
}

// Closers run only for a started load of an app page. If no closer reports an item, no note is
// written.
void on_page_load(const Host& host, const ManagedState& state, PageLoadKind kind,
                  std::string_view url, const PageLoadNote& note) {
    if (kind != PageLoadKind::Started || !is_app_page(url)) return;
    if (auto text = page_load_note(host.close_for_page_load(state)); text && note) note(*text);
}

}  // namespace corvane

#pragma once
// The page-load cleanup: when the main window starts loading one of the app's
// own pages, every area's closer stops or closes what the page before it
// left open, and the journal gets one note naming it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "area.hpp"

namespace corvane {

enum class PageLoadKind { Started, Finished };

// corvane://localhost, the origin the shell serves the app's pages from.
bool is_app_page(std::string_view url);

// The journal text for the closers' items, or nothing when nothing was closed.
std::optional<std::string> page_load_note(const std::vector<std::string>& items);

// Writes the cleanup's note: journal_note with the update folder.
using PageLoadNote = std::function<void(const std::string& text)>;

// The main window's page-load handler, on the main thread. Acts only for a
// started load of an app page; blocks while the closers run.
void on_page_load(const Host& host, const ManagedState& state, PageLoadKind kind,
                  std::string_view url, const PageLoadNote& note);

}  // namespace corvane

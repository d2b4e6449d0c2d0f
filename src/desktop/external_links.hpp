#pragma once
// Links the page wants in a new window: web and mail links go to the system's
// default handler, everything else is refused; no second window is ever made.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

class BlockingPool;

struct LinkUrl {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // lower case
    std::string text;                 // the whole link, as given
    bool readable = false;            // false: the link did not parse, and is refused
};

// Scheme and host of a link; an unreadable link keeps only its scheme (or none).
LinkUrl parse_link(std::string_view text);

// "{scheme}://{host}", or the scheme alone: never a path, query or fragment.
std::string logged_form(const LinkUrl& url);

enum class LinkDecision { Open, Refuse };

// http and https open unless the host ends in ".localhost"; mailto opens; the rest is refused.
LinkDecision classify_new_window(const LinkUrl& url);

using OpenUri = std::function<Result<void>(const std::string& uri)>;

// The main window's new-window handler: refuses with an "external: " line on
// standard error, or opens the link on a blocking pool of its own without waiting.
class ExternalLinks {
  public:
    explicit ExternalLinks(OpenUri open);
    ~ExternalLinks();
    ExternalLinks(const ExternalLinks&) = delete;
    ExternalLinks& operator=(const ExternalLinks&) = delete;

    void on_new_window(const std::string& url);

  private:
    OpenUri open_;
    std::unique_ptr<BlockingPool> pool_;
};

// The blocking part: opens the link, and on failure writes the "could not open" line.
void open_external(const LinkUrl& url, const OpenUri& open);

// The page's opener allows https, http and mailto only.
bool page_may_open(const LinkUrl& url);

}  // namespace corvane

// New-window links: which open and which are refused, what the log lines hold,
// and the page's own opener.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "desktop/external_links.hpp"
#include "eventually.hpp"
#include "harness.hpp"

namespace corvane {
namespace {

using desktop_testing::DesktopHost;
using desktop_testing::Record;

struct LinkCase {
    const char* url;
    LinkDecision decision;
    const char* logged;
};

const LinkCase kLinks[] = {
    {"https://aprs.example.org/map?call=N0CALL#here", LinkDecision::Open,
     "https://aprs.example.org"},
    {"HTTPS://APRS.Example.ORG/Path", LinkDecision::Open, "https://aprs.example.org"},
    {"http://localhost:8080/status?x=1", LinkDecision::Open, "http://localhost"},
    {"http://127.0.0.1:14580/", LinkDecision::Open, "http://127.0.0.1"},
    {"http://sstv.localhost/picture.png?n=2", LinkDecision::Refuse, "http://sstv.localhost"},
    {"https://app.localhost:1430/index.html", LinkDecision::Refuse, "https://app.localhost"},
    {"http://.localhost/", LinkDecision::Refuse, "http://.localhost"},
    {"http://notlocalhost/", LinkDecision::Open, "http://notlocalhost"},
    {"mailto:op@example.org?subject=73", LinkDecision::Open, "mailto"},
    {"file:///home/op/.ssh/id_ed25519", LinkDecision::Refuse, "file"},
    {"data:text/html,<script>alert(1)</script>", LinkDecision::Refuse, "data"},
    {"javascript:alert(document.cookie)", LinkDecision::Refuse, "javascript"},
    {"sstv://localhost/received/picture-1.png", LinkDecision::Refuse, "sstv://localhost"},
    {"corvane://localhost/index.html?secret=1", LinkDecision::Refuse, "corvane://localhost"},
    {"asset://localhost/%2Fhome%2Fop%2Fbasemaps%2Fa.pmtiles", LinkDecision::Refuse,
     "asset://localhost"},
    {"about:blank", LinkDecision::Refuse, "about"},
    {"", LinkDecision::Refuse, ""},
};

// Every row is checked for its decision and logged form, then against a rule that holds for any
// logged form: nothing after the scheme and host survives.
TEST(ExternalLinks, ClassificationAndLoggedForm) {
    for (const auto& c : kLinks) {
        LinkUrl url = parse_link(c.url);
        EXPECT_EQ(classify_new_window(url), c.decision) << c.url;
        const std::string logged = logged_form(url);
        EXPECT_EQ(logged, c.logged) << c.url;
        // Never a path, query or fragment.
        EXPECT_EQ(logged.find_first_of("?#"), std::string::npos) << c.url;
        const size_t sep = logged.find("://");
        EXPECT_EQ(logged.find('/', sep == std::string::npos ? 0 : sep + 3), std::string::npos)
            << c.url;
    }
}

TEST(ExternalLinks, RefusedLinksAreLoggedAndOpenedOnesHandedOverWhole) {
    // The opener lambda holds its own shared_ptr copy, so the record outlives the ExternalLinks
    // whatever thread runs the opens.
    auto record = std::make_shared<Record>();
    // Capture starts before any link is handled, so the refusal lines are caught as well.
    testing::internal::CaptureStderr();
    {
        // Every URI handed to the opener is recorded and succeeds, so the test can see exactly
        // what was passed on.
        ExternalLinks links([record](const std::string& uri) -> Result<void> {
            record->add(uri);
            return ok();
        });
        links.on_new_window("http://sstv.localhost/picture.png?token=abc");
        links.on_new_window("file:///etc/passwd");
        links.on_new_window("https://aprs.example.org/a?b=c");
        links.on_new_window("mailto:op@example.org");
        // The opener runs on the links' own pool.
        ASSERT_TRUE(test::eventually([&] { return record->all().size() >= 2; }));
    }
    // The log is read only after the block closes and the ExternalLinks is gone. Only the two
    // refusals are written, each in its logged form, so the token and path never appear;
    // successful opens write nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "external: refused a new window for http://sstv.localhost\n"
              "external: refused a new window for file\n");
    auto calls = record->all();
    // Opens run on a pool and may finish in either order, so the calls are sorted before
    // comparing.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"https://aprs.example.org/a?b=c",
                                               "mailto:op@example.org"}));
}

TEST(ExternalLinks, AFailedOpenNamesOnlySchemeAndHost) {
    auto record = std::make_shared<Record>();
    testing::internal::CaptureStderr();
    {
        ExternalLinks links([record](const std::string& uri) -> Result<void> {
            record->add(uri);
            // Every open fails with this text, so both links must reach the error path.
            return fail("no handler for the link");
        });
        links.on_new_window("https://aprs.example.org/private/path?q=1");
        links.on_new_window("mailto:op@example.org?subject=hi");
        // The opener runs on the links' own pool.
        ASSERT_TRUE(test::eventually([&] { return record->all().size() >= 2; }));
    }  // the pool joins the running opens before it goes
    std::string err = testing::internal::GetCapturedStderr();
    // Both failures come from the pool in either order, so each line is searched for, not compared
    // in sequence.
    EXPECT_NE(
        err.find("external: could not open https://aprs.example.org: no handler for the link\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("external: could not open mailto: no handler for the link\n"),
              std::string::npos)
        << err;
    // Neither the path of the first link nor the query of the second may leak into the error text.
    EXPECT_EQ(err.find("private"), std::string::npos);
    EXPECT_EQ(err.find("subject"), std::string::npos);
}

// The page's own opener takes only https, http and mailto. localhost opens here too, and a refusal
// names the link in its logged form.
TEST(PageOpener, OpensWebAndMailLinksOnly) {
    auto record = std::make_shared<Record>();
    DesktopHost host(desktop_testing::fake_platform(record));
    struct Case {
        const char* url;
        bool ok;
        const char* text;
    } cases[] = {
        {"https://aprs.example.org/x?y", true, ""},
        {"http://localhost:8080/", true, ""},
        {"mailto:op@example.org", true, ""},
        {"file:///etc/passwd", false,
         "not allowed to open file: only https, http and mailto links open"},
        {"javascript:alert(1)", false,
         "not allowed to open javascript: only https, http and mailto links open"},
        {"corvane://localhost/index.html", false,
         "not allowed to open corvane://localhost: only https, http and mailto links open"},
    };
    for (const auto& c : cases) {
        auto a = host.call("opener_open", {{"url", c.url}});
        EXPECT_EQ(a.ok, c.ok) << c.url << " " << a.value;
        // Success answers null; a refusal answers with the text that names the link.
        if (c.ok)
            EXPECT_TRUE(a.value.is_null()) << c.url;
        else
            EXPECT_EQ(a.value, c.text) << c.url;
    }
    // Only the three allowed URLs reach the fake platform, whole and in the order they were
    // called, each recorded with an "open " prefix.
    EXPECT_EQ(record->all(), (std::vector<std::string>{"open https://aprs.example.org/x?y",
                                                       "open http://localhost:8080/",
                                                       "open mailto:op@example.org"}));
}

TEST(PageOpener, AFailureReachesThePage) {
    auto p = desktop_testing::fake_platform(std::make_shared<Record>());
    // The opener is replaced after fake_platform builds it and before the host is made from it.
    p->open_uri = [](const std::string&) -> Result<void> { return fail("no browser"); };
    DesktopHost host(p);
    auto a = host.call("opener_open", {{"url", "https://aprs.example.org/secret"}});
    EXPECT_FALSE(a.ok);
    // The failure carries the platform's text, but the link is cut to scheme and host: "/secret"
    // is dropped.
    EXPECT_EQ(a.value, "could not open https://aprs.example.org: no browser");
}

}  // namespace
}  // namespace corvane

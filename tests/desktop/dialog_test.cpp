// The page's file-open dialog: the command over a stand-in, and the real
// GtkFileChooserNative on a virtual display (run by run_dialog.sh).

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "main_loop.hpp"
#include "temp_dir.hpp"
#include "under_ci.hpp"

namespace corvane {
namespace {

using desktop_testing::DesktopHost;
using desktop_testing::Record;

// open_file is replaced by a lambda that records the request and answers at once with answer, so
// the command's handling of JSON arguments and of the reply is checked without a display.
TEST(FileDialog, TheCommandPassesTitleAndFiltersAndAnswersThePathOrNull) {
    auto p = desktop_testing::fake_platform(std::make_shared<Record>());
    FileOpenRequest seen;
    std::optional<std::string> answer = "/home/op/Maps/alps.pmtiles";
    p->open_file = [&](FileOpenRequest r, FileChosen done) {
        seen = r;
        done(answer);
    };
    DesktopHost host(p);
    auto a = host.call("dialog_open",
                       {{"title", "Import a map region"},
                        {"filters", {{{"name", "Map regions"}, {"extensions", {"pmtiles"}}}}}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, "/home/op/Maps/alps.pmtiles");
    EXPECT_EQ(seen.title, "Import a map region");
    ASSERT_EQ(seen.filters.size(), 1u);
    EXPECT_EQ(seen.filters[0].name, "Map regions");
    EXPECT_EQ(seen.filters[0].extensions, std::vector<std::string>{"pmtiles"});

    // An empty answer reports a cancel, which the command must turn into JSON null.
    answer.reset();  // cancelled
    // A null filters value counts as no filters, and an omitted title reaches the request as an
    // empty optional.
    a = host.call("dialog_open", {{"filters", nullptr}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_FALSE(seen.title.has_value());
    EXPECT_TRUE(seen.filters.empty());
}

TEST(FileDialog, BadFiltersAreRefusedBeforeAnyDialog) {
    auto p = desktop_testing::fake_platform(std::make_shared<Record>());
    bool shown = false;
    p->open_file = [&](FileOpenRequest, FileChosen done) {
        shown = true;
        done(std::optional<std::string>());
    };
    DesktopHost host(p);
    // Each value is malformed: a bare string, an array of strings instead of objects, an object
    // without extensions, and non-string extensions.
    const json kBad[] = {
        "pmtiles",
        json::array({"pmtiles"}),
        json::array({{{"name", "x"}}}),
        json::array({{{"name", "x"}, {"extensions", {1}}}}),
    };
    for (const auto& filters : kBad) {
        auto a = host.call("dialog_open", {{"filters", filters}});
        EXPECT_FALSE(a.ok) << filters;
        EXPECT_EQ(a.value.get<std::string>().rfind("failed to open the file dialog: ", 0), 0u)
            << a.value;
    }
    EXPECT_FALSE(host.call("dialog_open", json::object()).ok);  // `filters` is required
    // shown staying false proves every refusal happens before open_file is reached.
    EXPECT_FALSE(shown);
}

// The fallback dialog GtkFileChooserNative shows where no portal answers.
GtkFileChooserDialog* find_dialog() {
    // The last visible match wins; null means no chooser dialog is shown yet.
    GList* all = gtk_window_list_toplevels();
    GtkFileChooserDialog* found = nullptr;
    for (GList* w = all; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER_DIALOG(w->data);
    g_list_free(all);
    return found;
}

class RealDialog : public testing::Test {
  protected:
    void SetUp() override {
        // gtk_init_check returns false when no display can be opened, and the real dialog cannot
        // be tested then.
        if (!gtk_init_check(nullptr, nullptr)) CORVANE_SKIP_OR_FAIL_UNDER_CI("no display");
    }
};

TEST_F(RealDialog, ChoosingAFileAnswersItsPathAndCancelAnswersNothing) {
    const test::TempDir tmp;
    const std::filesystem::path& dir = tmp.path();
    const auto file = dir / "alps region.PMTiles";
    std::ofstream(file) << "PMTiles";
    auto platform = system_desktop_platform();

    // The same platform shows the dialog twice: first a file is accepted, then the dialog is
    // cancelled.
    for (const bool accept : {true, false}) {
        // got stays empty until the callback runs, which lets the later wait poll has_value.
        std::optional<Result<std::optional<std::string>>> got;
        platform->open_file({"Import a map region", {{"Map regions", {"pmtiles"}}}},
                            [&](Result<std::optional<std::string>> r) { got.emplace(r); });
        GtkFileChooserDialog* dialog = nullptr;
        // The dialog appears only once the main loop runs, so the wait pumps it until find_dialog
        // sees a dialog, assigned inside the predicate.
        ASSERT_TRUE(
            test::eventually_in_main_loop([&] { return (dialog = find_dialog()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Import a map region");
        GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
        ASSERT_EQ(g_slist_length(filters), 1u);
        EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Map regions");
        // The filter matches whatever case the extension has.
        GtkFileFilterInfo info{};
        // contains marks which fields of info are filled; only the display name is set, and it
        // alone decides the match.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = "alps region.PMTiles";
        EXPECT_TRUE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info));
        info.display_name = "notes.txt";
        EXPECT_FALSE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info));
        g_slist_free(filters);
        if (accept) {
            // The selection may not take effect at once, so the next wait polls until the chooser
            // reports the same path before accepting.
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
            ASSERT_TRUE(test::eventually_in_main_loop([&] {
                gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                bool there = f && file == f;
                g_free(f);
                return there;
            }));
        }
        // Sending the response directly replaces a user's click; the result arrives later through
        // the callback, so the test waits on got.
        gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(test::eventually_in_main_loop([&] { return got.has_value(); }));
        // Accept and cancel both come back as success; only the inner optional differs.
        ASSERT_TRUE(got->ok());
        if (accept)
            EXPECT_EQ(got->value(), file.string());
        else
            EXPECT_FALSE(got->value().has_value());
    }
}

}  // namespace
}  // namespace corvane

// The tray through a fake backend: the menu it is given, what each entry and
// icon event does, and "Quit" ending a real process with exit code 0.

#include <gtest/gtest.h>

#include <glib.h>

#include "desktop/tray.hpp"
#include "harness.hpp"

namespace corvane {
namespace {

using desktop_testing::Record;

// Keeps the model and callbacks that build_tray hands it, so tests can inspect the menu and fire
// entries or icon events. Setting refuse makes create fail instead.
class FakeTray : public TrayBackend {
  public:
    Result<void> create(const TrayModel& m, std::function<void(const std::string&)> on_menu,
                        std::function<void(TrayIconEvent)> on_icon) override {
        if (refuse) return fail("no tray here");
        model = m;
        menu = std::move(on_menu);
        icon = std::move(on_icon);
        return ok();
    }
    bool refuse = false;
    TrayModel model;
    std::function<void(const std::string&)> menu;
    std::function<void(TrayIconEvent)> icon;
};

// Actions that record "show" and "quit <code>"; hand_over_installer is left unset.
TrayActions recorded(const std::shared_ptr<Record>& record) {
    TrayActions a;
    a.show_main_window = [record] { record->add("show"); };
    a.quit = [record](int code) { record->add("quit " + std::to_string(code)); };
    return a;
}

TEST(Tray, TheMenuHoldsShowThenQuit) {
    FakeTray tray;
    ASSERT_TRUE(build_tray(tray, recorded(std::make_shared<Record>())));
    EXPECT_EQ(tray.model.id, "main-tray");
    EXPECT_EQ(tray.model.tooltip, "Corvane");
    ASSERT_EQ(tray.model.menu.size(), 2u);
    EXPECT_EQ(tray.model.menu[0].id, "show");
    EXPECT_EQ(tray.model.menu[0].text, "Show Corvane");
    EXPECT_EQ(tray.model.menu[1].id, "quit");
    EXPECT_EQ(tray.model.menu[1].text, "Quit");
}

TEST(Tray, ABackendFailureStopsWithItsText) {
    FakeTray tray;
    tray.refuse = true;
    // The backend's failure text comes back unchanged as the error.
    auto r = build_tray(tray, recorded(std::make_shared<Record>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray here");
}

// Only the "show" entry and a left-button release show the window, and "quit" quits with 0. An
// unknown id, a left press, a double click and a right release do nothing.
TEST(Tray, EntriesAndIconEventsDoWhatTheySay) {
    struct Case {
        std::function<void(FakeTray&)> fire;
        std::vector<std::string> want;
        const char* what;
    } cases[] = {
        {[](FakeTray& t) { t.menu("show"); }, {"show"}, "Show Corvane"},
        {[](FakeTray& t) { t.menu("quit"); }, {"quit 0"}, "Quit"},
        {[](FakeTray& t) { t.menu("other"); }, {}, "an unknown id"},
        {[](FakeTray& t) {
             t.icon({TrayButton::Left, TrayClick::Release});
         },
         {"show"},
         "left release"},
        {[](FakeTray& t) {
             t.icon({TrayButton::Left, TrayClick::Press});
         },
         {},
         "left press"},
        {[](FakeTray& t) {
             t.icon({TrayButton::Left, TrayClick::Double});
         },
         {},
         "double click"},
        {[](FakeTray& t) {
             t.icon({TrayButton::Right, TrayClick::Release});
         },
         {},
         "right click"},
    };
    for (const auto& c : cases) {
        // A fresh record and tray for each case, so each list holds only that case's actions.
        auto record = std::make_shared<Record>();
        FakeTray tray;
        ASSERT_TRUE(build_tray(tray, recorded(record)));
        c.fire(tray);
        EXPECT_EQ(record->all(), c.want) << c.what;
    }
}

TEST(Tray, AFailedHandOverIsWrittenAndQuitStillEnds) {
    auto record = std::make_shared<Record>();
    auto actions = recorded(record);
    actions.hand_over_installer = [record] {
        record->add("hand over");
        return std::optional<std::string>("the installer is gone");
    };
    FakeTray tray;
    ASSERT_TRUE(build_tray(tray, actions));
    testing::internal::CaptureStderr();
    tray.menu("quit");
    // A failed hand-over is written with an "update: " prefix, and quit still runs with 0, after
    // the hand-over.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "update: the installer is gone; quitting without installing\n");
    EXPECT_EQ(record->all(), (std::vector<std::string>{"hand over", "quit 0"}));
}

struct HelperRun {
    int status = -1;
    std::string out, err;
};

// Runs the helper binary at CORVANE_QUIT_HELPER in the given mode and captures its output and wait
// status. If spawning fails, status stays -1 and err holds the spawn error.
HelperRun run_helper(const char* mode) {
    HelperRun r;
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    const gchar* argv[] = {CORVANE_QUIT_HELPER, mode, nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, &out, &err, &r.status, &error)) {
        r.err = error->message;
        g_error_free(error);
        return r;
    }
    r.out = out;
    r.err = err;
    g_free(out);
    g_free(err);
    return r;
}

TEST(TrayQuit, EndsTheProcessWithZeroAndWritesNothing) {
    // "loop": Quit asks a running event loop to end; "bare": there is none, the process ends.
    for (const char* mode : {"loop", "bare"}) {
        HelperRun r = run_helper(mode);
        // True only for a normal exit with status 0; the next check says the same with the wait
        // macros.
        EXPECT_TRUE(g_spawn_check_wait_status(r.status, nullptr)) << mode << " " << r.status;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << mode;
        EXPECT_EQ(r.err, "") << mode;
        EXPECT_EQ(r.out, "") << mode;
    }
}

}  // namespace
}  // namespace corvane

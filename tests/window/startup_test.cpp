/*
 * Tests setup_app, which runs a Host's start steps by stage around a shell's window creation, and
 * tests in_words, which tidies start-failure text. FakeShell records each shell call, and
 * StartupTest installs steps that append to the same order list the shell's window step can share.
 * Together they show where the window falls among the stages, which folders are made and with
 * which mode, what reaches the window's init script, and where a failure stops the sequence.
 */
#include "window/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "update/bundle_start.hpp"
#include "update/install.hpp"
#include "update/update_manager.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Empty marker types that the Register steps manage, so a test can tell which steps ran by asking
// the state for them.
struct KvStoreStandIn {};
struct TcpStandIn {};
struct RegionStandIn {};

// Records what start-up asked of it, in order.
class FakeShell : public AppShell {
  public:
    // When steps is given, window creation is also pushed onto that list, so it lands between the
    // host's start steps in one sequence.
    explicit FakeShell(fs::path folder, std::vector<std::string>* steps = nullptr)
        : folder_(std::move(folder)), steps_(steps) {}
    Result<fs::path> app_local_data_folder() override {
        calls.push_back("folder");
        return folder_;
    }
    ManagedState& state() override { return state_; }
    // The settings are kept even when the call fails; a non-empty window_error makes it fail with
    // exactly that text.
    Result<void> create_main_window(MainWindowSettings s) override {
        calls.push_back("window");
        if (steps_) steps_->push_back("window");
        settings = std::move(s);
        if (!window_error.empty()) return fail(window_error);
        return ok();
    }
    void fit_main_window() override { calls.push_back("fit"); }
    void register_close_handler() override { calls.push_back("close"); }
    void spawn_bundle_watch(const std::string&) override { calls.push_back("watch"); }

    std::vector<std::string> calls;
    MainWindowSettings settings;
    std::string window_error;

  private:
    fs::path folder_;
    std::vector<std::string>* steps_;
    ManagedState state_;
};

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app = root / "deep" / "com.halvorn.corvane.desktop";
        // When open_error is set this step fails with it; otherwise its pairs and key_store come
        // out in the window's init script, as the first test checks.
        host.add_start_step(StartStage::OpenState, [this](StartContext& c) -> Result<void> {
            order.push_back("open_state");
            if (!open_error.empty()) return fail(open_error);
            c.pairs = {{"k", "<v>"}};
            c.key_store = "file";
            return ok();
        });
        host.add_start_step(StartStage::Register, [this](StartContext& c) -> Result<void> {
            order.push_back("KvStore");
            c.state.manage(std::make_shared<KvStoreStandIn>());
            return ok();
        });
        host.add_start_step(StartStage::Register, [this](StartContext& c) -> Result<void> {
            order.push_back("links");
            c.state.manage(std::make_shared<TcpStandIn>());
            return ok();
        });
        // The update area's step sits between links and regions, and the regions step expects
        // UpdateManager already managed, so Register steps run in the order they were added.
        install_update_area(host);
        host.add_start_step(StartStage::Register, [this](StartContext& c) -> Result<void> {
            order.push_back("regions");
            EXPECT_TRUE(c.state.get<UpdateManager>());  // UpdateManager comes first
            EXPECT_EQ(c.folders.regions, c.folders.app / "basemaps");
            c.state.manage(std::make_shared<RegionStandIn>());
            return ok();
        });
        host.add_start_step(StartStage::AfterWindow, [this](StartContext&) -> Result<void> {
            order.push_back("tray");
            return ok();
        });
    }

    test::TempDir tmp;
    // Nothing is created here: app lies under root/deep, so setup_app must make missing parents
    // itself.
    fs::path root = tmp / "root";  // made by the start-up where a test needs it
    fs::path app;
    Host host;
    std::vector<std::string> order;
    std::string open_error;
    // One ServedBundle is shared by the cases within a test; its provider is set only by a setup
    // that succeeds.
    std::shared_ptr<ServedBundle> served = std::make_shared<ServedBundle>();
};

TEST_F(StartupTest, EveryStepInOrderAndNoSubfoldersCreated) {
    FakeShell shell(app, &order);
    ASSERT_TRUE(setup_app(shell, served, host, {"corvane"}));
    EXPECT_EQ(order, (std::vector<std::string>{"open_state", "KvStore", "links", "regions",
                                               "window", "tray"}));
    // The default run does not start the bundle watch, so no "watch" is recorded.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"folder", "window", "fit", "close"}));
    EXPECT_TRUE(fs::is_directory(app));
    // The bundle record is written at every start; nothing else makes a subfolder.
    EXPECT_TRUE(fs::exists(app / "update" / "bundles" / "state.json"));
    // The regions folder is only named as app/basemaps for the steps; it is not created.
    EXPECT_FALSE(fs::exists(app / "basemaps"));
    auto& st = shell.state();
    ASSERT_TRUE(st.get<BundleManager>());
    EXPECT_EQ(st.get<BundleManager>()->bundles_folder, app / "update" / "bundles");
    EXPECT_EQ(st.get<UpdateManager>()->folder, app / "update");
    EXPECT_TRUE(shell.settings.visible);
    EXPECT_NE(shell.settings.init_script.find(R"("keyStore":"file","launchedAtLogin":false)"),
              std::string::npos);
    EXPECT_NE(shell.settings.init_script.find(R"("state":{"k":"<v>"})"), std::string::npos);
    auto provider = served->provider();
    ASSERT_TRUE(provider);
    EXPECT_TRUE((*provider)());
}

// The folder holds the user's private data: made 0700, and a folder left
// open by an earlier version is closed.
TEST_F(StartupTest, TheAppFolderIsTheUsersAlone) {
    // Masks out the type and special bits so that only the nine rwx permission bits are compared.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    FakeShell shell(app);
    ASSERT_TRUE(setup_app(shell, served, host, {"corvane"}));
    EXPECT_EQ(mode(app), fs::perms::owner_all);

    const fs::path old = root / "old";
    fs::create_directories(old);
    // Leaves the folder readable and searchable by group and others (0755), which setup_app must
    // narrow to 0700.
    fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                             fs::perms::group_exec | fs::perms::others_exec);
    FakeShell again(old);
    ASSERT_TRUE(setup_app(again, std::make_shared<ServedBundle>(), host, {"corvane"}));
    EXPECT_EQ(mode(old), fs::perms::owner_all);
}

// A run killed while it fetched an installer or a bundle leaves ".part"
// files in the update folders; the next start removes them. A page's own
// database of such a name in the app folder stays.
TEST_F(StartupTest, PartFilesOfAKilledRunAreRemoved) {
    fs::create_directories(app / "update" / "bundles");
    // The bundle part file is named like a 64-character bundle archive being fetched; all three
    // sit in the update folders.
    const fs::path parts[] = {app / "update" / "held-setup.exe.part",
                              app / "update" / "held.json.part",
                              app / "update" / "bundles" / (std::string(64, 'a') + ".zip.part")};
    for (const auto& p : parts)
        std::ofstream(p) << "half";
    // Lies outside the update folders, so the clean-up leaves it alone.
    std::ofstream(app / "notes.part") << "the page's";
    FakeShell shell(app);
    ASSERT_TRUE(setup_app(shell, served, host, {"corvane"}));
    for (const auto& p : parts)
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(app / "notes.part"));
}

TEST_F(StartupTest, AutostartHidesTheWindowAndMarksTheLaunch) {
    FakeShell shell(app);
    ASSERT_TRUE(setup_app(shell, served, host, {"corvane", "--autostart"}));
    EXPECT_FALSE(shell.settings.visible);
    EXPECT_NE(shell.settings.init_script.find(R"("launchedAtLogin":true)"), std::string::npos);
    FakeShell other(root / "other");
    // Only the exact flag hides the window: "--autostart=1" and "--AUTOSTART" leave it visible.
    ASSERT_TRUE(setup_app(other, std::make_shared<ServedBundle>(), host,
                          {"corvane", "--autostart=1", "--AUTOSTART"}));
    EXPECT_TRUE(other.settings.visible);
}

TEST_F(StartupTest, AFailingStepStopsWithItsTextAndNothingAfterIt) {
    {
        // OpenState fails first. BundleManager is still present because it is set up before the
        // start steps run, while no Register step, no UpdateManager, no provider and no window
        // follow.
        open_error = "the stored database key is 31 bytes, expected 32";
        FakeShell shell(app);
        auto r = setup_app(shell, served, host, {"corvane"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), open_error);
        EXPECT_TRUE(shell.state().get<BundleManager>());
        EXPECT_FALSE(shell.state().get<KvStoreStandIn>());
        EXPECT_FALSE(shell.state().get<UpdateManager>());
        EXPECT_FALSE(served->provider());
        EXPECT_EQ(shell.calls, std::vector<std::string>{"folder"});
    }
    {
        open_error.clear();
        FakeShell shell(app);
        // The window step fails after the state steps, so fit and close are never called.
        shell.window_error = "failed to create the window";
        auto r = setup_app(shell, served, host, {"corvane"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "failed to create the window");
        EXPECT_EQ(shell.calls, (std::vector<std::string>{"folder", "window"}));
    }
    {
        // A regular file stands in the path, so creating the folder under it fails and the error
        // keeps the system's code. No BundleManager is made.
        fs::create_directories(root);
        std::ofstream(root / "file") << "x";
        FakeShell shell(root / "file" / "app");
        auto r = setup_app(shell, served, host, {"corvane"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "failed to create " + (root / "file" / "app").string() +
                                 ": Not a directory (os error 20)");
        EXPECT_FALSE(shell.state().get<BundleManager>());
    }
    {
        // A file where the folder should be is named and left as it was.
        const fs::path file = root / "com.halvorn.corvane.desktop";
        // The file is given mode 0600 so the test can show that setup_app neither narrows it to
        // 0700 nor rewrites its contents.
        std::ofstream(file) << "someone's";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        FakeShell shell(file);
        auto r = setup_app(shell, served, host, {"corvane"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), file.string() + " is not a folder");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's");
        EXPECT_FALSE(shell.state().get<BundleManager>());
    }
}

// The start-failure dialog says the system's words without the codes.
TEST(FailureInWords, DropsEveryOsErrorCodeAndNothingElse) {
    // Only " (os error N)" with a whole, possibly negative, number and a closing parenthesis is
    // dropped, wherever it occurs. Non-numeric or unclosed forms and empty text come back
    // unchanged.
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"failed to create /x/com.halvorn.corvane.desktop: Not a directory (os error 20)",
         "failed to create /x/com.halvorn.corvane.desktop: Not a directory"},
        {"a: Permission denied (os error 13); b: No such file or directory (os error 2)",
         "a: Permission denied; b: No such file or directory"},
        {"Unknown error -5 (os error -5)", "Unknown error -5"},
        {"no code here", "no code here"},
        {"a folder named (os error x) stays", "a folder named (os error x) stays"},
        {"cut short (os error 12", "cut short (os error 12"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_words(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane

// Start at login through the XDG autostart entry, with XDG_CONFIG_HOME in a
// temporary folder set before GLib first reads it.

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/autostart.hpp"
#include "harness.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using desktop_testing::Answer;
using desktop_testing::DesktopHost;
using desktop_testing::Record;

// Registered as a global environment so XDG_CONFIG_HOME points at a temporary folder before any
// test runs, because GLib reads and keeps the user config folder on first use and a per-test
// setting would come too late.
class ConfigHome : public testing::Environment {
  public:
    void SetUp() override {
        dir = std::make_unique<test::TempDir>();
        root = dir->path();
        // The overwrite flag 1 replaces any value inherited from the environment that launched the
        // tests.
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    // TearDown runs once after every test, so the folder outlives each fixture that builds paths
    // from root.
    void TearDown() override { dir.reset(); }
    static inline fs::path root;

  private:
    std::unique_ptr<test::TempDir> dir;
};

// A namespace-scope initializer makes the registration happen before main; gtest owns the
// environment, and kEnv exists only to force the call.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new ConfigHome);

class Autostarting : public testing::Test {
  protected:
    void SetUp() override {
        // All tests share one config home, so each starts with no autostart path; remove_all also
        // clears the regular file that ARegularFileWhereTheFolderShouldBe leaves there, and a
        // missing path is not an error.
        fs::remove_all(ConfigHome::root / "autostart");
        auto p = desktop_testing::fake_platform(std::make_shared<Record>());
        // The lambda reads the fixture's program member at every call, so a test can change
        // program between set calls, as EnableAfterDisable does.
        p->program_path = [this]() -> Result<std::string> { return program; };
        host = std::make_unique<DesktopHost>(p);
        // entry comes from the platform itself, so tests write and check the same path the
        // commands use.
        entry = p->autostart_file();
    }

    Answer enabled() { return host->call("autostart_enabled", json::object()); }
    Answer set(bool on) { return host->call("autostart_set", {{"enabled", on}}); }

    void write_entry(const std::string& text) {
        // SetUp removed the folder, so it must be recreated before an entry can be written.
        fs::create_directories(entry.parent_path());
        std::ofstream(entry) << text;
    }

    // The Exec line read back as the launcher would: key-file unescaping,
    // shell-style quoting, then "%%" to "%".
    std::vector<std::string> exec_args() {
        GKeyFile* k = g_key_file_new();
        EXPECT_TRUE(g_key_file_load_from_file(k, entry.c_str(), G_KEY_FILE_NONE, nullptr));
        gchar* exec = g_key_file_get_string(k, "Desktop Entry", "Exec", nullptr);
        g_key_file_free(k);
        std::vector<std::string> out;
        int argc = 0;
        gchar** argv = nullptr;
        EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
        for (int i = 0; i < argc; ++i) {
            std::string a = argv[i];
            // Each "%%" collapses to one "%": erasing one character at at leaves a single '%'
            // there, and the next search starts at at+1, so "100%%" becomes "100%" and "%%%%"
            // becomes "%%".
            for (size_t at = a.find("%%"); at != std::string::npos; at = a.find("%%", at + 1))
                a.erase(at, 1);
            out.push_back(a);
        }
        g_strfreev(argv);
        g_free(exec);
        return out;
    }

    std::string program = "/usr/lib/corvane/corvane";
    std::unique_ptr<DesktopHost> host;
    fs::path entry;
};

TEST_F(Autostarting, TheEntryLivesInTheConfigFolder) {
    EXPECT_EQ(entry, ConfigHome::root / "autostart" / "com.halvorn.corvane.desktop.desktop");
}

TEST_F(Autostarting, NoEntryReadsOffAndTurningOffIsFine) {
    // With no entry file the setting reads off, and turning off what is already off still succeeds
    // with a null value.
    EXPECT_EQ(enabled().value, false);
    auto off = set(false);
    EXPECT_TRUE(off.ok);
    EXPECT_TRUE(off.value.is_null());
}

TEST_F(Autostarting, EntriesTurnedOffByTheDesktopReadOffAndAreRewritten) {
    // Each text is an entry that does not start the program: hidden, disabled by the GNOME key, or
    // lacking Exec; each must read off and be replaced by a full entry on set(true).
    const char* kEntries[] = {
        "[Desktop Entry]\nType=Application\nExec=/old/corvane --autostart\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nExec=/old/corvane --autostart\n"
        "X-GNOME-Autostart-enabled=false\n",
        "[Desktop Entry]\nType=Application\nName=Corvane\n",  // nothing to run
    };
    for (const char* text : kEntries) {
        write_entry(text);
        EXPECT_EQ(enabled().value, false) << text;
        auto on = set(true);
        EXPECT_TRUE(on.ok) << on.value;
        EXPECT_EQ(enabled().value, true) << text;
        // The rewritten Exec runs the current program with --autostart, not the old /old/corvane
        // path.
        EXPECT_EQ(exec_args(), (std::vector<std::string>{program, "--autostart"}));
    }
}

TEST_F(Autostarting, EnableAfterDisable) {
    ASSERT_TRUE(set(true).ok);
    EXPECT_EQ(enabled().value, true);
    ASSERT_TRUE(set(false).ok);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(enabled().value, false);
    // Moving the program between calls shows the entry is written fresh from program_path, not
    // kept from the earlier one.
    program = "/moved/elsewhere/corvane";
    ASSERT_TRUE(set(true).ok);
    EXPECT_EQ(enabled().value, true);
    EXPECT_EQ(exec_args(), (std::vector<std::string>{program, "--autostart"}));
    // Written under ".part" and renamed: nothing is left beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(entry.parent_path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(Autostarting, ProgramPathsRoundTripThroughTheExecLine) {
    // Spaces, quotes, shell metacharacters, backslashes, percent signs, a tab and non-ASCII
    // letters must each come back unchanged after quoting, key-file escaping and the parsing in
    // exec_args.
    const std::string kPaths[] = {
        "/opt/My Apps/Corvane Desktop/corvane",
        "/home/op/it's \"quoted\"/corvane",
        "/home/op/$HOME `id` \\back\\slash/corvane",
        "/home/op/100% done/c;o|r&v<a>n*e?#(1)~",
        "/home/op/tab\there/corvane",
        "/home/op/ünïcode/corvane",
    };
    for (const auto& path : kPaths) {
        program = path;
        ASSERT_TRUE(set(true).ok) << path;
        EXPECT_EQ(exec_args(), (std::vector<std::string>{path, "--autostart"})) << path;
        EXPECT_EQ(enabled().value, true) << path;
    }
}

TEST_F(Autostarting, QuotingFollowsTheDesktopEntryRules) {
    EXPECT_EQ(desktop_exec_quote("/usr/bin/corvane"), "/usr/bin/corvane");
    EXPECT_EQ(desktop_exec_quote("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(desktop_exec_quote("/a\"b$c`d\\e"), "\"/a\\\"b\\$c\\`d\\\\e\"");
    EXPECT_EQ(desktop_exec_quote("/50%/x"), "/50%%/x");
}

TEST_F(Autostarting, APathThatIsNotUtf8IsRefused) {
    // The bytes \xff and \xfe never occur in valid UTF-8, so set(true) must fail and write no
    // entry.
    program = "/home/op/\xff\xfe/corvane";
    auto on = set(true);
    EXPECT_FALSE(on.ok);
    EXPECT_EQ(on.value, "failed to turn on start at login: the program's path is not valid UTF-8");
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Autostarting, ARegularFileWhereTheFolderShouldBe) {
    // A regular file named autostart blocks the folder; reading, turning on and turning off must
    // each fail with their own prefix and leave the file in place.
    std::ofstream(ConfigHome::root / "autostart") << "not a folder";
    auto read = enabled();
    EXPECT_FALSE(read.ok);
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(read.value.get<std::string>().rfind("failed to read the start-at-login setting: ", 0),
              0u)
        << read.value;
    auto on = set(true);
    EXPECT_FALSE(on.ok);
    EXPECT_EQ(on.value.get<std::string>().rfind("failed to turn on start at login: ", 0), 0u)
        << on.value;
    auto off = set(false);
    EXPECT_FALSE(off.ok);
    EXPECT_EQ(off.value.get<std::string>().rfind("failed to turn off start at login: ", 0), 0u)
        << off.value;
    EXPECT_TRUE(fs::is_regular_file(ConfigHome::root / "autostart"));
}

TEST_F(Autostarting, AMissingOrWrongArgumentIsTheRoutersText) {
    // Argument checking belongs to the router: a missing key yields its text, and a non-boolean
    // "enabled" is refused as well.
    auto a = host->call("autostart_set", json::object());
    EXPECT_EQ(a.value,
              "invalid args `enabled` for command `autostart_set`: command autostart_set missing "
              "required key enabled");
    EXPECT_FALSE(host->call("autostart_set", {{"enabled", "yes"}}).ok);
}

}  // namespace
}  // namespace corvane

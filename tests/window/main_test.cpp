// The program's command line, run as a subprocess with its own data folder
// and no session bus, so that nothing reaches a running instance.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_info.hpp"
#include "temp_dir.hpp"
#include "update/installer_updater.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// code is the exit status, or -1 when the child did not exit normally, for example when a signal
// ended it.
struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MainTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root / "data"); }

    // Forks. The child sends stdout and stderr to files under root, points XDG_DATA_HOME at an
    // empty folder and the session bus at a socket that does not exist, drops both display
    // variables, then execs the program, exiting with 127 if exec fails. The parent waits and
    // reads back both files.
    Outcome run(std::vector<std::string> args, bool close_stdout = false) {
        args.insert(args.begin(), CORVANE_PROGRAM);
        pid_t pid = fork();
        if (pid == 0) {
            int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            // Closing fd 1 after dup2 makes every write to stdout fail with EBADF, which the
            // exit-101 test relies on.
            if (close_stdout) ::close(1);
            setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(),
                   1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(root / "out"),
                slurp(root / "err")};
    }

    // True while the program has created nothing in its data folder.
    bool data_untouched() const { return fs::is_empty(root / "data"); }

    test::TempDir tmp;
    fs::path root = tmp.path();
};

TEST_F(MainTest, TheFingerprintFlagPrintsAndTouchesNothing) {
    // The fingerprint flag wins wherever it stands, even after an unknown or differently cased
    // argument.
    const std::vector<std::vector<std::string>> cases = {
        {"--host-fingerprint"},
        {"--autostart", "--host-fingerprint"},
        {"--host-fingerprint", "--autostart", "other"},
        {"--HOST-FINGERPRINT", "x", "--host-fingerprint"},
    };
    for (const auto& args : cases) {
        auto o = run(args);
        EXPECT_EQ(o.code, 0) << args[0];
        EXPECT_EQ(o.out, std::string(kHostFingerprint) + "\n") << args[0];
        EXPECT_EQ(o.err, "") << args[0];
        EXPECT_TRUE(data_untouched()) << args[0];
    }
}

TEST_F(MainTest, VersionAndHelpPrintWithoutAWindow) {
    const std::string version =
        std::string("Corvane ") + kVersion + ", installer kind " + running_installer_kind() + "\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"},
                                                                  {"--autostart", "--version"},
                                                                  {"--bogus", "--version"},
                                                                  {"--help"},
                                                                  {"-h"},
                                                                  {"x", "--help"}}) {
        auto o = run(args);
        EXPECT_EQ(o.code, 0) << args.back();
        EXPECT_EQ(o.err, "") << args.back();
        EXPECT_TRUE(data_untouched()) << args.back();
        if (args.back() == "--version") {
            EXPECT_EQ(o.out, version);
        } else {
            EXPECT_EQ(o.out.rfind("Usage: corvane ", 0), 0u) << o.out;
            for (const char* flag : {"--autostart", "--host-fingerprint", "--version"})
                EXPECT_NE(o.out.find(flag), std::string::npos) << flag;
        }
    }
    // The first of them answers; what follows is not looked at.
    auto first = run({"--version", "--bogus"});
    EXPECT_EQ(first.out, version);
    EXPECT_EQ(first.err, "");
    // The fingerprint flag keeps its precedence.
    EXPECT_EQ(run({"--version", "--host-fingerprint"}).out, std::string(kHostFingerprint) + "\n");
}

// Near misses and other arguments (a launcher's file or URL) are ignored with
// one line, and the application starts, which without a display it cannot.
TEST_F(MainTest, OtherArgumentsAreIgnoredWithOneLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--autostart", "--host-fingerprint=1"}, "an unknown argument: \"--host-fingerprint=1\""},
        {{"--HOST-FINGERPRINT"}, "an unknown argument: \"--HOST-FINGERPRINT\""},
        {{" --host-fingerprint", "--autostart"}, "an unknown argument: \" --host-fingerprint\""},
        {{"-H"}, "an unknown argument: \"-H\""},
        {{""}, "an unknown argument: \"\""},
        {{"--bogus", "--autostart", "file:///tmp/x.kml", "-version"},
         "unknown arguments: \"--bogus\" \"file:///tmp/x.kml\" \"-version\""},
    };
    for (const auto& [args, line] : cases) {
        auto o = run(args);
        // The run fails for lack of a display, but with a code other than 2.
        EXPECT_NE(o.code, 0) << line;
        EXPECT_NE(o.code, 2) << line;
        EXPECT_EQ(o.out, "") << line;
        // stderr must start with the single ignoring line, which quotes each unknown argument in
        // order and leaves out the known --autostart.
        EXPECT_EQ(o.err.rfind("corvane: ignoring " + line + "\n", 0), 0u) << o.err;
        EXPECT_EQ(o.err.find("Usage"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("display"), std::string::npos) << o.err;
    }
}

// "--autostart" alone is no unknown argument: it goes on to start the
// application, which without a display cannot open one.
TEST_F(MainTest, TheAutostartFlagStartsTheApplication) {
    auto o = run({"--autostart"});
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.code, 2);
    EXPECT_EQ(o.err.find("ignoring"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("display"), std::string::npos) << o.err;
}

TEST_F(MainTest, AClosedStandardOutputEndsWith101) {
    auto o = run({"--host-fingerprint"}, true);
    EXPECT_EQ(o.code, 101);
    // With stdout closed, printing the fingerprint fails, and the program exits with 101 after
    // naming the OS error.
    EXPECT_EQ(o.err, "failed printing to stdout: Bad file descriptor (os error 9)\n");
}

}  // namespace
}  // namespace corvane

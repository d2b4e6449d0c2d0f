// Downloaded bundles in a real WebKitGTK window (under Xvfb): the built-in
// page downloads a signed bundle from a local HTTPS feed and switches to it;
// the bundle confirms itself and is served again after a restart. A bundle
// that never confirms is rolled back and the built-in page shows again.
// Each run of the application is a child process of this program
// ("--phase"), so that every run starts like the real program does.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "build_info.hpp"
#include "minisign_signer.hpp"
#include "page_harness.hpp"
#include "run_tests.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "update/bundle_manager.hpp"
#include "update/bundle_state.hpp"
#include "update/install.hpp"
#include "zip_maker.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Declares the "report" argument once, so registration and reading use the same key.
constexpr auto report_arg = arg::any_json<"report">;
using json = nlohmann::json;
using testing::MinisignSigner;
using testing::TestServer;

// The child's data sits under this id, below XDG_DATA_HOME.
constexpr char kAppId[] = "com.halvorn.corvane.bundle-e2e";
// Set in main; children exec this path, and it is also the argv given to each run.
std::string g_self;

// Every page reports what it is and what it was told to do next.
std::string page(const std::string& name) {
    // Every page but "silent" confirms itself first, then reports; an answer of "download <base>"
    // (9 characters before the base) makes it check, download and apply the offered bundle.
    return R"(<!doctype html><html><head><title>)" + name +
           R"(</title></head><body><script>
const PAGE = ')" +
           name + R"(';
const invoke = (c, a) => window.__corvaneInvoke(c, a || {});
(async () => {
  try {
    if (PAGE !== 'silent') await invoke('bundle_confirm');
    const next = await invoke('report', { report: { page: PAGE, bundle: window.__CORVANE_DESKTOP__.bundle } });
    if (next.startsWith('download ')) {
      const st = await invoke('bundle_check', { baseUrl: next.slice(9) });
      if (!st.download) throw new Error('nothing to download: ' + JSON.stringify(st));
      await invoke('bundle_download');
      await invoke('bundle_apply', { by: 'operator' });
    }
  } catch (e) {
    await invoke('report', { report: { page: 'error', error: String(e) } });
  }
})();
</script></body></html>)";
}

// ---- one run of the application (the child process) ----

// argv: --phase <script: page=answer,...> <feed base> <CA file> <public key>
int run_phase(char** argv) {
    // Maps "page#n" to an answer; for example, "builtin#1=download,bundle#1=quit" gives two
    // entries.
    std::map<std::string, std::string> script;
    std::string plan = argv[2];
    for (size_t at = 0; at < plan.size();) {
        size_t comma = plan.find(',', at);
        auto item = plan.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        script[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
        at = comma == std::string::npos ? plan.size() : comma + 1;
    }
    const std::string base = argv[3], ca = argv[4], key = argv[5];
    // The built-in page's manifest is older (built 100) than either offered bundle (200 and 300).
    json builtin_manifest = {
        {"id", std::string(64, '0')}, {"fingerprint", kHostFingerprint}, {"built", 100}};
    PageHarness harness(
        kAppId, {{"/index.html", page("builtin")}, {"/bundle.json", builtin_manifest.dump()}});
    install_update_area(harness.host());
    harness.host().register_commands(harness.router());
    // The two-second silence lets a bundle that never confirms give way within a single run of the
    // rollback test.
    harness.state().manage(
        std::make_shared<BundleManagerSetup>(BundleManagerSetup{[&](BundleManager& m) {
            m.public_key = key;
            m.http.ca_file = ca;
            m.times.silence = std::chrono::seconds(2);
        }}));
    json reports = json::array();
    std::map<std::string, int> seen;
    harness.router().add(
        main_thread_command("report", with(report_arg), [&](auto& inv) -> Result<json> {
            const auto& r = inv.args[report_arg];
            reports.push_back(r);
            std::string name = r.value("page", "");
            // Reports are counted per page, so the built-in page's second report looks up
            // "builtin#2"; an unscripted report gets "quit".
            std::string key_name = name + "#" + std::to_string(++seen[name]);
            std::string next = script.count(key_name) ? script[key_name] : "quit";
            if (next == "download") next = "download " + base;
            // Quitting is queued on the main loop, so this command still answers the page first.
            if (next == "quit")
                g_idle_add(
                    [](gpointer s) {
                        static_cast<Shell*>(s)->quit();
                        return G_SOURCE_REMOVE;
                    },
                    &harness.shell());
            return json(next);
        }));
    // Guard: a run that stalls ends after 60 seconds instead of hanging the test.
    g_timeout_add_seconds(
        60,
        [](gpointer s) {
            static_cast<Shell*>(s)->quit();
            return G_SOURCE_REMOVE;
        },
        &harness.shell());
    int code = harness.run({g_self});
    // The reports array is the last line of stdout, which is where the parent reads it.
    std::printf("%s\n", reports.dump().c_str());
    std::fflush(stdout);
    return code;
}

// ---- the tests (the parent) ----

struct PhaseResult {
    int code = -1;
    json reports;
};

// Forks and re-executes this program with stdout on a pipe and XDG_DATA_HOME set to data. Each run
// starts fresh, and state persists only on disk; 127 means the exec failed.
PhaseResult phase(const fs::path& data, const std::string& script, const std::string& base,
                  const std::string& ca, const std::string& key) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        execl(g_self.c_str(), g_self.c_str(), "--phase", script.c_str(), base.c_str(), ca.c_str(),
              key.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    // Reads until EOF, which comes when the child exits and its end of the pipe closes.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    PhaseResult r;
    // -1 stands for a child that did not exit normally.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Takes the last line that starts with '[', so earlier output is skipped; the parse does not
    // throw, and a bad line leaves a discarded value.
    auto line = text.substr(text.rfind('[') == std::string::npos ? 0 : text.rfind("\n[") + 1);
    r.reports = json::parse(line, nullptr, false);
    return r;
}

class BundleWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }

    // The feed offers a bundle whose page is `name`.
    void offer(char c, uint64_t built, const std::string& name) {
        // Builds a zip with a manifest and a deflated page; the character c fills the 64-character
        // id, so each test's bundle id can be recognised.
        auto bytes = testing::make_zip(
            {{{"name", "bundle.json"},
              {"data",
               json{{"id", std::string(64, c)}, {"fingerprint", kHostFingerprint}, {"built", built}}
                   .dump()}},
             {{"name", "index.html"}, {"data", page(name)}, {"method", "deflated"}}});
        server.route("/b.zip", {{"body_b64", encode_base64(bytes)}});
        // The feed entry gives the zip's URL, size and a signature over its exact bytes, checked
        // against the key passed to the child.
        server.route(std::string("/api/desktop/bundle/linux/") + kHostFingerprint,
                     {{"body", json{{"id", std::string(64, c)},
                                    {"fingerprint", kHostFingerprint},
                                    {"built", built},
                                    {"url", server.https("/b.zip")},
                                    {"size", bytes.size()},
                                    {"signature", signer.sign(std::span<const uint8_t>(bytes))}}
                                   .dump()}});
    }
    PhaseResult run(const std::string& script) {
        return phase(data, script, server.https(""), server.ca_file(), signer.public_key_text());
    }
    // Reads the state the child left on disk, below the app id's update area.
    BundleState state() { return read_bundle_state(data / kAppId / "update" / "bundles").value(); }

    TestServer server;
    MinisignSigner signer;
    test::TempDir tmp;
    fs::path data = tmp / "data";  // the program makes it
};

std::vector<std::string> pages(const json& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports)
        out.push_back(r.value("page", "?") + (r.contains("error") ? ": " + r["error"].dump() : ""));
    return out;
}

TEST_F(BundleWindowTest, ADownloadedBundleConfirmsItselfAndSurvivesARestart) {
    offer('a', 200, "bundle");
    // The built-in page downloads and applies the bundle, and the bundle's page then reports and
    // quits.
    auto first = run("builtin#1=download,bundle#1=quit");
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(pages(first.reports), (std::vector<std::string>{"builtin", "bundle"}));
    ASSERT_EQ(first.reports.size(), 2u);
    EXPECT_EQ(first.reports[1]["bundle"]["id"], std::string(64, 'a'));
    EXPECT_EQ(first.reports[1]["bundle"]["builtIn"], false);
    ASSERT_TRUE(state().current);
    EXPECT_TRUE(state().current->confirmed);

    // After the restart the confirmed bundle is served straight away, with no built-in page first.
    auto second = run("bundle#1=quit");
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(pages(second.reports), (std::vector<std::string>{"bundle"}));
}

TEST_F(BundleWindowTest, ABundleThatNeverConfirmsIsRolledBack) {
    offer('b', 300, "silent");
    // "wait" leaves the silent page idle, so after the silence the built-in page returns and
    // reports a second time.
    auto r = run("builtin#1=download,silent#1=wait,builtin#2=quit");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(pages(r.reports), (std::vector<std::string>{"builtin", "silent", "builtin"}));
    auto s = state();
    EXPECT_FALSE(s.current);
    // The rolled-back bundle's id is recorded as failed.
    EXPECT_EQ(s.failed, std::vector<std::string>{std::string(64, 'b')});
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    corvane::g_self = std::filesystem::canonical("/proc/self/exe").string();
    // Exactly six arguments with "--phase" mark a child run; anything else runs the tests.
    if (argc == 6 && std::string(argv[1]) == "--phase") return corvane::run_phase(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return corvane::test::run_tests();
}

/*
 * Tests the installer update flow against one HTTPS TestServer. update_check asks the feed and
 * keeps the offer in UpdateManager. update_download fetches the installer, checks its signature in
 * a sealed InstallerFile and keeps it as held-setup.exe beside held.json. update_install and
 * install_kept_at_quit hand it to the platform's start, replace and restart hooks, and
 * install_held_at_start and decide_held_at_start decide what happens at the next start. platform()
 * swaps start and restart for recorders so nothing runs, while real_platform lets a shell-script
 * installer run and write its arguments to ran.txt.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include "area.hpp"
#include "core/recording_event_sink.hpp"
#include "core/restart.hpp"
#include "eventually.hpp"
#include "minisign_signer.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "update/held_installer.hpp"
#include "update/install.hpp"
#include "update/journal.hpp"
#include "update/update_commands.hpp"
#include "update/updater_key.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::MinisignSigner;
using testing::TestServer;
using ojson = nlohmann::ordered_json;

// The feed route's path ends in the running version; the check requests it with the platform kind
// added as ?bundle=deb, as the first test's log shows.
constexpr char kRunning[] = "1.16.1";
constexpr char kFeedPath[] = "/api/desktop/update/linux/x86_64/1.16.1";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the whole file with pread at offset 0, so the descriptor's own offset neither matters nor
// moves.
Bytes contents(const InstallerFile& file) {
    Bytes out(file.size());
    EXPECT_EQ(::pread(file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// Creates, fills and seals a memory file, so that replace and start_installer receive an already
// sealed file.
std::unique_ptr<InstallerFile> sealed_file(const Bytes& bytes) {
    auto file = InstallerFile::create();
    EXPECT_TRUE(file) << file.error();
    EXPECT_TRUE((*file)->append(bytes));
    EXPECT_TRUE((*file)->seal());
    return std::move(file).value();
}

// take_journal empties the journal, so each call returns only the notes written since the previous
// one.
std::string journal_text(const fs::path& folder) {
    std::string all;
    for (const auto& e : take_journal(folder))
        all += e.text + "\n";
    return all;
}

// A shell script installer that writes its arguments to `record`.
std::string script_installer(const fs::path& record) {
    // The script writes to a .tmp file and renames it, so the record appears only when complete;
    // the polls for its existence rely on that.
    return "#!/bin/sh\necho \"$@\" > " + record.string() + ".tmp && mv " + record.string() +
           ".tmp " + record.string() + "\n";
}

class InstallerUpdateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->clear();
    }

    // settings supplies the signer's public key in passive mode. start records the bytes and
    // arguments and returns start_result. restart counts its calls and returns "restarted", which
    // update_install then reports as its error. The 2 s start_feed_timeout bounds how long
    // install_held_at_start waits for the feed.
    InstallerPlatform platform() {
        InstallerPlatform p;
        p.http = {"CorvaneDesktop/test", server_->ca_file()};
        p.running_version = kRunning;
        p.kind = "deb";
        p.start_feed_timeout = 2;
        p.settings = [key = signer.public_key_text()]() -> Result<UpdaterSettings> {
            return UpdaterSettings{key, InstallMode::Passive};
        };
        p.start = [this](const InstallerFile& file, const std::vector<std::string>& args) {
            started.push_back({contents(file), args});
            return start_result;
        };
        p.restart = [this] {
            ++restarts;
            return std::string("restarted");
        };
        return p;
    }

    // A trailing comment line holding the version gives each version's installer distinct bytes.
    Bytes installer_bytes(const std::string& version) {
        auto text = script_installer(record) + "# " + version + "\n";
        return Bytes(text.begin(), text.end());
    }
    // The signature's trusted text names the version, and a download refuses a signature that
    // names another.
    std::string sign(const Bytes& bytes, const std::string& version) {
        return signer.sign(bytes, "timestamp:1\tfile:setup\tversion:" + version);
    }
    // Offers `version` at the feed, its installer (signed for `signed_as`) at /dl/{version}.
    std::string offer(const std::string& version, json extra = json::object(),
                      std::string signed_as = "") {
        // With signed_as set, the signature names that version instead of the offered one.
        auto bytes = installer_bytes(version);
        auto sig = sign(bytes, signed_as.empty() ? version : signed_as);
        json answer = {
            {"version", version}, {"url", server_->https("/dl/" + version)}, {"signature", sig}};
        // Extra keys join the feed answer; a "dl" key also adjusts the download route, such as
        // adding a delay or a stall.
        answer.update(extra);
        server_->route(kFeedPath, {{"body", answer.dump()}});
        json dl = {{"body_b64", encode_base64(bytes)}};
        if (extra.contains("dl")) dl.update(extra["dl"]);
        server_->route("/dl/" + version, dl);
        return sig;
    }
    // Counts the requests logged since the last clear.
    size_t requests() { return server_->log().size(); }

    static inline TestServer* server_ = nullptr;
    MinisignSigner signer;
    test::TempDir tmp;
    // folder is the update folder under test; record is the file the script installer writes.
    fs::path dir = tmp.path(), folder = dir / "update", record = dir / "ran.txt";
    std::vector<std::pair<Bytes, std::vector<std::string>>> started;
    // What the recording start returns; a test sets it to a failure.
    Result<void> start_result = ok();
    int restarts = 0;
};

// A check with a bad URL, then a check, a download and a kept copy. A fresh manager then picks the
// copy up, installs it, survives a failed start and finally drops it when the feed moves on.
TEST_F(InstallerUpdateTest, CheckDownloadKeepAndPickUpAfterARestart) {
    UpdateManager m(folder, platform());
    // A base URL with a query is refused before any request is sent.
    auto query = update_check(m, server_->https("/?x=1"));
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error(), "update feed base URL must not carry a query or fragment: " +
                                 server_->https("/?x=1"));
    EXPECT_EQ(requests(), 0u);

    offer("1.17.0", {{"notes", "new"}, {"pub_date", "2026-12-01T00:00:00Z"}});
    // Spaces around the URL are trimmed. pub_date comes back as date, alongside the running
    // version and held false.
    auto info = update_check(m, " " + server_->https("/") + " ");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(
        info->dump(),
        R"({"version":"1.17.0","notes":"new","date":"2026-12-01T00:00:00Z","currentVersion":"1.16.1","held":false})");
    auto log = server_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], std::string(kFeedPath) + "?bundle=deb");

    RecordingEventSink events;
    auto got = update_download(m, events);
    ASSERT_TRUE(got.ok()) << got.error();
    const auto size = installer_bytes("1.17.0").size();
    auto progress = events.named("update-progress");
    ASSERT_FALSE(progress.empty());
    // The last progress event reports the full size as both received and total.
    EXPECT_EQ(progress.back().text, fmt::format(R"({{"received":{},"total":{}}})", size, size));
    {
        auto b = installer_bytes("1.17.0");
        EXPECT_EQ(slurp(folder / "held-setup.exe"), std::string(b.begin(), b.end()));
    }
    auto held = read_held_manifest(folder);
    ASSERT_TRUE(held.ok() && *held);
    EXPECT_EQ((*held)->feed, server_->https("/"));  // trimmed, as the check was given
    EXPECT_FALSE((*held)->handed_over);
    EXPECT_NE(journal_text(folder).find("1.17.0 downloaded and verified (" + std::to_string(size) +
                                        " bytes), and kept on disk"),
              std::string::npos);
    EXPECT_EQ(update_held(m)["held"], true);
    const auto before = requests();
    ASSERT_TRUE(update_download(m, events).ok());  // already kept: nothing asked
    EXPECT_EQ(requests(), before);

    // A new run finds it on disk and takes it while the feed still offers it.
    UpdateManager again(folder, platform());
    info = update_check(again, server_->https(""));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["held"], true);
    EXPECT_NE(journal_text(folder).find("1.17.0 was downloaded before this start and is still "
                                        "what the feed offers: picked up from disk"),
              std::string::npos);
    // A second check does not read the disk again.
    fs::rename(folder / "held-setup.exe", folder / "away");
    info = update_check(again, server_->https(""));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)["held"], true);
    // Put back for the install, which reads the copy from disk.
    fs::rename(folder / "away", folder / "held-setup.exe");

    // Restart in About: handed over, started with the passive words, then the restart.
    auto install = update_install(again);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), "restarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
    EXPECT_EQ(started[0].first, installer_bytes("1.17.0"));
    auto handed = read_held_manifest(folder);
    ASSERT_TRUE(handed.ok() && *handed && (*handed)->handed_over);
    EXPECT_EQ((*handed)->handed_over->by, HandOverBy::Restart);

    // A failed start clears the hand-over again.
    start_result = fail("no exec");
    install = update_install(again);
    ASSERT_FALSE(install.ok());
    // The error wraps the start's own text together with the version.
    EXPECT_EQ(install.error(), "failed to install update 1.17.0: no exec");
    EXPECT_FALSE((*read_held_manifest(folder))->handed_over);

    // Tray Quit with a failing start gives the text; the app still quits.
    EXPECT_EQ(install_kept_at_quit(again), "failed to install update 1.17.0: no exec");

    // The feed moves on: the held copy goes.
    offer("1.18.0");
    info = update_check(again, server_->https(""));
    ASSERT_TRUE(info.ok());
    // date is null because this offer has no pub_date.
    EXPECT_EQ((*info)["held"], false);
    EXPECT_EQ((*info)["date"], nullptr);
    // The held record is gone, and update_held reports null.
    EXPECT_FALSE(fs::exists(folder / "held.json"));
    EXPECT_NE(
        journal_text(folder).find("dropped the held update 1.17.0: the feed now offers 1.18.0"),
        std::string::npos);
    EXPECT_EQ(update_held(again), nullptr);
}

// Each case downloads 1.17.0 with a manager destroyed at the end of its block, then drains the
// journal and damages one thing. A new manager's check must then delete both held files and note
// why.
TEST_F(InstallerUpdateTest, HeldCopiesThatNoLongerHoldAreDropped) {
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string note;
    };
    const auto size = installer_bytes("1.17.0").size();
    const Case cases[] = {
        {"no longer offered",
         [] {
             server_->route(kFeedPath, {{"status", 204}});
         },
         "dropped the held update 1.17.0: the feed no longer offers it"},
        {"size differs",
         [&] {
             // Raising the recorded size by one makes it disagree with the file; the note gives
             // the file's size first, then the recorded one.
             auto m = **read_held_manifest(folder);
             m.size += 1;
             ASSERT_TRUE(write_held_manifest(folder, m).ok());
         },
         fmt::format("dropped the held update 1.17.0: the installer is {} bytes, not the {} that "
                     "were downloaded",
                     size, size + 1)},
        {"broken record", [&] { std::ofstream(folder / "held.json") << "{\"version\":"; },
         "dropped the held update of unknown version: its record could not be read ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        offer("1.17.0");
        {
            UpdateManager m(folder, platform());
            ASSERT_TRUE(update_check(m, server_->https("")).ok());
            RecordingEventSink events;
            ASSERT_TRUE(update_download(m, events).ok());
        }
        take_journal(folder);
        c.damage();
        UpdateManager m(folder, platform());
        auto info = update_check(m, server_->https(""));
        ASSERT_TRUE(info.ok()) << info.error();
        // The check may find nothing or an offer, but either way nothing is held.
        EXPECT_TRUE(info->is_null() || (*info)["held"] == false);
        EXPECT_FALSE(fs::exists(folder / "held.json"));
        EXPECT_FALSE(fs::exists(folder / "held-setup.exe"));
        EXPECT_NE(journal_text(folder).find(c.note), std::string::npos);
    }
}

TEST_F(InstallerUpdateTest, DownloadsAreBoundToTheOfferAndToOneAtATime) {
    // An older installer signed for its own version, offered as the new one.
    offer("1.17.0", json::object(), "1.16.0");
    UpdateManager m(folder, platform());
    ASSERT_TRUE(update_check(m, server_->https("")).ok());
    RecordingEventSink events;
    auto got = update_download(m, events);
    ASSERT_FALSE(got.ok());
    // The download compares the version in the signature's text with the offer's and refuses the
    // mismatch, keeping nothing.
    EXPECT_EQ(got.error(),
              "update 1.17.0 download failed: the signature is for version 1.16.0, not 1.17.0");
    EXPECT_FALSE(fs::exists(folder / "held.json"));

    // A slow download: a second one is refused, and a check that finds
    // nothing meanwhile makes the first one give up without keeping anything.
    offer("1.17.0", {{"dl", {{"delay", 2}}}});
    ASSERT_TRUE(update_check(m, server_->https("")).ok());
    auto first = std::async(std::launch::async, [&] { return update_download(m, events); });
    // Waits until the manager's downloading flag is set, read under its lock, so the second call
    // surely overlaps the first.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(m.lock);
        return m.downloading;
    }));
    // The second call fails at once while the first still holds the flag.
    auto second = update_download(m, events);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "an update download is already running");
    // The feed now answers 204, so the check finds nothing and the running download gives up.
    server_->route(kFeedPath, {{"status", 204}});
    auto none = update_check(m, server_->https(""));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());
    // first.get waits for the abandoned download, which must keep no files.
    auto result = first.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "update 1.17.0 is no longer offered: a check during the download found nothing "
              "newer");
    EXPECT_FALSE(fs::exists(folder / "held.json"));
    EXPECT_FALSE(fs::exists(folder / "held-setup.exe"));
    // The flag is cleared once the download has failed.
    EXPECT_FALSE(m.downloading);
}

TEST_F(InstallerUpdateTest, OnlyANewerVersionIsOffered) {
    struct Case {
        std::string version;
        bool offered;
    };
    // Not offered are older versions, an equal one, a pre-release of the running 1.16.1 and a
    // "v"-prefixed older one. Offered are a pre-release of the next patch and anything higher.
    const Case cases[] = {
        {"1.16.0", false},  {"0.99.9", false},       {"1.16.1", false}, {"1.16.1-rc.1", false},
        {"v1.15.0", false}, {"1.16.2-beta.1", true}, {"1.17.0", true},  {"2.0.0", true},
    };
    // Each case builds a new manager, so no earlier check's offer carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Clearing the log makes requests() count this case's calls alone.
        server_->clear();
        offer(c.version);
        UpdateManager m(folder, platform());
        auto info = update_check(m, server_->https(""));
        ASSERT_TRUE(info.ok()) << info.error();
        if (c.offered) {
            EXPECT_EQ((*info)["version"], c.version);
            continue;
        }
        EXPECT_TRUE(info->is_null()) << info->dump();
        RecordingEventSink events;
        // Without an offer from the last check, the download is refused with this text.
        EXPECT_EQ(update_download(m, events).error(),
                  "no update to download: the last update_check found none, or none has run");
        EXPECT_EQ(requests(), 1u);  // the check alone: no installer was fetched
    }
}

TEST_F(InstallerUpdateTest, ABuildWithoutAKeyRefusesBeforeAnyRequest) {
    auto p = platform();
    // Settings parsed from an empty key fail, and the check reports kNoUpdaterKey.
    p.settings = [] { return parse_updater_settings("", "passive"); };
    UpdateManager m(folder, std::move(p));
    offer("1.17.0");
    auto check = update_check(m, server_->https(""));
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error(), kNoUpdaterKey);
    {
        // As if a check had found it: the download still asks nothing.
        std::lock_guard lock(m.lock);
        m.last_check = UpdateRecord{"1.17.0",       kRunning, std::nullopt,
                                    json::object(), "sig",    server_->https("/dl/1.17.0")};
    }
    RecordingEventSink events;
    auto download = update_download(m, events);
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error(), kNoUpdaterKey);
    // Neither call reached the server, and the downloading flag is not left set.
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(m.downloading);
}

// Both would otherwise wait out their 900 s time-outs on a server that stalls.
TEST_F(InstallerUpdateTest, QuitEndsARunningCheckOrDownloadAtOnce) {
    // The update area is installed on a Host and the manager is put in ManagedState, so shut_down
    // can reach its running requests.
    Host host;
    install_update_area(host);
    auto p = platform();
    // Both time-outs are 900 s, far longer than the 60 s waited below, so only the stop can end
    // the requests in time.
    p.check_timeout = 900;
    ASSERT_EQ(p.download_timeout, 900);
    auto m = std::make_shared<UpdateManager>(folder, std::move(p));
    ManagedState state;
    state.manage(m);
    auto asked = [&](const std::string& path) {
        return test::eventually([&] {
            for (const auto& r : server_->log())
                if (r["path"].get<std::string>().starts_with(path)) return true;
            return false;
        });
    };
    // The download route stalls partway through, so the download stays open.
    offer("1.17.0", {{"dl", {{"stall_after", 10}}}});
    ASSERT_TRUE(update_check(*m, server_->https("")).ok());
    RecordingEventSink events;
    auto download = std::async(std::launch::async, [&] { return update_download(*m, events); });
    EXPECT_TRUE(asked("/dl/1.17.0"));
    // A check that starts meanwhile and stalls too.
    server_->clear();
    server_->route(kFeedPath, {{"body", json{{"version", "1.17.0"}}.dump()}, {"stall_after", 1}});
    auto check =
        std::async(std::launch::async, [&] { return update_check(*m, server_->https("")); });
    // Both requests must reach the server before the shutdown, so the stop meets them mid-request.
    EXPECT_TRUE(asked(kFeedPath));

    host.shut_down(state);  // what the tray's Quit and SIGTERM come to
    ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Each call reports the stop in its own wording.
    EXPECT_EQ(download.get().error(), "update 1.17.0 download failed: the request was stopped");
    EXPECT_EQ(check.get().error(),
              "update check against " + server_->https("") + " failed: the request was stopped");
    EXPECT_FALSE(fs::exists(folder / "held.json"));
}

// The download goes into a private memory file, never into the host's own
// memory, and is sealed before its check. Once the copy on disk is written,
// the memory file goes; a run reads that copy back into a sealed file and
// checks it again: what runs is what was checked.
TEST_F(InstallerUpdateTest, TheInstallerRunsFromASealedFileThatWasChecked) {
    auto p = platform();
    int seals = 0;
    bool write_refused = false;
    // The start hook reads the file's seals and tries a write, which must fail on a sealed file.
    p.start = [&](const InstallerFile& file, const std::vector<std::string>& args) {
        seals = ::fcntl(file.fd(), F_GET_SEALS);
        write_refused = ::pwrite(file.fd(), "x", 1, 0) == -1;
        started.push_back({contents(file), args});
        return ok();
    };
    UpdateManager m(folder, p);
    offer("1.17.0");
    ASSERT_TRUE(update_check(m, server_->https("")).ok());
    RecordingEventSink events;
    ASSERT_TRUE(update_download(m, events).ok());
    // Reads the kept memory file under the manager's lock; it is null once the disk copy exists.
    auto memory_file = [&] {
        std::lock_guard lock(m.lock);
        return m.kept ? m.kept->file : nullptr;
    };
    EXPECT_FALSE(memory_file()) << "the memory file stays beside the copy on disk";
    ASSERT_EQ(update_install(m).error(), "restarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, installer_bytes("1.17.0"));
    // All four seals must be set: no write, no growing, no shrinking and no further change to the
    // seals.
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_TRUE(write_refused);

    // A byte changed on disk after the download: the run refuses it, and
    // nothing is held any more.
    auto bytes = slurp(folder / "held-setup.exe");
    // Flipping the low bit of the last byte breaks the signature.
    bytes.back() ^= 1;
    std::ofstream(folder / "held-setup.exe", std::ios::binary | std::ios::trunc) << bytes;
    auto refused = update_install(m);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error().rfind("failed to install update 1.17.0: the signature does not match", 0),
        0u)
        << refused.error();
    // The start hook was not called again, and the held copy is deleted.
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(update_held(m), nullptr);
    EXPECT_FALSE(fs::exists(folder / "held-setup.exe"));

    // Where the disk copy cannot be written, the memory file is what is kept.
    std::ofstream(dir / "file") << "x";
    UpdateManager memory_only(dir / "file" / "update", p);
    ASSERT_TRUE(update_check(memory_only, server_->https("")).ok());
    ASSERT_TRUE(update_download(memory_only, events).ok());
    {
        std::lock_guard lock(memory_only.lock);
        ASSERT_TRUE(memory_only.kept && memory_only.kept->file);
        EXPECT_EQ(contents(*memory_only.kept->file), installer_bytes("1.17.0"));
    }
}

// Same setup as the end of the previous test: the install must still start the installer from
// memory.
TEST_F(InstallerUpdateTest, AnUnwritableFolderKeepsTheInstallerInMemory) {
    std::ofstream(dir / "file") << "x";
    UpdateManager m(dir / "file" / "update", platform());
    offer("1.17.0");
    ASSERT_TRUE(update_check(m, server_->https("")).ok());
    RecordingEventSink events;
    ASSERT_TRUE(update_download(m, events).ok());
    // held is true although nothing could be written to disk.
    EXPECT_EQ(update_held(m)["held"], true);
    ASSERT_TRUE(update_install(m).error() == "restarted");
    ASSERT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

class HeldAtStartTest : public InstallerUpdateTest {
  protected:
    // Keeps an installer on disk as a finished download would.
    void hold(const std::string& version, const Bytes& bytes, std::optional<std::string> feed,
              std::optional<HandOver> handed = std::nullopt) {
        fs::create_directories(folder);
        std::ofstream(folder / "held-setup.exe", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // The signature is made over these bytes for the stated version, with heldAt 1 and the
        // given feed and hand-over.
        ASSERT_TRUE(write_held_manifest(folder, {version, sign(bytes, version), bytes.size(), 1,
                                                 std::move(feed), handed})
                        .ok());
    }
    // The real start: the verified bytes run from memory in a new session.
    InstallerPlatform real_platform() {
        // The recording settings and restart stay as they are; only start is real.
        auto p = platform();
        // start_installer with kind deb and no path runs the verified script, which writes
        // ran.txt.
        p.start = [](const InstallerFile& file, const std::vector<std::string>& args) {
            return start_installer(file, args, "deb", {});
        };
        return p;
    }
};

TEST_F(HeldAtStartTest, DecidesFromTheRecordAndTheFeed) {
    const uint64_t now = now_millis();
    const auto newer = installer_bytes("1.17.0");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool installs;
        std::string note;  // "" : no note at all
        bool files_stay;
    };
    const std::string feed = server_->https("");
    // A stray installer with no record is left alone and noted nowhere. An http feed case needs no
    // feed answer. The same-offer case repeats the held signature, so it installs.
    const Case cases[] = {
        {"nothing held",
         [&] {
             fs::create_directories(folder);
             std::ofstream(folder / "held-setup.exe") << "stray";
         },
         false, "", true},
        {"equal after a hand-over",
         [&] {
             hold("1.16.1", newer, feed, HandOver{now, HandOverBy::Restart});
         },
         false,
         "1.16.1 is running: its installer was run by Restart in About; removed the held copy",
         false},
        {"older", [&] { hold("1.16.0", newer, feed); }, false,
         "1.16.1 is running; removed the held copy of 1.16.0", false},
        {"newer, handed over by quit",
         [&] {
             // The hand-over is 119 000 ms before now, which the note gives as 119 s.
             hold("1.17.0", newer, feed, HandOver{now - 119'000, HandOverBy::Quit});
         },
         false,
         "not installing 1.17.0 at start: its installer was already run by tray Quit, 119 s ago, "
         "and this is still 1.16.1. Restart in About or tray Quit can still install it",
         true},
        {"feed answers 204",
         [&] {
             hold("1.17.0", newer, feed);
             server_->route(kFeedPath, {{"status", 204}});
         },
         false,
         "not installing 1.17.0 at start, and removed the held copy: the feed no longer "
         "offers it",
         false},
        {"feed offers an older one",
         [&] {
             hold("1.17.0", newer, feed);
             server_->route(kFeedPath, {{"body", R"({"version":"1.16.5","signature":"x"})"}});
         },
         false, "the feed now offers 1.16.5, which is older: 1.17.0 was withdrawn", false},
        {"not a program",
         [&] {
             auto exe = MinisignSigner::bytes_of("MZ not for this system");
             // The held bytes are text, not a program, and the feed is http, so the feed is not
             // asked.
             hold("1.17.0", Bytes(exe.begin(), exe.end()), server_->http(""));
         },
         false, "not installing 1.17.0 at start: the download is not an installer program", true},
        {"feed slower than the deadline",
         [&] {
             hold("1.17.0", newer, feed);
             // The 5 s delay exceeds the platform's 2 s start_feed_timeout, so the last check
             // decides.
             server_->route(kFeedPath, {{"delay", 5}, {"status", 204}});
         },
         true,
         "the feed could not be asked whether it still offers 1.17.0 (no answer in 2 s); "
         "going by the last check",
         true},
        {"http feed, not asked", [&] { hold("1.17.0", newer, server_->http("")); }, true,
         "the feed could not be asked whether it still offers 1.17.0 (the feed " +
             server_->http("") + " is not https)",
         true},
        {"same offer",
         [&] {
             hold("1.17.0", newer, feed);
             server_->route(
                 kFeedPath,
                 {{"body",
                   json{{"version", "1.17.0"}, {"signature", sign(newer, "1.17.0")}}.dump()}});
         },
         true,
         "installing 1.17.0 at start: this was 1.16.1, and the installer starts the app again",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no update folder, no record and no routes.
        fs::remove_all(folder);
        fs::remove(record);
        server_->clear();
        c.arrange();
        const auto before = requests();
        auto p = real_platform();
        // install_held_at_start returns whether it started the installer, and writes its notes to
        // the journal in the same folder.
        EXPECT_EQ(install_held_at_start(folder, p), c.installs);
        auto journal = journal_text(folder);
        if (c.note.empty()) {
            EXPECT_EQ(journal, "");
        } else {
            EXPECT_NE(journal.find(c.note), std::string::npos) << journal;
        }
        EXPECT_EQ(fs::exists(folder / "held-setup.exe"), c.files_stay);
        // An http feed is never asked at start.
        if (c.name == "http feed, not asked") {
            EXPECT_EQ(requests(), before);
        }
        // An install runs the real script, which records the passive arguments, and the record
        // marks the hand-over as by Start.
        if (c.installs) {
            ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
            EXPECT_EQ(slurp(record), "/P /UPDATE /R /ARGS\n");
            auto m = read_held_manifest(folder);
            ASSERT_TRUE(m.ok() && *m && (*m)->handed_over);
            EXPECT_EQ((*m)->handed_over->by, HandOverBy::Start);
        } else if (c.files_stay && c.name != "nothing held") {
            EXPECT_EQ((*read_held_manifest(folder))->handed_over.has_value(),
                      c.name.starts_with("newer"));
        }
    }
}

TEST_F(HeldAtStartTest, AFailedStartIsNotRetriedAndLoginLaunchesPassItOn) {
    hold("1.17.0", installer_bytes("1.17.0"), server_->http(""));
    auto p = real_platform();
    // A start that fails still leaves a hand-over by Start, so the next start skips it with "0 s
    // ago".
    p.start = [](const InstallerFile&, const std::vector<std::string>&) -> Result<void> {
        return fail("Exec format error");
    };
    EXPECT_FALSE(install_held_at_start(folder, p));
    EXPECT_NE(journal_text(folder).find("its installer could not be started (Exec format error); "
                                        "it is not tried again at start"),
              std::string::npos);
    EXPECT_EQ((*read_held_manifest(folder))->handed_over->by, HandOverBy::Start);
    EXPECT_FALSE(install_held_at_start(folder, p));
    EXPECT_NE(journal_text(folder).find("its installer was already run at start, 0 s ago"),
              std::string::npos);

    fs::remove_all(folder);
    hold("1.17.0", installer_bytes("1.17.0"), server_->http(""));
    p = real_platform();
    // autostart appends --autostart to the installer's arguments.
    p.autostart = true;
    // The record is fresh, with no hand-over, so this run installs.
    EXPECT_TRUE(install_held_at_start(folder, p));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(slurp(record), "/P /UPDATE /R /ARGS --autostart\n");

    // hand_over_age takes now first and the hand-over time second. A time after now shows as 0 s,
    // and 90 minutes stays in minutes rather than becoming hours.
    const uint64_t t = 1'000'000'000;
    EXPECT_EQ(hand_over_age(t, t + 5), "0 s");
    EXPECT_EQ(hand_over_age(t + 90 * 60'000, t), "90 min");
    EXPECT_EQ(hand_over_age(t + 3 * 3'600'000, t), "3 h");
    EXPECT_EQ(hand_over_age(t + 3 * 86'400'000ull, t), "3 days");
}

// Restart in About on an AppImage: the file is replaced and the restart runs
// it; nothing else starts it. Tray Quit, with no restart to follow, starts it.
TEST_F(HeldAtStartTest, OnlyTheRestartRunsAReplacedProgram) {
    auto p = platform();
    std::vector<Bytes> replaced;
    p.replace = [&](const InstallerFile& file) -> Result<void> {
        replaced.push_back(contents(file));
        return ok();
    };
    UpdateManager m(folder, std::move(p));
    offer("1.17.0");
    ASSERT_TRUE(update_check(m, server_->https("")).ok());
    RecordingEventSink events;
    ASSERT_TRUE(update_download(m, events).ok());
    EXPECT_EQ(update_install(m).error(), "restarted");
    EXPECT_EQ(replaced, std::vector<Bytes>{installer_bytes("1.17.0")});
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ((*read_held_manifest(folder))->handed_over->by, HandOverBy::Restart);

    // No text means the start at quit succeeded; replace is not called a second time.
    EXPECT_EQ(install_kept_at_quit(m), std::nullopt);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(replaced.size(), 1u);
}

TEST_F(HeldAtStartTest, ARestartRunsTheReplacedAppImage) {
    const auto appimage = dir / "Corvane.AppImage";
    std::ofstream(appimage) << "the old program";
    ::chmod(appimage.c_str(), 0700);
    // APPIMAGE points at the fake file, making running_installer_platform choose the appimage kind
    // with a replace hook; it is unset at once so that later code sees no AppImage.
    ASSERT_EQ(setenv("APPIMAGE", appimage.c_str(), 1), 0);
    auto p = running_installer_platform();
    unsetenv("APPIMAGE");
    ASSERT_EQ(p.kind, "appimage");
    ASSERT_TRUE(p.replace);
    const auto bytes = installer_bytes("1.17.0");
    // replace receives a sealed memory file built from the same bytes.
    ASSERT_TRUE(p.replace(*sealed_file(bytes)).ok());
    EXPECT_EQ(slurp(appimage), std::string(bytes.begin(), bytes.end()));
    // The replaced file ends up with mode 0755, although it was 0700 before.
    EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    // The restart, in a child standing in for this process, runs the new file
    // with the launch's arguments.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        restart::run_again({"corvane", "--autostart"});
        // Reached only if run_again returns, in which case the parent sees 127 rather than 0.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The script records only --autostart; the first element given to run_again is not among its
    // arguments.
    EXPECT_EQ(slurp(record), "--autostart\n");
}

// start_installer with the appimage kind writes the bytes over the given path, sets 0755, leaves
// no .part file and runs the result with the given arguments.
TEST_F(HeldAtStartTest, AnAppImageIsReplacedWithTheVerifiedBytesAndStarted) {
    const auto appimage = dir / "Corvane.AppImage";
    std::ofstream(appimage) << "the old program";
    ::chmod(appimage.c_str(), 0700);
    const auto bytes = installer_bytes("1.17.0");
    ASSERT_TRUE(start_installer(*sealed_file(bytes), {"/P", "/UPDATE"}, "appimage", appimage).ok());
    auto text = std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(slurp(appimage), text);
    EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(dir / "Corvane.AppImage.part"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(slurp(record), "/P /UPDATE\n");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Calls decide_held_at_start with the held record, the running version, now, any settings error
// and the feed answer if one was already obtained. AskFeed is returned when an answer is needed
// but none was given.
TEST(HeldAtStartDecision, Table) {
    using Action = HeldAtStartDecision::Action;
    using Kind = HeldFeedAnswer::Kind;
    using Held = Result<std::optional<HeldManifest>>;
    const uint64_t now = 1'000'000'000'000;
    // A held record of the given version with size 10, heldAt 1 and an https feed.
    auto held = [](std::string version, std::optional<HandOver> handed = std::nullopt) {
        return Held(std::optional<HeldManifest>(
            HeldManifest{std::move(version), "sig-held", 10, 1, "https://feed", handed}));
    };
    // The default signature equals the held record's, so an offer made with it is the held
    // installer itself.
    auto offer = [](std::string version, std::string signature = "sig-held") {
        return HeldFeedAnswer{Kind::Offer, {std::move(version), std::move(signature)}, {}};
    };
    // none is a feed that answered with no offer; timed_out is one that could not be asked, and it
    // carries the reason that the note quotes.
    const HeldFeedAnswer none{Kind::None, {}, {}};
    const HeldFeedAnswer timed_out{Kind::Failed, {}, "no answer in 5 s"};
    const std::string no_key(kNoUpdaterKey);
    const std::string not_installing =
        "not installing 1.17.0 at start, and removed the held copy: ";
    struct Case {
        std::string name;
        Held held;
        std::string running;
        std::optional<std::string> settings_error;
        std::optional<HeldFeedAnswer> feed;  // none: not asked yet
        Action action;
        std::vector<std::string> notes;
    };
    // Unreadable records and versions that cannot be compared are removed, as are held copies
    // older than, equal to or a pre-release of the running version, whatever the feed says. A
    // hand-over at start keeps the copy before settings are looked at, and a settings error keeps
    // it without asking the feed. Only then is the feed needed. A failed ask installs anyway; no
    // offer, an unparsable, older or rebuilt offer removes the copy; a newer offer installs the
    // held copy first.
    const Case cases[] = {
        {"nothing held", std::optional<HeldManifest>{}, "1.16.1", {}, {}, Action::Nothing, {}},
        {"unreadable record",
         fail("expected value at line 1 column 1"),
         "1.16.1",
         {},
         {},
         Action::Remove,
         {"removed the held update: its record could not be read (expected value at line 1 "
          "column 1)"}},
        {"held version does not parse",
         held("1.17"),
         "1.16.1",
         {},
         {},
         Action::Remove,
         {"removed the held update 1.17: it cannot be compared with the running 1.16.1"}},
        {"running version does not parse",
         held("1.17.0"),
         "dev",
         {},
         {},
         Action::Remove,
         {"removed the held update 1.17.0: it cannot be compared with the running dev"}},
        {"older",
         held("1.16.0"),
         "1.16.1",
         {},
         {},
         Action::Remove,
         {"1.16.1 is running; removed the held copy of 1.16.0"}},
        {"older, whatever the feed says",
         held("1.16.0"),
         "1.16.1",
         {},
         offer("1.16.0"),
         Action::Remove,
         {"1.16.1 is running; removed the held copy of 1.16.0"}},
        {"a pre-release of the running version",
         held("1.16.1-rc.2"),
         "1.16.1",
         {},
         {},
         Action::Remove,
         {"1.16.1 is running; removed the held copy of 1.16.1-rc.2"}},
        {"equal, never run",
         held("1.16.1"),
         "1.16.1",
         {},
         {},
         Action::Remove,
         {"1.16.1 is running; removed the held copy of 1.16.1"}},
        {"equal, run by tray Quit",
         held("1.16.1", HandOver{now, HandOverBy::Quit}),
         "1.16.1",
         {},
         {},
         Action::Remove,
         {"1.16.1 is running: its installer was run by tray Quit; removed the held copy"}},
        {"newer, run at start 3 days ago (before the settings are looked at)",
         held("1.17.0", HandOver{now - 3 * 86'400'000ull, HandOverBy::Start}),
         "1.16.1",
         no_key,
         {},
         Action::Keep,
         {"not installing 1.17.0 at start: its installer was already run at start, 3 days ago, "
          "and this is still 1.16.1. Restart in About or tray Quit can still install it"}},
        {"newer, settings unusable (the feed is not asked)",
         held("1.17.0"),
         "1.16.1",
         no_key,
         {},
         Action::Keep,
         {"not installing 1.17.0 at start: " + no_key}},
        {"newer, the feed not asked yet", held("1.17.0"), "1.16.1", {}, {}, Action::AskFeed, {}},
        {"the feed could not be asked",
         held("1.17.0"),
         "1.16.1",
         {},
         timed_out,
         Action::Install,
         {"the feed could not be asked whether it still offers 1.17.0 (no answer in 5 s); going "
          "by the last check"}},
        {"the feed offers nothing",
         held("1.17.0"),
         "1.16.1",
         {},
         none,
         Action::Remove,
         {not_installing + "the feed no longer offers it"}},
        {"the feed offers a version that does not parse",
         held("1.17.0"),
         "1.16.1",
         {},
         offer("1.18"),
         Action::Remove,
         {not_installing + "the feed now offers 1.18"}},
        {"the feed offers a newer version",
         held("1.17.0"),
         "1.16.1",
         {},
         offer("1.18.0", "sig-newer"),
         Action::Install,
         {"the feed now offers 1.18.0; 1.17.0 is installed first and 1.18.0 follows at the next "
          "start"}},
        {"the feed offers an older version",
         held("1.17.0"),
         "1.16.1",
         {},
         offer("1.16.5", "sig-older"),
         Action::Remove,
         {not_installing + "the feed now offers 1.16.5, which is older: 1.17.0 was withdrawn"}},
        {"the feed offers a different build of the held version",
         held("1.17.0"),
         "1.16.1",
         {},
         offer("1.17.0", "sig-rebuilt"),
         Action::Remove,
         {not_installing + "the feed now offers a different build of 1.17.0"}},
        {"the feed offers the held installer",
         held("1.17.0"),
         "1.16.1",
         {},
         offer("1.17.0"),
         Action::Install,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case shares one now, so ages come from the hand-over times alone: three days
        // before now reads as "3 days".
        auto d = decide_held_at_start({c.held, c.running, now, c.settings_error, c.feed});
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.notes, c.notes);
    }
}

}  // namespace
}  // namespace corvane

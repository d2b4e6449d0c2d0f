// Region downloads against a loopback HTTP server (region_server.py).

#include <curl/curl.h>

#include <cstdio>
#include <thread>

#include "script_process.hpp"
#include "support.hpp"

namespace corvane::regions::testing {
namespace {

// Starts the loopback server script and reads its first line, "port N". If the script did not
// start or the line does not match, port_ stays 0 and ok() is false.
class RegionServer {
  public:
    RegionServer() : process_({CORVANE_REGION_SERVER}) {
        if (!process_.started()) return;
        const std::string line = process_.read_line();
        if (std::sscanf(line.c_str(), "port %d", &port_) != 1) port_ = 0;
    }
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Lets a /hold answer send the rest of its body.
    void release(const std::string& key) const {
        CURL* c = curl_easy_init();
        auto u = url("/release?key=" + key);
        curl_easy_setopt(c, CURLOPT_URL, u.c_str());
        // The write callback accepts every byte and throws it away; only the release request
        // itself matters.
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    }

  private:
    corvane::testing::ScriptProcess process_;  // the server ends when its input closes
    int port_ = 0;
};

class Download : public ::testing::Test {
  protected:
    // Every Download test stops at once if the server did not start.
    void SetUp() override { ASSERT_TRUE(server.ok()) << "the test server did not start"; }

    json args(const std::string& id, const std::string& path, const std::string& file,
              uint64_t expected = 0) {
        return {
            {"id", id}, {"url", server.url(path)}, {"fileName", file}, {"expectedBytes", expected}};
    }
    // A part file holding at least 4096 bytes shows the download is running and its body is
    // arriving. Tests wait for this before they release, cancel or start a competing download.
    bool part_has_data(const std::string& file) {
        std::error_code ec;
        auto size = fs::file_size(folder / (file + ".part"), ec);
        return !ec && size >= 4096;
    }
    // The error_code overload means a folder that was never created yields an empty list instead
    // of throwing. The names are sorted so they can be compared with a fixed list.
    std::vector<std::string> folder_names() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    RegionServer server;
    TempDir dir;
    // Lies inside the temporary directory and does not exist until a download or import creates
    // it.
    fs::path folder = dir.path() / "basemaps";
};

TEST_F(Download, WholeBodiesWithAndWithoutLength) {
    RegionHost host(folder);
    // size is the number of bytes served. total is the total that progress events report: 0 for
    // the chunked body, which has no Content-Length.
    struct Case {
        std::string path, file, id;
        uint64_t size, total;
    };
    // The file names pass through the name rule: "Chunked.PMTiles" becomes the id Chunked and "ten
    // hops" becomes ten_hops. The ten redirect hops still succeed, while eleven fail in
    // FailuresLeaveNoFile.
    const Case cases[] = {
        {"/region?size=3000000", "Alps", "Alps", 3000000, 3000000},
        {"/region?size=3000000&chunked=1", "Chunked.PMTiles", "Chunked", 3000000, 0},
        {"/redirect?n=10&size=5000", "ten hops", "ten_hops", 5000, 5000},
    };
    for (const auto& c : cases) {
        auto r = host.call("region_download", args("d-" + c.id, c.path, c.file, c.size));
        ASSERT_TRUE(r.ok) << c.path << ": " << r.value;
        EXPECT_EQ(r.value["id"], c.id);
        EXPECT_EQ(r.value["fileName"], c.id + ".pmtiles");
        EXPECT_EQ(r.value["bytes"], c.size);
        EXPECT_EQ(read_file(folder / (c.id + ".pmtiles")), region_bytes(c.size));
        // The host records events from every case, so only those carrying this case's call id
        // ("d-" plus the id) are checked.
        auto events = host.events.named("region-progress");
        std::vector<RecordingEventSink::Event> mine;
        for (auto& e : events)
            if (e.payload["id"] == "d-" + c.id) mine.push_back(e);
        ASSERT_GE(mine.size(), 2u);
        // The first progress event reports 0 received and the last reports every byte, both with
        // the same total.
        EXPECT_EQ(mine.front().text,
                  fmt::format(R"({{"id":"d-{}","received":0,"total":{}}})", c.id, c.total));
        EXPECT_EQ(mine.back().text, fmt::format(R"({{"id":"d-{}","received":{},"total":{}}})", c.id,
                                                c.size, c.total));
        // Once finished, the manager no longer files the download under its call id.
        EXPECT_FALSE(host.manager->is_filed("d-" + c.id));
    }
    // The final file is there now: a second download of the name is refused at once.
    EXPECT_EQ(host.call("region_download", args("again", "/region?size=300", "alps.pmtiles")).ok,
              true);
    // Only the exact file name is refused: "alps.pmtiles" just above counted as a different file
    // and succeeded, while "Alps" maps to the existing Alps.pmtiles.
    EXPECT_EQ(host.call("region_download", args("again", "/region?size=300", "Alps")).value,
              "exists");
    // Only finished files remain, with no part file left from any case.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"Alps.pmtiles", "Chunked.pmtiles",
                                                        "alps.pmtiles", "ten_hops.pmtiles"}));
}

TEST_F(Download, FailuresLeaveNoFile) {
    RegionHost host(folder);
    struct Case {
        std::string path, file;
        uint64_t expected;
        std::string error;  // the whole text, or its start when it ends in '*'
    };
    // 126 bytes is refused as invalid while 127-byte regions are accepted elsewhere. 4000 bytes
    // against an expected 4001 is a size mismatch. Eleven redirects fail with a message whose tail
    // is not fixed.
    const Case cases[] = {
        {"/missing", "a", 0, "HTTP 404"},
        {"/notregion", "b", 0, "invalid"},
        {"/region?size=126", "c", 0, "invalid"},
        {"/region?size=4000", "d", 4001, "size mismatch"},
        {"/redirect?n=11&size=500", "e", 0,
         "failed to request " + server.url("/redirect?n=11&size=500") + ": *"},
    };
    for (const auto& c : cases) {
        auto r = host.call("region_download", args("f", c.path, c.file, c.expected));
        ASSERT_FALSE(r.ok) << c.path;
        std::string text = r.value;
        // A trailing '*' turns the check into a prefix match: rfind at position 0 returns 0 only
        // when the text starts with the part before the '*'.
        if (c.error.back() == '*')
            EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << text;
        else
            EXPECT_EQ(text, c.error) << c.path;
    }
    // A file: URL fails the request with the same "failed to request" prefix as a network failure.
    auto file_url = host.call(
        "region_download",
        {{"id", "g"}, {"url", "file:///etc/hostname"}, {"fileName", "g"}, {"expectedBytes", 0}});
    EXPECT_EQ(
        file_url.value.get<std::string>().rfind("failed to request file:///etc/hostname: ", 0), 0u)
        << file_url.value;
    // The download's file name is checked by the same rule as region_file_name.
    EXPECT_EQ(host.call("region_download", args("h", "/region", "a/b")).value,
              "region name must not contain a path separator: a/b");
    // No case, however it failed, leaves a final file or a part file.
    EXPECT_TRUE(folder_names().empty());
    // Cancelling what is not running answers null.
    auto none = host.call("region_cancel", {{"id", "nothing-runs"}});
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.value.is_null());
}

// A body that passes the expected size, or a server that announces another
// size, ends the download at once: not a byte past the size reaches the
// disk, and no part file stays.
TEST_F(Download, ADownloadPassingItsSizeStopsAtOnce) {
    RegionHost host(folder);
    struct Case {
        std::string path;
        uint64_t expected;
    };
    // The claimed 2147483648 bytes disagrees with 1000 before any body arrives. The endless bodies
    // overrun 1000 or 200000. A 5000-byte region passes 4999 by a single byte.
    const Case cases[] = {
        {"/endless?claim=2147483648", 1000},
        {"/endless", 1000},
        {"/endless", 200000},
        {"/region?size=5000", 4999},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto r = host.call("region_download", args("big", c.path, "big", c.expected));
        EXPECT_EQ(r.value, "size mismatch") << c.path << " " << c.expected;
        // Well before the 30 s the endless server sends or the 60 s quiet limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << c.path;
        EXPECT_TRUE(folder_names().empty()) << c.path;
    }
}

// A download or an import killed midway leaves its ".part"; the next start
// removes every one of them, and nothing else.
TEST(RegionStart, PartFilesLeftByAKilledRunAreRemovedAtStart) {
    TempDir dir;
    const fs::path folder = dir.path() / "basemaps";
    // A directory named ".part" must survive. The symlink ending in ".part" is removed even though
    // its target does not exist, and the finished Alps.pmtiles must survive.
    fs::create_directories(folder / "a folder.part");
    write_file(folder / "Alps.pmtiles.part", "half");
    write_file(folder / "Alps.pmtiles", region_bytes(200));
    fs::create_symlink(dir.path() / "elsewhere", folder / "link.pmtiles.part");
    Host host;
    install_regions_area(host);
    ManagedState state;
    StartFolders folders{dir.path(), dir.path() / "update", dir.path() / "update" / "bundles",
                         folder};
    StartContext context(state, folders);
    // The leftover part files are removed during the Register stage.
    ASSERT_TRUE(host.start(StartStage::Register, context));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Alps.pmtiles", "a folder.part"}));
    host.shut_down(state);
}

TEST_F(Download, CancelMidwayThenStartFresh) {
    RegionHost host(folder);
    // The key "never" is never released, so the server holds the body open until the download is
    // cancelled.
    auto running = host.start("region_download", args("c1", "/hold?size=200000&key=never", "Map"));
    ASSERT_TRUE(test::eventually([&] { return part_has_data("Map.pmtiles"); }));
    // The same file name cannot be written twice at once.
    auto twice = host.call("region_download", args("c2", "/region?size=1000", "Map"));
    EXPECT_EQ(twice.value, "another download or import of Map.pmtiles is running");

    std::thread canceller([&] { host.call("region_cancel", {{"id", "c1"}}); });
    // The answer must come within 20 seconds: "canceled", with the part file removed.
    auto r = running.get(std::chrono::seconds(20));
    canceller.join();
    EXPECT_EQ(r.value, "canceled");
    EXPECT_TRUE(folder_names().empty());

    // After the cancel, both the id c1 and the file name Map can be used again.
    auto fresh = host.call("region_download", args("c1", "/region?size=9000", "Map"));
    ASSERT_TRUE(fresh.ok) << fresh.value;
    EXPECT_EQ(read_file(folder / "Map.pmtiles"), region_bytes(9000));
}

TEST_F(Download, StallEndsWithTheQuietText) {
    // The second limit is the quiet time, 1 second here, which the error text repeats.
    RegionHost host(folder, DownloadLimits{std::chrono::seconds(30), std::chrono::seconds(1), 10});
    auto r = host.call("region_download", args("s", "/hold?size=200000&key=stall", "Stall"));
    EXPECT_EQ(r.value, "the connection went quiet: nothing arrived for 1 seconds");
    EXPECT_TRUE(folder_names().empty());
}

// Two downloads share the id "same". The first one ending must not unfile the second, so a later
// cancel by that id still reaches it.
TEST_F(Download, AnEndedDownloadLeavesANewerOneUnderItsIdCancellable) {
    RegionHost host(folder);
    auto first = host.start("region_download", args("same", "/hold?size=20000&key=k1", "One"));
    ASSERT_TRUE(test::eventually([&] { return part_has_data("One.pmtiles"); }));
    auto second = host.start("region_download", args("same", "/hold?size=20000&key=k2", "Two"));
    ASSERT_TRUE(test::eventually([&] { return part_has_data("Two.pmtiles"); }));

    server.release("k1");
    EXPECT_TRUE(first.get(std::chrono::seconds(20)).ok);
    EXPECT_TRUE(host.manager->is_filed("same"));

    host.call("region_cancel", {{"id", "same"}});
    EXPECT_EQ(second.get(std::chrono::seconds(20)).value, "canceled");
    EXPECT_FALSE(host.manager->is_filed("same"));
    // The first download's file is kept, and the cancelled second one leaves nothing.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"One.pmtiles"});
}

TEST_F(Download, ClosingTheManagerCancelsRunningDownloads) {
    // The pending answer outlives the host, which is destroyed when the inner scope ends.
    std::optional<test::PendingAnswer> running;
    {
        RegionHost host(folder);
        running = host.start("region_download", args("q", "/hold?size=20000&key=never", "Quit"));
        ASSERT_TRUE(test::eventually([&] { return part_has_data("Quit.pmtiles"); }));
    }
    // The answer is ready right after the host is gone, so destruction cancelled the download and
    // finished it before returning.
    ASSERT_TRUE(running->ready());
    EXPECT_EQ(running->get().value, "canceled");
    EXPECT_TRUE(folder_names().empty());
}

}  // namespace
}  // namespace corvane::regions::testing

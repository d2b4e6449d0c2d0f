// The "asset" scheme in a real WebKitGTK window (run under Xvfb by
// run_window_test.sh): the page asks for a region's path, reads its header
// and a few byte ranges through asset://localhost/, and is refused a file
// outside the regions folder and a link inside it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "page_harness.hpp"
#include "regions/install.hpp"
#include "support.hpp"

namespace corvane::regions::testing {
namespace {

// The report command's "result" argument, taken as whatever JSON the page sends.
constexpr auto result_arg = arg::any_json<"result">;

// The page reads the region's path from region_path and cuts it at the last '/' to get the folder.
// It then reads three ranges, the whole file and two paths that must be refused, and sends
// everything in one report. read() returns the status, the Content-Range header, the length, a
// byte sum reduced by the same modulus that expected() uses, and the first 130 bytes. A fetch that
// throws becomes status 'refused', so a refusal can show up either as a network error or as an
// HTTP status.
const char* const kPage = R"HTML(<!doctype html><html><head></head><body><script>
const url = (path) => 'asset://localhost/' + encodeURIComponent(path);
const read = async (path, range) => {
  try {
    const resp = await fetch(url(path), range ? { headers: { Range: range } } : {});
    const bytes = new Uint8Array(await resp.arrayBuffer());
    let sum = 0;
    for (const b of bytes) sum = (sum + b) % 1000000007;
    return { status: resp.status, contentRange: resp.headers.get('Content-Range'),
             length: bytes.length, sum, first: Array.from(bytes.slice(0, 130)) };
  } catch (e) {
    return { status: 'refused' };
  }
};
(async () => {
  const r = {};
  try {
    const path = await window.__corvaneInvoke('region_path', { id: 'Alps' });
    const folder = path.slice(0, path.lastIndexOf('/'));
    r.header = await read(path, 'bytes=0-126');
    r.middle = await read(path, 'bytes=4200000-4200099');
    r.tail = await read(path, 'bytes=-10');
    r.whole = await read(path);
    r.outside = await read(folder + '/../secret.pmtiles');
    r.link = await read(folder + '/link.pmtiles');
  } catch (e) {
    r.error = String(e);
  }
  await window.__corvaneInvoke('report', { result: r });
})();
</script></body></html>)HTML";

// Over the size read whole in one go, so the whole file streams in pieces.
constexpr size_t kSize = 5000000;

// Builds the page's summary for bytes [first, first+length) of the served file, so each reply is
// checked against the bytes that were written. The cast to unsigned char matches the page's
// Uint8Array values; a signed char would give a different sum. For example, the header case (0,
// 127) keeps all 127 bytes in "first", because fewer than 130 are read.
json expected(size_t first, size_t length) {
    auto all = region_bytes(kSize);
    auto part = all.substr(first, length);
    uint64_t sum = 0;
    json head = json::array();
    for (size_t i = 0; i < part.size(); ++i) {
        auto b = static_cast<unsigned char>(part[i]);
        sum = (sum + b) % 1000000007;
        if (i < 130) head.push_back(b);
    }
    return {{"length", length}, {"sum", sum}, {"first", head}};
}

TEST(RegionWindow, PageReadsByteRangesThroughTheAssetScheme) {
    TempDir dir;
    auto folder = dir.path() / "basemaps";
    fs::create_directories(folder);
    write_file(folder / "Alps.pmtiles", region_bytes(kSize));
    // The secret lies outside the regions folder, and link.pmtiles inside the folder points at it,
    // so the page must be refused both a path that climbs out of the folder and a link that leads
    // out of it.
    write_file(dir.path() / "secret.pmtiles", region_bytes(1000));
    fs::create_symlink(dir.path() / "secret.pmtiles", folder / "link.pmtiles");

    // The harness serves kPage as /index.html, and the page reports back through the router that
    // is set up below.
    PageHarness harness("com.halvorn.corvane.regions-e2e", {{"/index.html", kPage}});
    Host host;
    install_regions_area(host);
    const StartFolders folders{{}, {}, {}, folder};
    StartContext context(harness.state(), folders);
    // The Register stage has to succeed before host.schemes() is read. The asset scheme is
    // registered on the shell before run() so that the page's fetches reach it.
    ASSERT_TRUE(host.start(StartStage::Register, context));
    for (const auto& [name, factory] : host.schemes())
        harness.shell().register_scheme(name, factory(harness.state()));
    host.register_commands(harness.router());
    json result;
    bool reported = false;
    // Runs on the main thread: it keeps the page's result, marks that the page reported, and quits
    // the shell, which makes harness.run return.
    harness.router().add(
        main_thread_command("report", with(result_arg), [&](auto& inv) -> Result<json> {
            result = inv.args[result_arg];
            reported = true;
            harness.shell().quit();
            return json(nullptr);
        }));
    // If the page never reports, this quits the loop after 90 s. reported then stays false and the
    // assert below fails. When the page does report, the guard is still pending and is removed
    // after the run.
    guint guard = g_timeout_add_seconds(
        90,
        [](gpointer h) -> gboolean {
            static_cast<PageHarness*>(h)->shell().quit();
            return G_SOURCE_REMOVE;
        },
        &harness);
    EXPECT_EQ(harness.run({"regions-window-test"}), 0);
    ASSERT_TRUE(reported) << "the page never reported";
    g_source_remove(guard);

    EXPECT_FALSE(result.contains("error")) << result.dump();
    struct Case {
        const char* key;
        int status;
        std::string content_range;
        size_t first, length;
    };
    // The tail case asks for 'bytes=-10', a suffix range, so the server must answer with the last
    // ten bytes, 4999990-4999999. The whole read expects 200 and no Content-Range header, which
    // the page reports as null.
    const Case cases[] = {
        {"header", 206, "bytes 0-126/5000000", 0, 127},
        {"middle", 206, "bytes 4200000-4200099/5000000", 4200000, 100},
        {"tail", 206, "bytes 4999990-4999999/5000000", 4999990, 10},
        {"whole", 200, "", 0, kSize},
    };
    for (const auto& c : cases) {
        const auto& got = result[c.key];
        EXPECT_EQ(got["status"], c.status) << c.key;
        if (c.content_range.empty())
            EXPECT_TRUE(got["contentRange"].is_null()) << c.key;
        else
            EXPECT_EQ(got["contentRange"], c.content_range) << c.key;
        auto want = expected(c.first, c.length);
        EXPECT_EQ(got["length"], want["length"]) << c.key;
        EXPECT_EQ(got["sum"], want["sum"]) << c.key;
        EXPECT_EQ(got["first"], want["first"]) << c.key;
    }
    // Either answer counts as a refusal: a 403 reply or a fetch that failed outright.
    for (const char* key : {"outside", "link"}) {
        const auto& status = result[key]["status"];
        EXPECT_TRUE(status == 403 || status == "refused") << key << ": " << result[key].dump();
    }
}

}  // namespace
}  // namespace corvane::regions::testing

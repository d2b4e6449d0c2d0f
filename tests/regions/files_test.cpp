// The region files without a network: the name rule, the listing, delete,
// path and import, byte ranges and the scope of the "asset" scheme.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/progress_throttle.hpp"
#include "regions/asset_scheme.hpp"
#include "support.hpp"

namespace corvane::regions::testing {
namespace {

// After sent at time t, due stays false until t + 250 ms. A due that returns true also moves the
// mark, so after 250 ms the next true comes only at 501 ms, not at 300 ms. A throttle that has
// sent nothing is due at once.
TEST(ProgressThrottle, OneEventPerIntervalAfterTheFirst) {
    using namespace std::chrono_literals;
    ProgressThrottle t;
    ProgressThrottle::Clock::time_point start{};
    t.sent(start);
    EXPECT_FALSE(t.due(start + 249ms));
    EXPECT_TRUE(t.due(start + 250ms));
    EXPECT_FALSE(t.due(start + 300ms));
    EXPECT_TRUE(t.due(start + 501ms));
    ProgressThrottle fresh;
    EXPECT_TRUE(fresh.due(start));
}

// The rule trims ASCII and Unicode spaces and drops a ".pmtiles" ending in any case. Each
// character outside letters, digits, '.', '-' and '_' becomes one '_'. A separator or ".." is
// refused, and so is a name that ends up empty or ".".
TEST(RegionName, Table) {
    struct Case {
        std::string name;
        std::string id;  // empty: refused with `error`
        std::string error;
    };
    const Case cases[] = {
        {"  Alps.PMTiles  ", "Alps", ""},
        {"\xc2\xa0"
         "Alps\xe3\x80\x80",
         "Alps", ""},                        // no-break and ideographic spaces
        {"Zürich d'Or", "Z_rich_d_Or", ""},  // ü is one '_' though two bytes
        {"north-west_1.v2", "north-west_1.v2", ""},
        {"map\xe2\x82\xac", "map_", ""},  // a three-byte last character
        {"a/b", "", "region name must not contain a path separator: a/b"},
        {"a\\b", "", "region name must not contain a path separator: a\\b"},
        {" ..x", "", "region name must not contain '..':  ..x"},
        {"...", "", "region name must not contain '..': ..."},
        {".", "", "'.' is not a usable region name"},
        {".pmtiles", "", "'.pmtiles' is not a usable region name"},
        {"   ", "", "'   ' is not a usable region name"},
    };
    for (const auto& c : cases) {
        auto r = region_file_name(c.name);
        if (c.id.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->id, c.id);
            EXPECT_EQ(r->file_name, c.id + ".pmtiles");
        }
    }
}

// A usable region is a regular file ending in .pmtiles in any case, at least 127 bytes long, whose
// bytes the listing accepts.
TEST(RegionFiles, ListingKeepsOnlyUsableRegionsSortedById) {
    TempDir dir;
    auto folder = dir.path() / "basemaps";
    RegionHost host(folder);
    // No folder yet: an empty list.
    auto empty = host.call("regions_list", json::object());
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value, json::array());

    // The directory, the 126-byte file, the bytes built with 2, the .mbtiles file, the part file
    // and the symlink are all left out. "North" sorts before "ab" because ids compare by byte,
    // with capitals first.
    fs::create_directories(folder / "x.pmtiles");
    write_file(folder / "North.PMTILES", region_bytes(127));
    write_file(folder / "b.pmtiles", region_bytes(4000));
    write_file(folder / "ab.pmtiles", region_bytes(200));
    write_file(folder / "old.pmtiles", region_bytes(500, 2));
    write_file(folder / "short.pmtiles", region_bytes(126));
    write_file(folder / "other.mbtiles", region_bytes(500));
    write_file(folder / "a.pmtiles.part", region_bytes(500));
    fs::create_symlink(folder / "b.pmtiles", folder / "link.pmtiles");

    auto listed = host.call("regions_list", json::object());
    ASSERT_TRUE(listed.ok) << listed.value;
    std::vector<std::string> ids;
    for (const auto& e : listed.value)
        ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"North", "ab", "b"}));
    const auto& north = listed.value[0];
    // For this 127-byte file the header is the base64 of the whole file. fileName keeps the
    // extension's case as found on disk.
    EXPECT_EQ(
        north.dump(),
        json({{"id", "North"},
              {"fileName", "North.PMTILES"},
              {"bytes", 127},
              {"header", encode_base64(std::span(
                             reinterpret_cast<const uint8_t*>(region_bytes(127).data()), 127))}})
            .dump());
    // The answer keeps the key order id, fileName, bytes, header.
    EXPECT_EQ(
        listed.text.rfind(R"([{"id":"North","fileName":"North.PMTILES","bytes":127,"header":")", 0),
        0u)
        << listed.text;

    // The path is built from the id even when no file exists, and the error text quotes that path.
    auto path = host.call("region_path", {{"id", "b"}});
    ASSERT_TRUE(path.ok);
    EXPECT_EQ(path.value, (folder / "b.pmtiles").string());
    auto missing = host.call("region_path", {{"id", "zz"}});
    EXPECT_EQ(missing.value, "no region 'zz' at " + (folder / "zz.pmtiles").string());

    EXPECT_TRUE(host.call("region_delete", {{"id", "b"}}).ok);
    EXPECT_FALSE(fs::exists(folder / "b.pmtiles"));
    // Deleting a region that is not there succeeds and answers null.
    auto gone = host.call("region_delete", {{"id", "never-there"}});
    EXPECT_TRUE(gone.ok);
    EXPECT_TRUE(gone.value.is_null());
    // An id is checked by the name rule before any path is built, so "../x" is refused.
    EXPECT_EQ(host.call("region_delete", {{"id", "../x"}}).value,
              "region name must not contain a path separator: ../x");
}

TEST(RegionFiles, ImportCopiesWholeFilesOnly) {
    TempDir dir;
    auto folder = dir.path() / "basemaps";
    RegionHost host(folder);
    auto src = dir.path() / "Alps Süd.pmtiles";
    write_file(src, region_bytes(70000));

    // The id comes from the source file name through the name rule: "Alps Süd" becomes Alps_S_d.
    auto imported = host.call("region_import", {{"sourcePath", src.string()}});
    ASSERT_TRUE(imported.ok) << imported.value;
    // Copied on a worker: the thread that routes the page's calls stays free.
    EXPECT_NE(imported.thread, std::this_thread::get_id());
    EXPECT_EQ(imported.value["id"], "Alps_S_d");
    EXPECT_EQ(imported.value["bytes"], 70000);
    EXPECT_EQ(read_file(folder / "Alps_S_d.pmtiles"), read_file(src));

    // The name is taken: "exists" comes before the source is even read.
    auto taken = dir.path() / "Alps_S_d.pmtiles";
    write_file(taken, "not a region at all");
    EXPECT_EQ(host.call("region_import", {{"sourcePath", taken.string()}}).value, "exists");

    auto bad = dir.path() / "bad.pmtiles";
    write_file(bad, region_bytes(500, 2));
    // Bytes built with 2 are refused on import just as the listing skips them.
    EXPECT_EQ(host.call("region_import", {{"sourcePath", bad.string()}}).value, "invalid");
    EXPECT_EQ(host.call("region_import", {{"sourcePath", (dir.path() / "none").string()}}).value,
              "no file at " + (dir.path() / "none").string());

    // A copy that fails half-way (the file size limit stands in for a full
    // disk) leaves neither the region nor its part behind, so a retry works.
    auto big = dir.path() / "Big.pmtiles";
    write_file(big, region_bytes(200000));
    // SIGXFSZ is ignored so that writing past the limit fails the write instead of killing the
    // test process. The 65536-byte limit falls below the 200000-byte source.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = host.call("region_import", {{"sourcePath", big.string()}});
    // The limit and the handler are restored before any assertion, so a failed assert cannot leave
    // them in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.get<std::string>().rfind("failed to copy " + big.string() + " to " +
                                                        (folder / "Big.pmtiles").string() + ": ",
                                                    0),
              0u)
        << failed.value;
    EXPECT_FALSE(fs::exists(folder / "Big.pmtiles"));
    EXPECT_FALSE(fs::exists(folder / "Big.pmtiles.part"));
    // With the limit lifted, the same import now succeeds.
    EXPECT_TRUE(host.call("region_import", {{"sourcePath", big.string()}}).ok);
}

// Ranges are checked against a 1000-byte file. An end past the file is cut to byte 999, and a
// suffix longer than the file takes all of it. The unit name's case does not matter. A start at
// the file's end, or "-0", is unsatisfiable. Reversed, multiple, unknown-unit or overflowing
// ranges fall back to the whole file.
TEST(AssetScheme, RangeTable) {
    struct Case {
        std::string header;
        RangeAnswer::Kind kind;
        uint64_t first, length;
    };
    const uint64_t size = 1000;
    const Case cases[] = {
        {"", RangeAnswer::Whole, 0, 0},
        {"bytes=0-126", RangeAnswer::Part, 0, 127},
        {"bytes=990-", RangeAnswer::Part, 990, 10},
        {"bytes=500-5000", RangeAnswer::Part, 500, 500},
        {"bytes=-16", RangeAnswer::Part, 984, 16},
        {"bytes=-5000", RangeAnswer::Part, 0, 1000},
        {"Bytes=5-5", RangeAnswer::Part, 5, 1},
        {"bytes=1000-", RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=-0", RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=9-3", RangeAnswer::Whole, 0, 0},
        {"bytes=0-1,5-6", RangeAnswer::Whole, 0, 0},
        {"items=0-1", RangeAnswer::Whole, 0, 0},
        {"bytes=99999999999999999999-", RangeAnswer::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_range(c.header, size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == RangeAnswer::Part) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.length, c.length) << c.header;
        }
    }
}

// Only a regular file directly inside the folder is served. Subfolders, "..", symlinks, a folder
// and a relative path get 403, a missing file gets 404, and an encoded NUL gets 400.
TEST(AssetScheme, OnlyRegularFilesDirectlyInTheFolder) {
    TempDir dir;
    auto folder = dir.path() / "basemaps";
    fs::create_directories(folder / "inner");
    write_file(folder / "a b.pmtiles", region_bytes(300));
    write_file(folder / "inner" / "c.pmtiles", region_bytes(300));
    write_file(dir.path() / "secret.txt", "secret");
    fs::create_symlink(dir.path() / "secret.txt", folder / "link.pmtiles");
    // Percent-encodes every byte except letters, digits, '.', '-' and '_', slashes included, and
    // puts "/" in front.
    auto url_path = [](const fs::path& p) {
        std::string out = "/";
        for (unsigned char c : p.string()) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
                out.push_back(static_cast<char>(c));
            else
                out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {url_path(folder / "a b.pmtiles"), 200},
        {"/" + (folder / "a b.pmtiles").string(), 200},  // unencoded slashes
        {url_path(folder / "inner" / "c.pmtiles"), 403},
        {url_path(folder / ".." / "secret.txt"), 403},
        {url_path(folder / "link.pmtiles"), 403},
        {url_path(folder / "inner"), 403},
        {url_path(folder / "none.pmtiles"), 404},
        {url_path(folder) + "%2Fa%00", 400},
        {"/basemaps%2Fa%20b.pmtiles", 403},  // not absolute
    };
    for (const auto& c : cases) {
        SchemeRequest request{"GET", "asset://localhost" + c.path, c.path, "", {}};
        auto r = serve_region_file(folder, request);
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    }
    // A Range of 7-9 yields 206 with a file slice at offset 7 of length 3, plus a Content-Range
    // that gives the full size of 300.
    SchemeRequest ranged{"GET", "", url_path(folder / "a b.pmtiles"), "", {{"Range", "bytes=7-9"}}};
    auto r = serve_region_file(folder, ranged);
    EXPECT_EQ(r.status, 206);
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->offset, 7u);
    EXPECT_EQ(r.file->length, 3u);
    bool has_range = false;
    for (const auto& [k, v] : r.headers)
        has_range |= k == "Content-Range" && v == "bytes 7-9/300";
    EXPECT_TRUE(has_range);
}

}  // namespace
}  // namespace corvane::regions::testing

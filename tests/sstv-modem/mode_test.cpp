/*
 * Feeds JSON text to parse_mode_tables and find_mode. mode_json builds one valid mode object with
 * a field swapped or removed, so each refusal case differs from an accepted mode in one place.
 * Every failure is compared against its full error text, which starts with kWrap and, inside a
 * mode, gives the mode's zero-based position and then its name once that has been read. Further
 * tests pin which edge values are accepted or truncated, that lookup by name is exact, and the
 * fixture modes' scan timings and VIS codes.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/sstv/mode.hpp"
#include "support.hpp"

using namespace corvane::sstv;

namespace {

// Every error from parse_mode_tables and find_mode is expected to begin with this prefix.
const std::string kWrap = "The SSTV mode tables could not be read: ";

// A sound mode object with one field replaced (or removed with an empty value).
std::string mode_json(const std::string& field = "", const std::string& value = "",
                      const std::string& name = "M") {
    // The defaults form a mode the parser accepts, and the duplicate cases below vary only its
    // name and vis.
    std::string fields[][2] = {
        {"name", "\"" + name + "\""},
        {"vis", "44"},
        {"width", "320"},
        {"height", "256"},
        {"linesPerScan", "1"},
        {"colour", "\"rgb\""},
        {"layouts", "[[[\"sync\", 5], [\"pixels\", 100, \"R\"]]]"},
    };
    std::string out = "{";
    bool first = true;
    for (auto& f : fields) {
        // An empty field name matches nothing, so mode_json() gives the default mode, while a
        // matching field with an empty value is left out. For example, mode_json("vis", "45", "N")
        // gives name N with vis 45.
        std::string v = f[0] == field ? value : f[1];
        if (f[0] == field && value.empty()) continue;
        out += (first ? "" : ", ") + ("\"" + f[0] + "\": " + v);
        first = false;
    }
    return out + "}";
}

// Wraps one mode in a JSON list, the top-level form the parser takes.
std::string one(const std::string& field, const std::string& value) {
    return "[" + mode_json(field, value) + "]";
}

std::string segments(const std::string& layouts) {
    return one("layouts", layouts);
}

}  // namespace

TEST(ModeTables, RefusalsCarryTheirTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Widths of 2049, heights of 15 and 0 or 3 lines per scan are refused, while the edge test
    // accepts 2048, 16 and 2. VIS codes outside 0..127 are refused. Layout totals of 5 and
    // 5.000001 count as different, yet 20.5 and 20.5000001 pass below, so the allowed difference
    // lies between 1e-7 and 1e-6 ms. A -1 ms segment is refused even though the scan total stays
    // positive.
    const Case cases[] = {
        {"[]", "no SSTV modes"},
        {"{}", "SSTV mode tables are not a list"},
        {"[5]", "SSTV mode table 0: not an object"},
        // A mode's values as a list in field order are not a mode object.
        {"[[\"M\", 44, 320, 256, 1, \"rgb\"]]", "SSTV mode table 0: not an object"},
        {one("name", ""), "SSTV mode table 0: no name"},
        {one("name", "7"), "SSTV mode table 0: no name"},
        {one("layouts", ""), "SSTV mode table 0: M: no layouts"},
        {one("layouts", "[5]"), "SSTV mode table 0: M: a layout is not a list"},
        {one("vis", ""), "SSTV mode table 0: M: vis is not a number"},
        {one("vis", "\"44\""), "SSTV mode table 0: M: vis is not a number"},
        {one("width", "null"), "SSTV mode table 0: M: width is not a number"},
        {one("height", ""), "SSTV mode table 0: M: height is not a number"},
        {one("linesPerScan", "true"), "SSTV mode table 0: M: linesPerScan is not a number"},
        {one("colour", "\"RGB\""), "SSTV mode table 0: M: colour is not rgb or yuv"},
        {one("colour", ""), "SSTV mode table 0: M: colour is not rgb or yuv"},
        {one("width", "2049"), "SSTV mode table 0: M: size 2049x256"},
        {one("height", "15"), "SSTV mode table 0: M: size 320x15"},
        {one("linesPerScan", "0"), "SSTV mode table 0: M: 0 lines per scan"},
        {one("linesPerScan", "3"), "SSTV mode table 0: M: 3 lines per scan"},
        {"[{\"name\": \"M\", \"vis\": 1, \"width\": 320, \"height\": 255, "
         "\"linesPerScan\": 2, \"colour\": \"rgb\", \"layouts\": [[[\"sync\", 5]]]}]",
         "SSTV mode table 0: M: height is not a whole number of scans"},
        {one("vis", "128"), "SSTV mode table 0: M: VIS code 128"},
        {one("vis", "-1"), "SSTV mode table 0: M: VIS code -1"},
        {one("vis", "200"), "SSTV mode table 0: M: VIS code 200"},
        {segments("[]"), "SSTV mode table 0: M: no layout"},
        {segments("[[[\"sync\", 5]], [[\"sync\", 5.000001]]]"),
         "SSTV mode table 0: M: layouts differ in length"},
        {segments("[[[\"sync\", 0]]]"), "SSTV mode table 0: M: a segment has no length"},
        {segments("[[[\"sync\", 5], [\"tone\", -1, 1500], [\"tone\", 1, 1500]]]"),
         "SSTV mode table 0: M: a segment has no length"},
        {segments("[[[\"tone\", 5, 1500]]]"), "SSTV mode table 0: M: a scan has no sync pulse"},
        {segments("[[5]]"), "SSTV mode table 0: M: a segment is not a list"},
        {segments("[[[\"sync\"]]]"), "SSTV mode table 0: M: segment length is not a number"},
        {segments("[[[\"blank\", 5]]]"), "SSTV mode table 0: M: unknown segment blank"},
        {segments("[[[7, 5]]]"), "SSTV mode table 0: M: unknown segment 7"},
        {segments("[[[\"tone\", 5]]]"), "SSTV mode table 0: M: tone frequency is not a number"},
        {segments("[[[\"pixels\", 10]]]"), "SSTV mode table 0: M: unknown channel null"},
        {segments("[[[\"pixels\", 10, 5]]]"), "SSTV mode table 0: M: unknown channel 5"},
        {segments("[[[\"pixels\", 10, \"y\"]]]"), "SSTV mode table 0: M: unknown channel y"},
        {segments("[[[\"pixels\", 10, [1, \"a\"]]]]"),
         "SSTV mode table 0: M: unknown channel [1,\"a\"]"},
        {"[" + mode_json() + ", " + mode_json("vis", "45", "N") + ", " +
             mode_json("vis", "200", "Q") + "]",
         "SSTV mode table 2: Q: VIS code 200"},
        {"[" + mode_json() + ", " + mode_json() + "]", "two SSTV modes share a name"},
        {"[" + mode_json() + ", " + mode_json("", "", "N") + "]",
         "two SSTV modes share a VIS code"},
    };
    // The last case changes only the name, so both modes keep VIS 44. The table-2 case shows that
    // modes after a sound one are still checked and reported by index.
    for (const Case& c : cases) {
        auto parsed = parse_mode_tables(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), kWrap + c.message) << c.text;
    }
}

TEST(ModeTables, NotJsonNamesTheReadersError) {
    auto parsed = parse_mode_tables("[1, 2");
    ASSERT_FALSE(parsed.ok());
    // rfind at position 0 tests only for a prefix, since the JSON reader's own message follows the
    // fixed text.
    EXPECT_EQ(parsed.error().rfind(kWrap + "SSTV mode tables: ", 0), 0u) << parsed.error();
    // Text after an embedded NUL is not cut off: the whole input is parsed.
    std::string with_nul = "[]";
    with_nul.push_back('\0');
    EXPECT_NE(parse_mode_tables(with_nul).error(), kWrap + "no SSTV modes");
}

TEST(ModeTables, AcceptsTheEdgesAndTruncates) {
    // The first mode sits on the accepted edges: an empty name, vis 127.9, width 2048, and height
    // 16 with two lines per scan. A non-numeric leadInMs, an unknown field and extra values after
    // a sync's length all pass without error.
    auto parsed = parse_mode_tables(
        "[{\"name\": \"\", \"vis\": 127.9, \"width\": 2048, \"height\": 16, \"linesPerScan\": 2,"
        " \"colour\": \"yuv\", \"leadInMs\": \"abc\", \"extra\": 1,"
        " \"layouts\": [[[\"tone\", 1.5, 1500], [\"sync\", 9, 99, 99], [\"pixels\", 10, \"Y2\"]],"
        "               [[\"tone\", 1.5000001, 1900], [\"pixels\", 19, \"U\"]]]},"
        " {\"name\": \"w\", \"vis\": 0, \"width\": 320.7, \"height\": 256, \"linesPerScan\": 1,"
        "  \"colour\": \"rgb\", \"leadInMs\": 12, \"layouts\": [[[\"sync\", 4]]]}]");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const SstvMode& a = parsed.value()[0];
    EXPECT_EQ(a.name, "");
    // Fractional numbers are truncated: 127.9 becomes 127 here, and width 320.7 becomes 320 below.
    EXPECT_EQ(a.vis, 127);
    EXPECT_EQ(a.width, 2048);
    EXPECT_EQ(a.lines_per_scan, 2);
    EXPECT_EQ(a.colour, Colour::yuv);
    // A leadInMs that is not a number reads as 0 rather than being refused.
    EXPECT_EQ(a.lead_in_ms, 0);
    // scan_ms is layout 0's total, 1.5 + 9 + 10. sync_offset_ms is the 1.5 ms before its sync, and
    // sync_ms is the sync's 9 ms.
    EXPECT_DOUBLE_EQ(a.scan_ms, 20.5);
    EXPECT_DOUBLE_EQ(a.sync_offset_ms, 1.5);
    EXPECT_DOUBLE_EQ(a.sync_ms, 9);
    // The second layout has no sync segment and is still accepted, whereas a lone layout without
    // one is refused above.
    ASSERT_EQ(a.layouts.size(), 2u);
    EXPECT_EQ(a.layouts[0][2].channel, PixelChannel::Y2);
    // Layout 1's leading tone keeps its own frequency of 1900 Hz.
    EXPECT_EQ(a.layouts[1][0].hz, 1900);
    const SstvMode& b = parsed.value()[1];
    EXPECT_EQ(b.width, 320);
    EXPECT_EQ(b.lead_in_ms, 12);
    EXPECT_EQ(b.colour, Colour::rgb);
}

TEST(ModeTables, FindModeMatchesNamesExactly) {
    const std::string text = sstv_test::fixture_text();
    auto tiny = find_mode(text, "Tiny");
    ASSERT_TRUE(tiny.ok()) << tiny.error();
    // Tiny's 54 ms scan is the figure the encoder tests multiply by 16 lines.
    EXPECT_EQ(tiny->width, 16);
    EXPECT_EQ(tiny->vis, 33);
    EXPECT_DOUBLE_EQ(tiny->scan_ms, 54);
    // Lookup is case-sensitive, so "tiny" does not find "Tiny".
    EXPECT_EQ(find_mode(text, "tiny").error(), kWrap + "no mode called tiny");
    // A table that fails fails find_mode even for a sound mode in it.
    EXPECT_EQ(find_mode("[" + mode_json() + ", " + mode_json("vis", "300", "N") + "]", "M").error(),
              kWrap + "SSTV mode table 1: N: VIS code 300");
}

TEST(ModeTables, FixtureTimingsMatchThePublishedScanLengths) {
    struct Expect {
        const char* name;
        double scan_ms;
        double sync_offset_ms;
        int vis;
    };
    const Expect expected[] = {
        {"Martin M1", 446.446, 0, 44},
        {"Martin M2", 226.798, 0, 40},
        {"Scottie S1", 428.22, 279.48, 60},
        {"Scottie S2", 277.692, 179.128, 56},
        {"Scottie DX", 1050.3, 694.2, 76},
        {"Robot 36", 150, 0, 8},
        {"Robot 72", 300, 0, 12},
        {"PD 50", 388.16, 0, 93},
        {"PD 90", 703.04, 0, 99},
        {"PD 120", 508.48, 0, 95},
        {"PD 160", 804.416, 0, 98},
        {"PD 180", 754.24, 0, 96},
        {"PD 240", 1000, 0, 97},
        {"PD 290", 937.28, 0, 94},
    };
    const auto modes = sstv_test::fixture_modes();
    for (const Expect& e : expected) {
        const SstvMode* found = nullptr;
        // There is no break, so if two fixture modes shared a name the last one would be checked.
        for (const auto& m : modes) {
            if (m.name == e.name) found = &m;
        }
        ASSERT_NE(found, nullptr) << e.name;
        // The Scottie modes have a non-zero sync offset, with the sync partway through the scan,
        // e.g. 279.48 of 428.22 ms for Scottie S1. The others start each scan with it.
        EXPECT_NEAR(found->scan_ms, e.scan_ms, 1e-9) << e.name;
        EXPECT_NEAR(found->sync_offset_ms, e.sync_offset_ms, 1e-9) << e.name;
        EXPECT_EQ(found->vis, e.vis) << e.name;
    }
}

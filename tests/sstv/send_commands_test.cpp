// The sending rows in the router: a picture kept, sent, exported and saved
// through the table, the CW rows, and the page-load step.

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "../send/send_fixture.hpp"
#include "core/base64.hpp"
#include "cw/send_commands.hpp"
#include "eventually.hpp"
#include "router_harness.hpp"
#include "sstv/send_commands.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Puts an SstvManager and a CwManager, which share the fixture's inputs, into a router harness
// together with the registry. It then registers both command sets, so tests can call each command
// by name.
class SendCommands : public testing::SendTest {
  protected:
    void SetUp() override {
        SendTest::SetUp();
        sstv = std::make_shared<SstvManager>(app, inputs);
        cw = std::make_shared<CwManager>(inputs);
        host = std::make_unique<test::RouterHarness>(sink);
        host->state.manage(sstv);
        host->state.manage(cw);
        host->state.manage(registry);
        register_sstv_send_commands(host->router);
        register_cw_send_commands(host->router);
    }
    void TearDown() override {
        // Any send still running is stopped before the harness and the base fixture are torn down,
        // so a test that ends mid-send leaves nothing playing.
        stop_sstv_for_page_load(*sstv);
        stop_cw_for_page_load(*cw);
        host->shutdown();
        SendTest::TearDown();
    }
    // ok tells success, and text holds either the JSON answer or the error message.
    test::Answer call(const std::string& name, json args) {
        return host->call(name, std::move(args));
    }

    std::shared_ptr<SstvManager> sstv;
    std::shared_ptr<CwManager> cw;
    std::unique_ptr<test::RouterHarness> host;
};

TEST_F(SendCommands, APictureKeptIsSentExportedAndSavedThroughTheTable) {
    // This 2×2 picture's bytes are compared again after the save to Pictures below.
    auto png = testing::rgb_png(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    auto kept = call("sstv_keep_picture", {{"png", encode_base64(png)}});
    ASSERT_TRUE(kept.ok) << kept.text;
    const std::string url = json::parse(kept.text);
    EXPECT_EQ(url.rfind("sstv://localhost/send/picture-", 0), 0u) << url;
    EXPECT_EQ(call("sstv_keep_picture", {{"png", "%%"}}).text.rfind("invalid base64: ", 0), 0u);

    json options = {{"picture", url}, {"modesJson", testing::fixture_modes()}, {"mode", "Tiny"}};
    speak();
    EXPECT_EQ(call("sstv_send", {{"options", options}}).text, R"("phone")");
    EXPECT_EQ(call("sstv_is_sending", json::object()).text, "true");
    // While a picture is being sent, a CW send is refused, so only one of the two can transmit at
    // a time.
    EXPECT_EQ(call("cw_send", {{"options", {{"text", "E"}, {"wpm", 20}, {"pitchHz", 800}}}}).text,
              "Could not send CW: a picture is being sent");
    // Waits up to 20 seconds for one sstv-send-finished event. Afterwards sstv_is_sending is
    // false, and stopping while idle still answers null.
    ASSERT_TRUE(sink.wait_for("sstv-send-finished", 1, 20s));
    EXPECT_EQ(call("sstv_is_sending", json::object()).text, "false");
    EXPECT_EQ(call("sstv_stop_sending", json::object()).text, "null");

    // The name is cleaned for the file: "#" is dropped and the spaces around it close up, giving
    // Trip 1.wav in sstv-export, reachable under the /export prefix.
    auto exported = call("sstv_export_sound", {{"options", options}, {"name", "Trip #1"}});
    ASSERT_TRUE(exported.ok) << exported.text;
    auto e = json::parse(exported.text);
    EXPECT_EQ(e["uri"], "sstv://localhost/export/Trip 1.wav");
    EXPECT_EQ(e["path"], (app / "sstv-export" / "Trip 1.wav").string());

    // The user's Pictures folder comes from the XDG user folders.
    std::filesystem::create_directories(app / "config");
    {
        // The inner block closes the stream, so the file is complete before GLib reads it.
        std::ofstream dirs(app / "config" / "user-dirs.dirs");
        dirs << "XDG_PICTURES_DIR=\"" << (app / "Pictures").string() << "\"\n";
    }
    g_setenv("XDG_CONFIG_HOME", (app / "config").c_str(), TRUE);
    // GLib caches the special folders, so the cache must be reloaded after XDG_CONFIG_HOME
    // changes, or the old Pictures folder would still be used.
    g_reload_user_special_dirs_cache();
    // The kept picture's URL is resolved to its file, which is copied into the album folder under
    // Pictures with the given name. The answer is the new path.
    auto saved =
        call("sstv_save_to_photos", {{"path", url}, {"album", "Field Day"}, {"name", "first"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(json::parse(saved.text), (app / "Pictures" / "Field Day" / "first.png").string());
    EXPECT_EQ(testing::read_file(app / "Pictures" / "Field Day" / "first.png"), png);
    // A parent step after send/ does not resolve to any kept picture, so the save reports no such
    // picture.
    EXPECT_EQ(call("sstv_save_to_photos",
                   {{"path", "sstv://localhost/send/../x"}, {"album", ""}, {"name", ""}})
                  .text,
              "Could not save: no such picture");
}

TEST_F(SendCommands, LengthsAndRefusalsAnswerWithTheirTexts) {
    // Only the length is asked for, so the picture "x" need not exist.
    json options = {{"picture", "x"}, {"modesJson", testing::fixture_modes()}, {"mode", "Tiny"}};
    auto seconds = call("sstv_send_seconds", {{"options", options}});
    ASSERT_TRUE(seconds.ok) << seconds.text;
    auto mode = sstv::find_mode(testing::fixture_modes(), "Tiny");
    // The command must agree with send_seconds on the same mode with an empty identification, 20
    // WPM and 800 Hz.
    EXPECT_NEAR(json::parse(seconds.text).get<double>(), sstv::send_seconds(*mode, "", 20, 800),
                1e-12);
    options["mode"] = "Nope";
    EXPECT_FALSE(call("sstv_send_seconds", {{"options", options}}).ok);
    auto missing = call("sstv_send", {{"options", {{"picture", "x"}}}});
    // A missing field is reported by name, in the options parser's wording.
    EXPECT_NE(missing.text.find("missing field `modesJson`"), std::string::npos) << missing.text;

    // At 20 WPM a unit is 60 ms, so E's single dot lasts 0.06 s, and the answer adds 0.5 s to give
    // 0.56.
    EXPECT_EQ(
        call("cw_send_seconds", {{"options", {{"text", "E"}, {"wpm", 20}, {"pitchHz", 800}}}}).text,
        "0.56");
    // 70 WPM is refused, and the error names the value.
    EXPECT_EQ(call("cw_send", {{"options", {{"text", "E"}, {"wpm", 70}, {"pitchHz", 800}}}}).text,
              "Could not send CW: WPM 70");
    EXPECT_EQ(call("cw_is_sending", json::object()).text, "false");
    EXPECT_EQ(call("cw_stop_sending", json::object()).text, "null");
    // With nothing played, the position is 0.0 and stopping answers null.
    EXPECT_EQ(call("sstv_playback_position", json::object()).text, "0.0");
    EXPECT_EQ(call("sstv_stop_playing", json::object()).text, "null");
}

// A mode of 16 lines whose scan lasts `scan_ms`, with an optional lead-in.
std::string one_mode(double scan_ms, double lead_in_ms = 0) {
    // With 5 ms of sync and scan_ms - 5 of pixels, each line lasts scan_ms. With one_mode(1e9), 16
    // lines come to 1.6e10 ms, about 16000000 s of lines alone.
    return json::array({{{"name", "Long"},
                         {"vis", 33},
                         {"width", 16},
                         {"height", 16},
                         {"linesPerScan", 1},
                         {"colour", "rgb"},
                         {"leadInMs", lead_in_ms},
                         {"layouts", {{{"sync", 5}, {"pixels", scan_ms - 5, "R"}}}}}})
        .dump();
}

// The page chooses the mode tables and the text: a sound longer than an hour
// is refused before anything is made, and so is a text longer than a send takes.
TEST_F(SendCommands, SoundsLongerThanAnHourAreRefusedBeforeAnyIsMade) {
    auto png = testing::rgb_png(1, 1, {0x808080});
    const std::string url =
        json::parse(call("sstv_keep_picture", {{"png", encode_base64(png)}}).text);
    json options = {{"picture", url}, {"modesJson", testing::fixture_modes()}, {"mode", "Tiny"}};
    // This earlier export must survive every refusal below, which shows that a refused export does
    // not clear the folder.
    ASSERT_TRUE(call("sstv_export_sound", {{"options", options}, {"name", "kept"}}).ok);
    const auto kept = app / "sstv-export" / "kept.wav";
    ASSERT_TRUE(std::filesystem::exists(kept));

    const std::string too_long =
        "the sound would last 16000002 s, longer than the hour a send may last";
    struct Case {
        std::string modes;
        std::string cw_id;
        std::string why;
    };
    // Each case must fail both sstv_send and sstv_export_sound with the same reason. At 1.7e308 ms
    // per line the total overflows to inf, 65537 E's are one byte over the limit, and 12000 T's
    // make the identification alone push the sound past the hour.
    const Case cases[] = {
        {one_mode(1e9), "", too_long},
        // A lead-in far below zero shortens the length the page is told, not the sound.
        {one_mode(1e9, -1e12), "", too_long},
        {one_mode(1.7e308), "", "the sound would last inf s, longer than the hour a send may last"},
        {testing::fixture_modes(), std::string(65537, 'E'),
         "the identification is longer than the 65536 bytes a send takes"},
        {testing::fixture_modes(), std::string(12000, 'T'),
         "the sound would last 4323 s, longer than the hour a send may last"},
    };
    for (const auto& c : cases) {
        json o = {{"picture", url},
                  {"modesJson", c.modes},
                  {"mode", c.modes == testing::fixture_modes() ? "Tiny" : "Long"},
                  {"cwId", c.cw_id}};
        EXPECT_EQ(call("sstv_send", {{"options", o}}).text, "Could not send the picture: " + c.why);
        EXPECT_EQ(call("sstv_export_sound", {{"options", o}, {"name", "x"}}).text,
                  "Could not send the picture: " + c.why);
    }
    EXPECT_EQ(call("sstv_is_sending", json::object()).text, "false");
    EXPECT_TRUE(std::filesystem::exists(kept)) << "a refused export touched the folder";
    EXPECT_FALSE(std::filesystem::exists(app / "sstv-export" / "x.wav"));
    // The length is still answered as a number.
    json o = {{"picture", url}, {"modesJson", one_mode(1e9)}, {"mode", "Long"}};
    // The over-long mode is not refused here: sstv_send_seconds still answers its length as a
    // number.
    auto told = call("sstv_send_seconds", {{"options", o}});
    ASSERT_TRUE(told.ok) << told.text;
    EXPECT_NEAR(json::parse(told.text).get<double>(), 16000001.71, 1e-6);

    auto cw_send = [&](const std::string& text, double wpm) {
        return call("cw_send", {{"options", {{"text", text}, {"wpm", wpm}, {"pitchHz", 800}}}})
            .text;
    };
    EXPECT_EQ(cw_send(std::string(65537, 'E'), 20),
              "Could not send CW: the text is longer than the 65536 bytes a send takes");
    // A T with its letter gap is 6 units, or 0.36 s at 20 WPM, so 12000 of them take about 4320 s,
    // past the 3600 s limit.
    EXPECT_EQ(
        cw_send(std::string(12000, 'T'), 20),
        "Could not send CW: the sound would last 4321 s, longer than the hour a send may last");
    EXPECT_EQ(call("cw_is_sending", json::object()).text, "false");
    // The length of a long text is counted, never keyed.
    std::string paris;
    // The text is 1200000 bytes, far past the 65536 bytes a send takes, yet the length is still
    // answered.
    for (int i = 0; i < 200000; ++i)
        paris += "PARIS ";
    auto seconds =
        call("cw_send_seconds", {{"options", {{"text", paris}, {"wpm", 20}, {"pitchHz", 800}}}});
    ASSERT_TRUE(seconds.ok) << seconds.text;
    // PARIS with its word gap is 50 units, or 3.0 s at 20 WPM. The last 7-unit gap (0.42 s) is
    // dropped, and the same 0.5 s as for E is added.
    EXPECT_NEAR(json::parse(seconds.text).get<double>(), 200000 * 3.0 - 0.42 + 0.5, 1e-3);
}

// An export stops like a send: at sstv_stop_sending and at a page load, and
// the next export then runs.
TEST_F(SendCommands, AnExportStopsLikeASend) {
    auto png = testing::rgb_png(1, 1, {0x808080});
    const std::string url =
        json::parse(call("sstv_keep_picture", {{"png", encode_base64(png)}}).text);
    // Just under an hour of sound.
    json hour = {{"picture", url}, {"modesJson", one_mode(224000)}, {"mode", "Long"}};
    const auto file = app / "sstv-export" / "hour.wav";
    for (int round = 0; round < 2; ++round) {
        std::filesystem::remove_all(file.parent_path());  // the wait below sees this export's file
        // start runs the command without waiting. Its answer is read with get only after the stop.
        auto pending = host->start("sstv_export_sound", {{"options", hour}, {"name", "hour"}});
        // Stopped once it is under way: past its header.
        EXPECT_TRUE(test::eventually(
            [&] {
                std::error_code ec;
                return std::filesystem::exists(file, ec) &&
                       std::filesystem::file_size(file, ec) > 44;
            },
            60s));
        // Round 0 stops through the command and round 1 through the page-load step. Both must give
        // the same error and remove the partial file.
        if (round == 0)
            EXPECT_EQ(call("sstv_stop_sending", json::object()).text, "null");
        else
            stop_sstv_for_page_load(*sstv);
        EXPECT_EQ(pending.get().text,
                  "Could not send the picture: could not make the sound: stopped");
        EXPECT_FALSE(std::filesystem::exists(file)) << "the stopped export left its file";
    }
    json tiny = {{"picture", url}, {"modesJson", testing::fixture_modes()}, {"mode", "Tiny"}};
    // After two stopped exports a new one still succeeds, so a stop leaves nothing behind that
    // blocks the next export.
    EXPECT_TRUE(call("sstv_export_sound", {{"options", tiny}, {"name", "next"}}).ok);
}

TEST_F(SendCommands, APageLoadStopsTheSendsBeforeAnythingElse) {
    speak();
    json cw_options = {{"text", "PARIS PARIS PARIS"}, {"wpm", 20}, {"pitchHz", 800}};
    EXPECT_EQ(call("cw_send", {{"options", cw_options}}).text, R"("phone")");
    // The finished event is checked right after the call, without waiting. So the page-load stop
    // must have ended the CW send and emitted exactly one "stopped" event by the time it returns.
    stop_cw_for_page_load(*cw);
    ASSERT_EQ(sink.named("cw-send-finished").size(), 1u);
    EXPECT_EQ(sink.named("cw-send-finished")[0].payload["result"], "stopped");
    EXPECT_EQ(call("cw_is_sending", json::object()).text, "false");
}

}  // namespace
}  // namespace corvane

// The sending rows in the router: a picture kept, sent, exported and saved
// through the table, the CW rows, and the page-load step.

#include <glib.h>
#include <gtest/gtest.h>

#include <future>

#include "core/base64.hpp"
#include "cw/send_commands.hpp"
#include "router_harness.hpp"
#include "send_fixture.hpp"
#include "sstv/send_commands.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The router fixture adds an SSTV and a CW manager to SendTest's shared state. Both go into the
// harness state with the modem registry before the send commands are registered on its router.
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
        // Sends are stopped the way a page load stops them before the harness shuts down, and only
        // then does the base fixture tear down its own state.
        stop_sstv_for_page_load(*sstv);
        stop_cw_for_page_load(*cw);
        host->shutdown();
        SendTest::TearDown();
    }
    test::Answer call(const std::string& name, json args) {
        return host->call(name, std::move(args));
    }

    std::shared_ptr<SstvManager> sstv;
    std::shared_ptr<CwManager> cw;
    std::unique_ptr<test::RouterHarness> host;
};

TEST_F(SendCommands, APictureKeptIsSentExportedAndSavedThroughTheTable) {
    auto png = testing::rgb_png(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    auto kept = call("sstv_keep_picture", {{"png", encode_base64(png)}});
    ASSERT_TRUE(kept.ok) << kept.text;
    const std::string url = json::parse(kept.text);
    EXPECT_EQ(url.rfind("sstv://localhost/send/picture-", 0), 0u) << url;
    // Text that is not base64 is refused with this prefix.
    EXPECT_EQ(call("sstv_keep_picture", {{"png", "%%"}}).text.rfind("invalid base64: ", 0), 0u);

    json options = {{"picture", url}, {"modesJson", testing::fixture_modes()}, {"mode", "Tiny"}};
    speak();
    EXPECT_EQ(call("sstv_send", {{"options", options}}).text, R"("phone")");
    EXPECT_EQ(call("sstv_is_sending", json::object()).text, "true");
    // While the picture goes out, a CW send is refused with the picture as the reason.
    EXPECT_EQ(call("cw_send", {{"options", {{"text", "E"}, {"wpm", 20}, {"pitchHz", 800}}}}).text,
              "Could not send CW: a picture is being sent");
    ASSERT_TRUE(sink.wait_for("sstv-send-finished", 1, 20s));
    EXPECT_EQ(call("sstv_is_sending", json::object()).text, "false");
    // Stopping when nothing is being sent still answers null.
    EXPECT_EQ(call("sstv_stop_sending", json::object()).text, "null");

    // The export name "Trip #1" becomes the file "Trip 1.wav" in the sstv-export folder, and the
    // URI carries the same name.
    auto exported = call("sstv_export_sound", {{"options", options}, {"name", "Trip #1"}});
    ASSERT_TRUE(exported.ok) << exported.text;
    auto e = json::parse(exported.text);
    EXPECT_EQ(e["uri"], "sstv://localhost/export/Trip 1.wav");
    EXPECT_EQ(e["path"], (app / "sstv-export" / "Trip 1.wav").string());

    // The user's Pictures folder comes from the XDG user folders.
    std::filesystem::create_directories(app / "config");
    {
        // user-dirs.dirs points XDG_PICTURES_DIR at a folder in the app dir. With XDG_CONFIG_HOME
        // set to its folder and glib's cache reloaded, the save lands under it.
        std::ofstream dirs(app / "config" / "user-dirs.dirs");
        dirs << "XDG_PICTURES_DIR=\"" << (app / "Pictures").string() << "\"\n";
    }
    g_setenv("XDG_CONFIG_HOME", (app / "config").c_str(), TRUE);
    g_reload_user_special_dirs_cache();
    auto saved =
        call("sstv_save_to_photos", {{"path", url}, {"album", "Field Day"}, {"name", "first"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(json::parse(saved.text), (app / "Pictures" / "Field Day" / "first.png").string());
    // The saved file is the kept PNG byte for byte, in a folder named after the album.
    EXPECT_EQ(testing::read_file(app / "Pictures" / "Field Day" / "first.png"), png);
    // A path that climbs out of the send folder with .. is answered as no such picture.
    EXPECT_EQ(call("sstv_save_to_photos",
                   {{"path", "sstv://localhost/send/../x"}, {"album", ""}, {"name", ""}})
                  .text,
              "Could not save: no such picture");
}

TEST_F(SendCommands, LengthsAndRefusalsAnswerWithTheirTexts) {
    json options = {{"picture", "x"}, {"modesJson", testing::fixture_modes()}, {"mode", "Tiny"}};
    // The length needs only the mode, not a readable picture, so the name "x" is enough; it must
    // match sstv::send_seconds for Tiny with the arguments shown.
    auto seconds = call("sstv_send_seconds", {{"options", options}});
    ASSERT_TRUE(seconds.ok) << seconds.text;
    auto mode = sstv::find_mode(testing::fixture_modes(), "Tiny");
    EXPECT_NEAR(json::parse(seconds.text).get<double>(), sstv::send_seconds(*mode, "", 20, 800),
                1e-12);
    options["mode"] = "Nope";
    EXPECT_FALSE(call("sstv_send_seconds", {{"options", options}}).ok);
    auto missing = call("sstv_send", {{"options", {{"picture", "x"}}}});
    // A missing modesJson fails while the options are read, and the answer names the field.
    EXPECT_NE(missing.text.find("missing field `modesJson`"), std::string::npos) << missing.text;

    EXPECT_EQ(
        call("cw_send_seconds", {{"options", {{"text", "E"}, {"wpm", 20}, {"pitchHz", 800}}}}).text,
        "0.56");
    // 70 WPM is refused, and the answer names the speed.
    EXPECT_EQ(call("cw_send", {{"options", {{"text", "E"}, {"wpm", 70}, {"pitchHz", 800}}}}).text,
              "Could not send CW: WPM 70");
    EXPECT_EQ(call("cw_is_sending", json::object()).text, "false");
    EXPECT_EQ(call("cw_stop_sending", json::object()).text, "null");
    // With nothing playing, the position is 0 and stopping answers null.
    EXPECT_EQ(call("sstv_playback_position", json::object()).text, "0.0");
    EXPECT_EQ(call("sstv_stop_playing", json::object()).text, "null");
}

// stop_cw_for_page_load ends the send before it returns, so the finished event with result
// "stopped" is already recorded without any wait.
TEST_F(SendCommands, APageLoadStopsTheSendsBeforeAnythingElse) {
    speak();
    json cw_options = {{"text", "PARIS PARIS PARIS"}, {"wpm", 20}, {"pitchHz", 800}};
    EXPECT_EQ(call("cw_send", {{"options", cw_options}}).text, R"("phone")");
    stop_cw_for_page_load(*cw);
    ASSERT_EQ(sink.named("cw-send-finished").size(), 1u);
    EXPECT_EQ(sink.named("cw-send-finished")[0].payload["result"], "stopped");
    EXPECT_EQ(call("cw_is_sending", json::object()).text, "false");
}

}  // namespace
}  // namespace corvane

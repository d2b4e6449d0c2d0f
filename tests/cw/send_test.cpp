// The CW send job on the fake sound backend: both routes, positions in UTF-16
// offsets, refusals, stopping (while its output opens too), a stalled output,
// and a next send started from the end report.

#include <gtest/gtest.h>

#include <future>

#include "../send/send_fixture.hpp"
#include "cw/send_commands.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::SendTest;

// Builds options with the given text and speed; the other fields take fixed values, and the tests
// below override some of them by name.
cw::SendOptions morse(std::string text, double wpm = 40) {
    return cw::SendOptions{std::move(text), wpm, 0, 700, false, 0, std::nullopt, "", ""};
}

// "E" at 20 WPM comes to 0.56 s at 48 kHz. A spacing of 10 is used as given, while -3 falls back
// to the send speed of 20. A hold level of 0, above 1, negative or NaN gives a 0.1 share; 0.3 and
// 1 are kept.
TEST(CwSendPlan, SpeedsLengthsAndHoldShares) {
    auto e = cw::make_send_plan(morse("E", 20));
    EXPECT_EQ(e.spacing, 20);
    EXPECT_NEAR(*cw::cw_send_seconds_at_48k(e), 0.56, 1e-12);
    auto o = morse("E", 20);
    o.spacing_wpm = 10;
    EXPECT_EQ(cw::make_send_plan(o).spacing, 10);
    o.spacing_wpm = -3;
    EXPECT_EQ(cw::make_send_plan(o).spacing, 20);
    for (auto [level, share] : std::vector<std::pair<double, double>>{
             {0, 0.1}, {1.5, 0.1}, {-1, 0.1}, {NAN, 0.1}, {0.3, 0.3}, {1, 1}}) {
        o.hold_level = level;
        EXPECT_EQ(cw::make_send_plan(o).hold_share, share) << level;
    }
    // The emoji is a surrogate pair, so "😀AB" counts 2 + 1 + 1 = 4 UTF-16 units; "é" counts 1.
    EXPECT_EQ(cw::utf16_length("😀AB"), 4u);
    EXPECT_EQ(cw::utf16_length("é"), 1u);
}

// "😀 TEST" is 7 UTF-16 units, and the end report's position reaches 7. While it plays, a second CW
// send and a picture send are both refused. Progress positions never go down, and the slot is free
// once the end report arrives.
TEST_F(SendTest, CwOnThePhoneReachesTheEndOfTheTextAndRefusesOverlaps) {
    speak();
    auto via = send_cw(morse("😀 TEST"));
    ASSERT_TRUE(via) << via.error();
    EXPECT_EQ(*via, "phone");
    EXPECT_EQ(send_cw(morse("E")).error(), "Could not send CW: already sending");
    EXPECT_EQ(send_picture(picture()).error(), "Could not send the picture: CW is being sent");
    ASSERT_TRUE(heard.wait_for("cw-send-finished", 1, 20s));
    EXPECT_EQ(heard.named("cw-send-finished")[0].text,
              R"({"result":"sent","reason":"","via":"phone","position":7,"length":7})");
    uint64_t last = 0;
    for (auto& p : payloads("cw-send-progress")) {
        EXPECT_EQ(p["length"], 7);
        EXPECT_GE(p["position"].get<uint64_t>(), last);
        last = p["position"].get<uint64_t>();
    }
    EXPECT_FALSE(send_job_running(cw_slot()));
    EXPECT_TRUE(heard.named("cw-note").empty());
}

// Each refusal comes before the slot is claimed: a speed of 70, a spacing of 30 faster than the 20
// WPM send, and channel 5 with no modem running. Claiming the slot afterwards still succeeds.
TEST_F(SendTest, CwRefusalsClaimNothing) {
    EXPECT_EQ(send_cw(morse("E", 70)).error(), "Could not send CW: WPM 70");
    auto o = morse("E", 20);
    o.spacing_wpm = 30;
    EXPECT_EQ(send_cw(o).error(), "Could not send CW: spacing WPM 30 against 20");
    o = morse("E");
    o.channel = 5;
    EXPECT_EQ(send_cw(o).error(), "Could not send CW: the audio modem is not running");
    EXPECT_TRUE(claim_send_slot(inputs, "CW"));
}

// The text is 23 units long. Stopping once progress reaches 6 must give a "stopped" result with an
// empty reason, a position from 6 up to 22, and no note.
TEST_F(SendTest, CwStoppedMidwayReportsWhereItGot) {
    speak();
    ASSERT_TRUE(send_cw(morse("PARIS PARIS PARIS PARIS", 20)));
    ASSERT_TRUE(test::eventually(
        [&] {
            auto p = payloads("cw-send-progress");
            return !p.empty() && p.back()["position"].get<uint64_t>() >= 6;
        },
        20s));
    stop_send_job(cw_slot());
    ASSERT_TRUE(heard.wait_for("cw-send-finished", 1, 20s));
    auto f = payloads("cw-send-finished")[0];
    EXPECT_EQ(f["result"], "stopped");
    EXPECT_EQ(f["reason"], "");
    EXPECT_GE(f["position"].get<uint64_t>(), 6u);
    EXPECT_LT(f["position"].get<uint64_t>(), 23u);
    EXPECT_TRUE(heard.named("cw-note").empty());
}

// A stall ends the send as "failed" and posts exactly one note prefixed "CW not sent: ". The slot
// can then be claimed for another kind of send.
TEST_F(SendTest, CwToAStalledOutputFailsWithANote) {
    ++streams_built;  // nobody plays this output
    ASSERT_TRUE(send_cw(morse("PARIS", 20)));
    ASSERT_TRUE(heard.wait_for("cw-send-finished", 1, 20s));
    const std::string stall = "the sound output stopped taking audio during the transmission";
    auto f = payloads("cw-send-finished")[0];
    EXPECT_EQ(f["result"], "failed");
    EXPECT_EQ(f["reason"], stall);
    auto notes = payloads("cw-note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["text"], "CW not sent: " + stall);
    EXPECT_TRUE(claim_send_slot(inputs, "a picture"));
}

// A page load while a send's output is still opening on a sound server that
// never answers: the cleanup ends at once, not at the open's deadline (an
// hour here), and the send ends as stopped. The devices that open later are
// closed again.
TEST_F(SendTest, APageLoadEndsACwSendWhoseOutputIsStillOpening) {
    // The fake backend holds every output open, and the player's open deadline is one hour.
    // end_send_job must return within the 60 s wait, well before that deadline.
    fake->hold_builds(true);
    auto c = cw_context();
    c.player = system_send_player(std::chrono::hours(1));
    ASSERT_TRUE(cw::start_cw_send(std::move(c), morse("PARIS"), *registry));
    ASSERT_TRUE(fake->wait_for_log("build output spk"));
    auto page_load = std::async(std::launch::async, [&] {
        end_send_job(cw_slot(), cw_generation);  // returns once the thread has ended
    });
    const bool ended_while_held = page_load.wait_for(60s) == std::future_status::ready;
    // Releasing the hold lets the pending open finish either way, so page_load.get() cannot hang.
    fake->hold_builds(false);
    page_load.get();
    EXPECT_TRUE(ended_while_held) << "the page load waited for the open";
    ASSERT_EQ(heard.named("cw-send-finished").size(), 1u);
    EXPECT_EQ(heard.named("cw-send-finished")[0].text,
              R"({"result":"stopped","reason":"","via":"phone","position":0,"length":5})");
    EXPECT_TRUE(heard.named("cw-note").empty());
    // The output that opened after the send ended shows up as stream 0 and must end up closed.
    auto late = fake->stream(0);
    ASSERT_TRUE(late);
    EXPECT_TRUE(test::eventually([&] { return late->closed(); }));
}

TEST_F(SendTest, CwNextSendFromTheEndReportAndThroughAModem) {
    // Sending through a looped channel's id reports "audio-channel" as the route.
    const uint32_t id = start_looped();  // VOX: nothing to key
    auto o = morse("E");
    o.channel = id;
    std::optional<Result<std::string>> second;
    // Starts the second send from inside the first end report; it succeeds only if the slot is
    // already free when that report is emitted.
    heard.hook = [&](std::string_view name, const nlohmann::ordered_json&) {
        if (name == "cw-send-finished" && !second) second = send_cw(o);
    };
    auto via = send_cw(o);
    ASSERT_TRUE(via) << via.error();
    EXPECT_EQ(*via, "audio-channel");
    ASSERT_TRUE(heard.wait_for("cw-send-finished", 2, 30s));
    ASSERT_TRUE(second && *second) << (second ? second->error() : "no second send");
    for (auto& f : payloads("cw-send-finished")) {
        EXPECT_EQ(f["result"], "sent");
        EXPECT_EQ(f["via"], "audio-channel");
        // "E" is one unit, so every finished send reports position 1.
        EXPECT_EQ(f["position"], 1);
    }
}

}  // namespace
}  // namespace corvane

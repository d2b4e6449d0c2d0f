// The SSTV send job on the fake sound backend: both routes, the refusals,
// progress parts, stopping, keying, the page load, and a next send started
// from the end report.

#include <gtest/gtest.h>

#include "send_fixture.hpp"
#include "sstv/send_commands.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::SendTest;

TEST_F(SendTest, APhonePictureIsSentOnceAndRefusesOverlappingSends) {
    speak();
    auto via = send_picture(picture());
    ASSERT_TRUE(via) << via.error();
    EXPECT_EQ(*via, "phone");
    EXPECT_TRUE(send_job_running(sstv_slot()));
    EXPECT_EQ(send_picture(picture()).error(),
              "Could not send the picture: a picture is already being sent");
    cw::SendOptions k{"K", 20, 0, 800, false, 0, std::nullopt, "", ""};
    EXPECT_EQ(send_cw(k).error(), "Could not send CW: a picture is being sent");

    ASSERT_TRUE(heard.wait_for("sstv-send-finished", 1, 20s));
    EXPECT_EQ(heard.named("sstv-send-finished")[0].text,
              R"({"result":"sent","reason":"","via":"phone","mode":"Tiny","linesSent":16,)"
              R"("height":16})");
    EXPECT_FALSE(send_job_running(sstv_slot()));
    EXPECT_TRUE(heard.named("sstv-note").empty());
    auto progress = payloads("sstv-send-progress");
    ASSERT_FALSE(progress.empty());
    for (auto& p : progress)
        EXPECT_EQ(p["part"], "picture");
    EXPECT_TRUE(claim_send_slot(inputs, "CW"));  // the slot is free again
}

TEST_F(SendTest, ANextSendIsAcceptedFromTheEndReport) {
    speak();
    speak();
    std::optional<Result<std::string>> second;
    heard.hook = [&](std::string_view name, const nlohmann::ordered_json&) {
        if (name == "sstv-send-finished" && !second) second = send_picture(picture());
    };
    ASSERT_TRUE(send_picture(picture()));
    ASSERT_TRUE(heard.wait_for("sstv-send-finished", 2, 40s));
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(*second) << second->error();
    for (auto& f : payloads("sstv-send-finished"))
        EXPECT_EQ(f["result"], "sent");
}

TEST_F(SendTest, AnUnknownModemLeavesTheSlotFree) {
    auto o = picture();
    o.channel = 9;
    EXPECT_EQ(send_picture(o).error(),
              "Could not send the picture: the audio modem is not running");
    EXPECT_TRUE(claim_send_slot(inputs, "a picture"));
    o.picture = "gone.png";
    EXPECT_EQ(send_picture(o).error().rfind("Could not send the picture: no picture at ", 0), 0u);
}

TEST_F(SendTest, LengthsAndKeyingLimits) {
    auto mode = sstv::find_mode(
        R"([{"name":"Slow","vis":1,"width":320,"height":240,"linesPerScan":1,"colour":"rgb",)"
        R"("layouts":[[["sync",100],["pixels",400,"G"]]]}])",
        "Slow");
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_NEAR(sstv::send_seconds(*mode, "", 20, 800), 121.71, 1e-9);
    EXPECT_NEAR(sstv::send_seconds(*mode, "  \t", 20, 800), 121.71, 1e-9);
    // E at 20 WPM is 60 ms, and 0.1 s of silence comes before it.
    EXPECT_NEAR(sstv::send_seconds(*mode, " E ", 20, 800), 121.71 + 0.16, 1e-9);
    EXPECT_NEAR(sstv::send_seconds(*mode, "E", 99, 800), 121.71, 1e-9);  // refused speed: no id

    EXPECT_EQ(send_keying_limit(121.71), 151710ms);
    EXPECT_EQ(send_keying_limit(-1e9), 0ms);
    EXPECT_EQ(send_keying_limit(NAN), 0ms);
    EXPECT_EQ(send_keying_limit(1e300), std::chrono::milliseconds::max());
}

TEST_F(SendTest, ProgressShowsTheIdentificationOnceThePictureIsDone) {
    for (const std::string id : {"N0CALL", "   "}) {
        const size_t from = heard.named("sstv-send-progress").size();
        const size_t ended = heard.named("sstv-send-finished").size();
        SendContext c = sstv_context();
        c.progress_every = 1ms;
        // Pulls the sound block by block, letting one progress report through after each.
        c.player.pump = [this](PlayQueue&, uint32_t, const BlockSource& source, std::stop_token,
                               std::chrono::nanoseconds) -> Result<bool> {
            while (source()) {
                const size_t seen = heard.named("sstv-send-progress").size();
                heard.wait_for("sstv-send-progress", seen + 1, 30s);
            }
            return true;
        };
        ++streams_built;
        ASSERT_TRUE(sstv::start_sstv_send(c, picture(id), resolver(), *registry));
        ASSERT_TRUE(heard.wait_for("sstv-send-finished", ended + 1, 20s));
        bool saw_id = false;
        auto all = payloads("sstv-send-progress");
        for (auto& p :
             std::vector<nlohmann::json>(all.begin() + static_cast<ptrdiff_t>(from), all.end())) {
            const bool done = p["linesSent"].get<uint64_t>() >= 16;
            EXPECT_EQ(p["part"], id == "N0CALL" && done ? "id" : "picture") << p.dump();
            saw_id |= p["part"] == "id";
        }
        EXPECT_EQ(saw_id, id == "N0CALL");
    }
}

TEST_F(SendTest, ThroughAModemTheTransmitterIsKeyedOnceAndNeverWhenStoppedWhileWaiting) {
    auto log = std::make_shared<keying_testing::LineLog>();
    deps->open_keying = [log](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
        OpenedKeying k;
        k.line = std::make_unique<keying_testing::FakeLine>(log);
        k.text = "RTS on /dev/ttyUSB0";
        k.kind = "serial";
        return k;
    };
    const uint32_t id = start_looped();
    auto o = picture("K");
    o.channel = id;
    auto via = send_picture(o);
    ASSERT_TRUE(via) << via.error();
    EXPECT_EQ(*via, "audio-channel");
    ASSERT_TRUE(heard.wait_for("sstv-send-finished", 1, 30s));
    EXPECT_EQ(payloads("sstv-send-finished")[0]["result"], "sent");
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"on", "off"}));

    // A carrier keeps the channel busy; the stop raised while the send waits
    // for it is seen once the channel clears, before anything is keyed.
    afsk::KissParams long_head;
    long_head.txdelay = 255;
    loops.back()->set_extra(afsk::build_burst({testing::ui_frame("carrier")}, long_head,
                                              afsk::vhf1200(), 0, 48000, 0.5));
    ASSERT_TRUE(
        test::eventually([&] { return modem_stats(*registry, id)["channelBusy"] == true; }, 30s));
    ASSERT_TRUE(send_picture(o));
    stop_send_job(sstv_slot());
    loops.back()->set_extra({});
    ASSERT_TRUE(heard.wait_for("sstv-send-finished", 2, 30s));
    EXPECT_EQ(heard.named("sstv-send-finished")[1].text,
              R"({"result":"stopped","reason":"","via":"audio-channel","mode":"Tiny",)"
              R"("linesSent":0,"height":16})");
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"on", "off"}));
    EXPECT_TRUE(heard.named("sstv-note").empty());
}

TEST_F(SendTest, APageLoadStopsASendThatIsRunningOrStillStarting) {
    speak();
    ASSERT_TRUE(send_picture(picture()));
    end_send_job(sstv_slot(), sstv_generation);  // returns once the thread has ended
    ASSERT_EQ(heard.named("sstv-send-finished").size(), 1u);
    EXPECT_EQ(payloads("sstv-send-finished")[0]["result"], "stopped");
    EXPECT_EQ(sstv_job, nullptr);

    // A send whose command began before the page load stops itself.
    speak();
    auto c = sstv_context();
    c.generation_seen = sstv_generation.load() - 1;
    ASSERT_TRUE(sstv::start_sstv_send(c, picture(), resolver(), *registry));
    ASSERT_TRUE(heard.wait_for("sstv-send-finished", 2, 20s));
    EXPECT_EQ(payloads("sstv-send-finished")[1]["result"], "stopped");
}

TEST_F(SendTest, AFailedSendIsNotedAndFreesTheSlot) {
    fake->set_default(Flow::Render, std::nullopt);
    ASSERT_TRUE(send_picture(picture()));
    ASSERT_TRUE(heard.wait_for("sstv-send-finished", 1, 20s));
    auto f = payloads("sstv-send-finished")[0];
    EXPECT_EQ(f["result"], "failed");
    ASSERT_FALSE(f["reason"].get<std::string>().empty());
    auto notes = payloads("sstv-note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["text"], "SSTV not sent: " + f["reason"].get<std::string>());
    EXPECT_FALSE(send_job_running(sstv_slot()));
    EXPECT_TRUE(claim_send_slot(inputs, "CW"));
}

// A send that fails at once frees the slot and reports its end from its own
// thread; the page may start the next send from that report before the first
// send's start, held up by the scheduler, has filed its job. Filed late, the
// first job must not replace the running one, which started later.
TEST(SendJobSlotOrder, AJobFiledLateNeverReplacesALaterSend) {
    std::mutex mu;
    std::shared_ptr<SendJob> held;
    SendJobSlot slot{mu, held};
    std::mutex release_mu;
    std::condition_variable release_cv;
    bool release = false;
    auto earlier = std::make_shared<SendJob>();
    earlier->order = 1;
    ASSERT_TRUE(earlier->thread.start("", [] {}));
    earlier->finished->store(true);
    auto later = std::make_shared<SendJob>();
    later->order = 2;
    ASSERT_TRUE(later->thread.start("", [&] {
        std::unique_lock lock(release_mu);
        release_cv.wait(lock, [&] { return release; });
    }));

    store_send_job(slot, later);
    store_send_job(slot, std::move(earlier));
    EXPECT_EQ(held, later);
    EXPECT_FALSE(later->thread.stop_requested());
    EXPECT_TRUE(send_job_running(slot));
    {
        std::lock_guard lock(release_mu);
        release = true;
    }
    release_cv.notify_all();
    later.reset();
    held.reset();  // joins the later thread
}

}  // namespace
}  // namespace corvane

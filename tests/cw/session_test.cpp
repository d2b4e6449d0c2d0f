/*
 * Feeds synthetic Morse audio at 12 kHz through a CwSession and checks its cw-heard events and its
 * shared CwStatus, plus the pure helpers cw_pattern, clamp_cw_range and read_cw_start_options.
 * SessionRun wires a recorder's sink and a clock derived from the recorder's audio time into the
 * session. feed cuts the audio into blocks and advances that time after each block, so event times
 * follow the audio rather than the wall clock.
 */
#include <gtest/gtest.h>

#include "../sstv/support.hpp"
#include "cw/listener.hpp"

namespace corvane {
namespace {

using namespace testing;

constexpr double kRate = 12000;

struct SessionRun {
    Recorded rec;
    std::shared_ptr<CwStatus> status = std::make_shared<CwStatus>();
    // The clock reports rec.now in milliseconds, which is why startedAt is compared against
    // seconds × 1000.
    CwSession session{12000,
                      300,
                      2500,
                      status,
                      rec.fn(),
                      CwSession::Clock{[this] { return static_cast<uint64_t>(rec.now * 1000); }, nullptr}};
    // 480 samples is 40 ms at 12 kHz; the last block may be shorter. rec.now advances after each
    // block is processed.
    void feed(const std::vector<float>& audio, size_t block = 480) {
        for (size_t i = 0; i < audio.size(); i += block) {
            size_t n = std::min(block, audio.size() - i);
            session.process_block(std::span(audio).subspan(i, n));
            rec.now += static_cast<double>(n) / kRate;
        }
    }
};

// Each over is one growing text with a final copy once the text stood still
// for 6 s of audio; the next over starts anew with its own number and start.
TEST(CwSession, OversEndAfterSixQuietSeconds) {
    // 1 s of silence, "CQ", 7 s of silence, "DE AB1CD", then 7 s more: each quiet stretch is
    // longer than the 6 s that ends an over.
    std::vector<float> audio;
    append_silence(audio, 1, kRate);
    append_morse(audio, "CQ", kRate);
    const double first_end = static_cast<double>(audio.size()) / kRate;
    append_silence(audio, 7, kRate);
    append_morse(audio, "DE AB1CD", kRate);
    append_silence(audio, 7, kRate);

    SessionRun run;
    run.feed(audio);
    auto heard = run.rec.sink.named("cw-heard");
    std::vector<std::string> finals;
    uint32_t last_over = 0;
    double final_time = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        const auto& p = heard[i].payload;
        // Over numbers never go back, and final_time keeps the recorded time of the first final
        // event.
        EXPECT_GE(p["over"].get<uint32_t>(), last_over);
        last_over = p["over"];
        if (p["final"].get<bool>()) {
            finals.push_back(p["text"]);
            if (finals.size() == 1) final_time = run.rec.times[i].second;
        }
        // Every payload's text begins with the "over" key, so the key order is fixed.
        EXPECT_EQ(heard[i].text.rfind("{\"over\":", 0), 0u);
        EXPECT_TRUE(p["startedAt"].is_number_float()) << heard[i].text;
    }
    ASSERT_EQ(finals, (std::vector<std::string>{"CQ", "DE AB1CD"}));
    EXPECT_EQ(last_over, 2u);
    // The text last changed near the end of the first over's sound.
    EXPECT_GT(final_time, first_end + 5.0);
    EXPECT_LT(final_time, first_end + 7.0);
    // The second over started at its first character, not at the first over.
    const auto& second = heard.back().payload;
    // The second over's start lies after the first over's end plus 6 s, so it is not carried over
    // from the first.
    EXPECT_GT(second["startedAt"].get<double>(), (first_end + 6) * 1000);
    EXPECT_NEAR(second["pitchHz"].get<double>(), 800, 20);
    EXPECT_NEAR(second["wpm"].get<double>(), 20, 3);
}

// The channel's end closes the over with its final event and clears the status.
TEST(CwSession, EndingMidOverGivesTheFinalEvent) {
    std::vector<float> audio;
    append_silence(audio, 1, kRate);
    append_morse(audio, "TEST", kRate);
    SessionRun run;
    run.feed(audio);
    const auto heard = run.status->snapshot();
    EXPECT_TRUE(heard.pitch);
    EXPECT_FALSE(heard.pattern.empty());
    ASSERT_FALSE(run.rec.sink.named("cw-heard").empty());
    // Before end() the latest event is not final, even though a pitch and a pattern are already
    // showing.
    EXPECT_FALSE(run.rec.sink.named("cw-heard").back().payload["final"].get<bool>());
    run.session.end();
    auto last = run.rec.sink.named("cw-heard").back().payload;
    EXPECT_TRUE(last["final"].get<bool>());
    EXPECT_EQ(last["text"], "TEST");
    const auto ended = run.status->snapshot();
    EXPECT_TRUE(ended.pattern.empty());
    EXPECT_FALSE(ended.pitch);
    EXPECT_EQ(ended.level, 0.0f);
}

// With a dot of 60 the cases pin the thresholds. A mark of 119 is a dot and 120 a dash. A gap of
// 60 adds nothing, 120 gives a letter space, and 299 vs 300 separates a letter space from " / ". A
// leading gap is dropped.
TEST(CwSession, PatternOfElements) {
    using E = cw::TimedElement;
    const double dot = 60;
    struct Case {
        std::deque<E> elements;
        std::string pattern;
    };
    std::deque<E> long_run;
    // 30 dots joined by 29 word gaps make 30 + 29 × 3 = 117 characters. The cut keeps at most 40,
    // and a partial " / " at the front is removed, so 37 are left.
    for (int i = 0; i < 30; ++i) {
        if (i > 0) long_run.push_back({false, 400});  // a word gap each time: " / "
        long_run.push_back({true, 60});
    }
    const std::vector<Case> cases = {
        {{}, ""},
        {{{false, 500}, {true, 60}, {false, 60}, {true, 180}}, ".-"},
        {{{true, 119}, {false, 120}, {true, 120}}, ". -"},
        {{{true, 60}, {false, 299}, {true, 60}, {false, 300}, {true, 60}}, ". . / ."},
        // 117 characters: the last 40 begin inside a " / ", which goes.
        {long_run, ". / . / . / . / . / . / . / . / . / ."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cw_pattern(c.elements, dot), c.pattern);
    auto cut = cw_pattern(long_run, dot);
    EXPECT_LE(cut.size(), 40u);
    EXPECT_EQ(cut.front(), '.');
}

// Ranges are moved inside 300–2500 Hz and kept at least 100 Hz wide. For example, 100–150 becomes
// 300–400, 2450–2500 becomes 2400–2500, and 800–9000 is cut to 800–2500.
TEST(CwSession, RangeClamps) {
    struct Case {
        double min, max, lo, hi;
    };
    for (auto c :
         {Case{100, 150, 300, 400}, Case{2450, 2500, 2400, 2500}, Case{300, 2500, 300, 2500},
          Case{500, 550, 500, 600}, Case{800, 9000, 800, 2500}}) {
        auto [lo, hi] = clamp_cw_range(c.min, c.max);
        EXPECT_EQ(lo, c.lo) << c.min << " " << c.max;
        EXPECT_EQ(hi, c.hi) << c.min << " " << c.max;
    }
}

// Unknown keys are ignored and a missing minHz defaults to 300. An array is refused even when its
// entries could fill the fields, and a wrongly typed field fails.
TEST(CwSession, OptionsReadFromAnObjectOnly) {
    auto o = read_cw_start_options(nlohmann::json::parse(R"({"maxHz": 900, "x": 1})"));
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->min_hz, 300);
    EXPECT_EQ(o->max_hz, 900);
    auto l = read_cw_start_options(nlohmann::json::parse(R"([400, 1200, "pulse:x", "X", true])"));
    EXPECT_EQ(l.error(), "invalid type: sequence, expected struct StartOptions");
    auto bad = read_cw_start_options(nlohmann::json::parse(R"({"minHz": "low"})"));
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace corvane

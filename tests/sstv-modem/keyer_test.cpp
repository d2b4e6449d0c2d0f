#include <gtest/gtest.h>

#include "corvane/cw/keyer.hpp"

using namespace corvane::cw;

namespace {

struct Recorder {
    std::vector<std::pair<bool, double>> runs;
    Keyer::Change callback() {
        return [this](bool down, double ms) { runs.emplace_back(down, ms); };
    }
};

// Pushes a Morse pattern as runs with the given dot, gaps of one dot inside a
// character, three between characters and seven between words ('/').
void key(CwTiming& t, const std::string& patterns, double dot) {
    bool first = true;
    for (char c : patterns) {
        if (c == ' ') {
            t.push(false, 2 * dot);  // with the one-dot gap below: three in all
        } else if (c == '/') {
            t.push(false, 6 * dot);
        } else {
            if (!first) t.push(false, dot);
            t.push(true, c == '.' ? dot : 3 * dot);
            first = false;
        }
    }
}

}  // namespace

TEST(Keyer, NeedsATuneAndAFullEnoughWindow) {
    Recorder r;
    Keyer k(12000, r.callback());
    for (int i = 0; i < 3000; ++i)
        k.step(i % 200 < 100 ? 1.0 : 0.0);
    EXPECT_TRUE(r.runs.empty());  // no tone: never keys
    k.tune(700);
    for (int i = 0; i < 399; ++i)
        k.step(i % 200 < 100 ? 1.0 : 0.0);
    EXPECT_TRUE(r.runs.empty());  // less than 400 ms in the window
    EXPECT_EQ(k.peak_level(), 0);
}

TEST(Keyer, HysteresisBetweenFloorAndPeak) {
    Recorder r;
    Keyer k(12000, r.callback());
    k.tune(700);
    // 60 % zeros and 40 % ones: floor 0, peak 1.
    for (int i = 0; i < 1000; ++i)
        k.step(i < 600 ? 0.0 : 1.0);
    EXPECT_EQ(k.floor_level(), 0);
    EXPECT_EQ(k.peak_level(), 1);
    r.runs.clear();
    k.set_key_up();
    struct Step {
        double x;
        bool down;
    };
    for (const Step& s : {Step{0.5, false}, Step{0.56, true}, Step{0.45, true}, Step{0.41, true},
                          Step{0.39, false}, Step{0.54, false}}) {
        k.step(s.x);
        EXPECT_EQ(k.key_down(), s.down) << s.x;
    }
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].first, false);
    EXPECT_EQ(r.runs[1], std::make_pair(true, 3.0));
}

TEST(Keyer, SteadyLevelEndsARunningMark) {
    Recorder r;
    Keyer k(12000, r.callback());
    k.tune(700);
    for (int i = 0; i < 1000; ++i)
        k.step(i < 600 ? 0.0 : 1.0);
    k.step(1.0);
    ASSERT_TRUE(k.key_down());
    // A steady level pulls the floor up to the peak: the mark ends.
    for (int i = 0; i < 3000 && k.key_down(); ++i)
        k.step(1.0);
    EXPECT_FALSE(k.key_down());
    EXPECT_TRUE(r.runs.back().first);
}

TEST(CwTiming, GlitchesMergeIntoTheRunAroundThem) {
    CwTiming t;
    t.push(true, 60);
    t.push(false, 3);
    t.push(true, 40);
    ASSERT_EQ(t.elements().size(), 1u);
    EXPECT_EQ(t.elements()[0].duration, 103);
    t.push(false, 60);
    EXPECT_EQ(t.elements().size(), 2u);
    t.push(true, 0);  // nothing of no length
    t.push(true, -5);
    EXPECT_EQ(t.elements().size(), 2u);
}

TEST(CwTiming, DotEstimates) {
    struct Case {
        std::vector<std::pair<bool, double>> runs;
        double dot;
    };
    const Case cases[] = {
        {{{true, 60}, {false, 60}, {true, 180}}, 60},
        {{{true, 10}, {false, 60}, {true, 60}}, 60},
        {{{true, 150}, {false, 50}, {true, 150}, {false, 50}, {true, 150}}, 50},
        {{{true, 50}, {false, 50}, {true, 50}, {false, 50}, {true, 50}}, 50},
        {{{true, 150}}, 50},
        {{{true, 90}}, 90},
        // A flicker as the first mark, then "M E" with a dot of 40 ms: the dot
        // comes from the Morse alone, not from the middle of its marks.
        {{{true, 3}, {false, 700}, {true, 120}, {false, 40}, {true, 120}, {false, 120}, {true, 40}},
         40},
        // A tuning carrier, then "DE" at 25 WPM: the carrier sets no dot, so
        // the Morse after it is not merged into one ever longer mark.
        {{{true, 1000},
          {false, 300},
          {true, 144},
          {false, 48},
          {true, 48},
          {false, 48},
          {true, 48},
          {false, 144},
          {true, 48}},
         48},
    };
    for (const Case& c : cases) {
        CwTiming t;
        for (auto [mark, ms] : c.runs)
            t.push(mark, ms);
        ASSERT_TRUE(t.dot().has_value());
        EXPECT_DOUBLE_EQ(*t.dot(), c.dot) << c.runs.size() << " runs";
    }
}

TEST(CwTiming, DecodesTextAndTidiesSpaces) {
    CwTiming t;
    t.push(false, 500);  // a space before any mark is ignored
    EXPECT_TRUE(t.elements().empty());
    key(t, "-.-. --.- / -.--. / ........", 60);
    t.push(false, 700);
    t.push(true, 60);
    t.push(false, 900);
    EXPECT_EQ(t.text(true), "CQ <KN> * E");
    EXPECT_EQ(t.text(false), "CQ <KN> * E");
    CwTiming open;
    key(open, "-.-. --.-", 60);
    EXPECT_EQ(open.text(false), "C");
    EXPECT_EQ(open.text(true), "CQ");
}

TEST(CwTiming, CommitsAtAWordGapAfterFourHundredElements) {
    CwTiming t;
    // 401 elements: E's with character gaps, a word gap at index 150.
    t.push(true, 60);
    for (int i = 1; i < 401; i += 2) {
        t.push(false, i == 149 ? 420 : 180);
        t.push(true, 60);
    }
    // The 401st element triggers the commit; the first word gap at index 100 or
    // later (149) ends the committed stretch.
    EXPECT_EQ(t.committed(), std::string(75, 'E') + " ");
    EXPECT_EQ(t.elements().size(), 401u - 150u);
    EXPECT_EQ(t.text(true), std::string(75, 'E') + " " + std::string(126, 'E'));
}

TEST(CwTiming, CommitsUpToTheLastCharacterGapWithoutAWordGap) {
    CwTiming t;
    t.push(true, 60);
    for (int i = 1; i < 401; i += 2) {
        t.push(false, 180);
        t.push(true, 60);
    }
    // Nothing is dropped undecoded: every E is in the text.
    EXPECT_EQ(t.text(true), std::string(201, 'E'));
    EXPECT_LT(t.elements().size(), 10u);
}

TEST(CwTiming, ResetCommitsWhatItHeldAndTidies) {
    CwTiming t;
    key(t, "- . ... - / -.. .", 60);
    t.reset();
    EXPECT_FALSE(t.dot().has_value());
    EXPECT_TRUE(t.elements().empty());
    EXPECT_EQ(t.text(false), "TEST DE");
    key(t, "-.-", 50);
    EXPECT_EQ(t.text(true), "TEST DE K");
    // Before a re-lock only whole characters are committed; the rest is told back
    // as the time from the middle of the last character gap.
    CwTiming u;
    key(u, ". / - -", 60);  // 60 + 420 + 180 + 180 + 180 ms
    EXPECT_EQ(u.reset_to_last_character().value(), 90 + 180);
    EXPECT_EQ(u.text(false), "E T");
    EXPECT_FALSE(u.reset_to_last_character().has_value());
}

// Dropping the newest runs (what another signal keyed after a call, its
// flickers merged into the quiet) cuts into the quiet before them rather
// than taking it whole: it still ends the call's last character, which a
// re-lock then keeps.
TEST(CwTiming, DroppingTheNewestKeepsTheQuietBeforeThem) {
    CwTiming t;
    key(t, "-.- / -.-", 60);
    t.push(false, 2000);
    t.drop_last(100);
    EXPECT_EQ(t.text(false), "K K");
    ASSERT_TRUE(t.reset_to_last_character().has_value());
    EXPECT_EQ(t.text(false), "K K");
}

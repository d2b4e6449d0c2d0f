/*
 * Checks the Morse table and MorseSender: the table's order and both lookups, the speed and
 * hold-share checks, plain and Farnsworth timing, how text is split into characters and prosigns,
 * the text positions and progress counter during fill, the rendered audio, and that seconds_of
 * predicts total_seconds without building a sender. The helper keyed turns a sender's elements
 * back into dots and dashes, and make builds a sender at 20 WPM, 700 Hz and 8000 Hz unless told
 * otherwise.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "corvane/cw/morse.hpp"

using namespace corvane::cw;

namespace {

std::string keyed(const MorseSender& s) {
    // The element list as text: '.'/'-' for marks by length, ' ' for the gaps
    // between characters, " / " for word gaps.
    std::string out;
    // The thresholds assume one unit is 0.06 s, so this helper only reads senders made at 20 WPM
    // with equal spacing; at 20/10 a character gap of about 0.65 s would pass the word-gap test.
    const double dot = 0.06;  // 20 WPM
    for (const Element& e : s.elements()) {
        if (e.key_down) {
            // Marks are 1 or 3 units, so 2 splits them; gaps are 1, 3 or 7 units, so 2 and 5 split
            // those, and the 1-unit gap inside a character adds nothing.
            out += e.duration < 2 * dot ? "." : "-";
        } else if (e.duration > 5 * dot) {
            out += " / ";
        } else if (e.duration > 2 * dot) {
            out += " ";
        }
    }
    return out;
}

MorseSender make(const std::string& text, double wpm = 20, double spacing = 20,
                 double rate = 8000) {
    auto s = MorseSender::create(text, wpm, spacing, 700, rate);
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(s).value();
}

}  // namespace

TEST(MorseTable, OrderAndLookups) {
    const auto table = morse_table();
    ASSERT_EQ(table.size(), 56u);
    EXPECT_EQ(table[0].text, "A");
    EXPECT_EQ(table[43].text, "(");
    EXPECT_EQ(table[55].text, "<KN>");
    EXPECT_EQ(morse_character("-.--."), "<KN>");
    EXPECT_EQ(morse_character("-.--.-"), ")");
    EXPECT_EQ(morse_character("........"), "*");
    EXPECT_EQ(morse_character("...-.-"), "<SK>");
    EXPECT_EQ(morse_pattern("q").value(), "--.-");
    EXPECT_EQ(morse_pattern("<sk>").value(), "...-.-");
    EXPECT_EQ(morse_pattern("\xC4\xB1").value(), "..");  // dotless i upper-cases to I
    EXPECT_FALSE(morse_pattern("~").has_value());
    // Every pattern but the shared one reads back to its own text.
    for (const MorseEntry& e : table) {
        if (e.text != "(") {
            EXPECT_EQ(morse_character(e.pattern), e.text);
        }
    }
}

TEST(MorseSender, RefusesBadSpeeds) {
    // Each refusal names the offending value: 4 and 61 WPM fall outside the allowed range, and the
    // spacing speed may be neither 1 nor above the character speed.
    EXPECT_EQ(MorseSender::create("A", 4, 4, 700, 8000).error(), "WPM 4");
    EXPECT_EQ(MorseSender::create("A", 61, 20, 700, 8000).error(), "WPM 61");
    EXPECT_EQ(MorseSender::create("A", NAN, 20, 700, 8000).error(), "WPM NaN");
    EXPECT_EQ(MorseSender::create("A", 20, 1, 700, 8000).error(), "spacing WPM 1 against 20");
    EXPECT_EQ(MorseSender::create("A", 20, 25, 700, 8000).error(), "spacing WPM 25 against 20");
    auto s = make("A");
    EXPECT_EQ(s.set_hold_share(1.5).error(), "hold share 1.5");
    EXPECT_EQ(s.set_hold_share(-0.1).error(), "hold share -0.1");
    EXPECT_TRUE(s.set_hold_share(1).ok());
}

TEST(MorseSender, TimingPlainAndFarnsworth) {
    EXPECT_NEAR(make("PARIS").total_seconds(), 2.58, 1e-9);  // 43 units of 60 ms
    EXPECT_NEAR(make("E").total_seconds(), 0.06, 1e-12);
    // E is 1 unit, the word gap 7 and T 3, so 11 units of 0.06 s give 0.66 s.
    EXPECT_NEAR(make("E T").total_seconds(), 0.66, 1e-12);
    // At 12 WPM a unit is 1.2 / 12 = 0.1 s, and the first element of PARIS is a dot.
    EXPECT_NEAR(make("PARIS", 12, 12).elements()[0].duration, 0.1, 1e-12);

    auto f = make("ET E", 20, 10);
    // With c = 20 and s = 10: (1200 − 372) / 200 / 19 = 0.21789 s per stretched gap unit, while
    // marks keep the 20 WPM unit.
    const double u = (60.0 * 20 - 37.2 * 10) / (20 * 10) / 19;
    EXPECT_NEAR(u, 0.21789, 1e-5);
    const auto& el = f.elements();
    // Mark, gap, mark, gap, mark: nothing trails the last character.
    ASSERT_EQ(el.size(), 5u);
    EXPECT_NEAR(el[0].duration, 0.06, 1e-12);
    EXPECT_NEAR(el[1].duration, 3 * u, 1e-12);  // character gap ≈ 0.65368
    EXPECT_NEAR(el[2].duration, 0.18, 1e-12);
    EXPECT_NEAR(el[3].duration, 7 * u, 1e-12);  // word gap ≈ 1.52526
    EXPECT_NEAR(el[3].duration, 1.52526, 1e-5);
}

TEST(MorseSender, TokensProsignsAndSkippedCharacters) {
    struct Case {
        std::string text;
        std::string keyed;
    };
    // Bare letters key separately, while text in angle brackets keys as one joined prosign.
    // Whitespace inside the brackets or unknown characters end the prosign attempt, and runs of
    // whitespace make one word gap with none at either end.
    const Case cases[] = {
        {"sk", "... -.-"},      {"<sk>", "...-.-"}, {"<KN>", "-.--."},
        {"<AR>", ".-.-."},      {"<>", ""},         {"<A B>", ".- / -..."},
        {"A ~ B", ".- / -..."}, {"~\xC3\xA9", ""},  {"  E\tT\n", ". / -"},
        {"<A~>E", ".- ."},  // no prosign: '<' and '>' are skipped, A and E keyed
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyed(make(c.text)), c.keyed) << c.text;
}

TEST(MorseSender, PositionsProgressAndEndMark) {
    // An astral character counts two UTF-16 units; the word gap belongs to the next word.
    auto s = make(
        "\xF0\x9F\x98\x80"
        "E T");
    // There is one position per element, given in UTF-16 units of the text: E at 2 after the
    // two-unit emoji, then the gap and T both at 4.
    ASSERT_EQ(s.positions().size(), 3u);
    EXPECT_EQ(s.positions()[0], 2u);
    EXPECT_EQ(s.positions()[1], 4u);
    EXPECT_EQ(s.positions()[2], 4u);
    auto progress = s.progress();
    EXPECT_EQ(progress->load(), 0u);
    std::vector<float> buffer(100);
    std::size_t total = 0;
    while (auto n = s.fill(buffer))
        total += *n;
    // At 8000 Hz: E is 0.06 s = 480 samples, the word gap 0.42 s = 3360 and T 0.18 s = 1440.
    // Progress then ends at 5, the full UTF-16 length.
    EXPECT_EQ(total, 480u + 3360u + 1440u);
    EXPECT_EQ(progress->load(), 5u);

    auto empty = make("~~");
    // A text with nothing to key reports all of it consumed before any fill, and fill returns no
    // value at once.
    EXPECT_EQ(empty.progress()->load(), 2u);
    EXPECT_FALSE(empty.fill(buffer).has_value());
}

TEST(MorseSender, RampsAndHoldTone) {
    const double rate = 8000;
    auto s = make("E E", 20, 20, rate);
    s.hold = true;
    std::vector<float> out(480 + 3360 + 480);
    ASSERT_EQ(s.fill(out).value(), out.size());
    // Raised-cosine edges over 5 ms (40 samples) at both ends of the mark.
    for (int i : {0, 10, 20, 39, 40, 200, 440, 470}) {
        // 40 samples are 5 ms at 8000 Hz. Sample 479 is the last sample of the 480-sample mark, so
        // min(i, 479 − i) measures the distance to the nearer edge.
        const double x = std::clamp(std::min<double>(i, 479 - i) / 40.0, 0.0, 1.0);
        const double envelope = 0.5 - 0.5 * std::cos(M_PI * x);
        const double phase = 2 * M_PI * 700 * i / rate;
        EXPECT_NEAR(out[i], envelope * 0.7 * std::sin(phase), 1e-5) << i;
    }
    // The gap carries the 2900 Hz hold tone at a tenth of the amplitude.
    float peak = 0;
    for (std::size_t i = 480 + 40; i < 480 + 3360 - 40; ++i)
        peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 0.07, 0.002);
    // The hold tone's phase counts from the first sample of the stream (580), not from the start
    // of the gap.
    EXPECT_NEAR(out[480 + 100], 0.07 * std::sin(2 * M_PI * 2900 * 580 / rate), 1e-5);

    auto quiet = make("E E", 20, 20, rate);
    std::vector<float> q(480 + 3360);
    quiet.fill(q);
    // Without hold, every gap sample is exactly zero.
    for (std::size_t i = 480; i < q.size(); ++i)
        ASSERT_EQ(q[i], 0.0f);
}

// The length is counted as the sender would key it, to the last bit, without
// building the sender; texts made to be slow to read take one pass.
TEST(MorseSender, CountedLengthIsTheKeyedLength) {
    // These are long texts of unmatched or long-joined brackets that a per-character rescan would
    // read slowly.
    std::string opens(100000, '<');
    std::string unclosed = "<" + std::string(100000, 'E');
    std::string joined = "<" + std::string(20000, 'E') + ">";
    const std::string texts[] = {"",
                                 "PARIS PARIS",
                                 "<sk> <KN> <AR>",
                                 "<A~>E",
                                 "<<AR>",
                                 "a\xff b",
                                 "\xF0\x9F\x98\x80 E T",
                                 "<A B>",
                                 opens,
                                 unclosed,
                                 joined,
                                 "  E\tT\n"};
    for (const auto& text : texts) {
        for (auto [wpm, spacing] : {std::pair{20.0, 20.0}, {20.0, 10.0}}) {
            auto keyed = MorseSender::create(text, wpm, spacing, 700, 8000);
            auto counted = MorseSender::seconds_of(text, wpm, spacing);
            ASSERT_TRUE(keyed.ok() && counted.ok()) << text.substr(0, 20);
            // Equality is exact, not within a tolerance, so the count must add the same durations
            // as the sender.
            EXPECT_EQ(*counted, keyed->total_seconds()) << text.substr(0, 20);
        }
    }
    EXPECT_EQ(MorseSender::seconds_of("E", 61, 20).error(), "WPM 61");
    EXPECT_EQ(MorseSender::seconds_of("E", 20, 25).error(), "spacing WPM 25 against 20");
    EXPECT_EQ(keyed(make("<<AR>")), ".-.-.");
    // A prosign of 20000 E's is 20000 marks joined by 19999 inner gaps.
    EXPECT_EQ(make(joined).elements().size(), 2u * 20000 - 1);
}

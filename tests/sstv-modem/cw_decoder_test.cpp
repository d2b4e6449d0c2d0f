#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "corvane/sstv/filters.hpp"
#include "cw_others.hpp"
#include "cw_support.hpp"
#include "support.hpp"

using namespace corvane::cw;
using cw_test::decode;

namespace {
const std::string kText = "CQ CQ DE DL1ABC DL1ABC PSE K";
const std::string kCall = "CQ TEST DE N0CALL K";

// What showed first while the sound came in, a bar, and the text at its end.
std::string shown_then_final(const std::vector<float>& audio, std::uint32_t rate) {
    CwDecoder d(rate, 300, 2500);
    std::string shown;
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
        d.process(std::span<const float>(audio.data() + i,
                                         std::min<std::size_t>(1024, audio.size() - i)));
        if (shown.empty()) shown = d.current_text();
    }
    return shown + "|" + d.finish_text();
}
}  // namespace

TEST(CwDecoder, SizesFollowTheRate) {
    struct Case {
        std::uint32_t rate;
        double min_hz, max_hz;
        std::size_t block;
        std::int64_t first;
        std::size_t bins, guard_first, guard_end;
    };
    for (const Case& c :
         {Case{48000, 300, 2500, 480, 12, 89, 32, 85}, Case{44100, 300, 2500, 441, 12, 89, 32, 85},
          Case{8000, 300, 2500, 320, 12, 89, 32, 85}, Case{48000, 900, 500, 480, 36, 1, 1, 1}}) {
        CwDecoder d(c.rate, c.min_hz, c.max_hz);
        EXPECT_EQ(d.block_length(), c.block) << c.rate;
        EXPECT_DOUBLE_EQ(d.bin_spacing(), 25) << c.rate;
        EXPECT_EQ(d.first_bin(), c.first);
        EXPECT_EQ(d.bin_count(), c.bins);
        EXPECT_EQ(d.guard_first(), c.guard_first);
        EXPECT_EQ(d.guard_end(), c.guard_end);
    }
}

TEST(CwDecoder, SenderTextAcrossSpeedsPitchesAndRates) {
    struct Case {
        std::string text;
        double wpm, pitch;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {kText, 12, 700, 8000},
        {kText, 20, 400, 44100},
        {kText, 30, 1200, 96000},
        {kText, 40, 900, 48000},
        {kText, 25, 600, 11025},
        // At 5 WPM the keyer's 2.5 s level window fits the short characters only.
        {"TEST DE EA5 K", 5, 800, 12000},
        // Rates whose band ends below the pitches searched: a tone's alias
        // there must not hide it.
        {kText, 20, 1500, 4000},
        {kText, 20, 900, 3000},
    };
    for (const Case& c : cases) {
        const auto audio = cw_test::sent(c.text, c.wpm, c.pitch, c.rate);
        CwDecoder d(c.rate, 300, 2500);
        d.process(audio);
        ASSERT_TRUE(d.locked_pitch().has_value()) << c.wpm;
        EXPECT_NEAR(*d.locked_pitch(), c.pitch, 10) << c.wpm;
        EXPECT_NEAR(1200 / d.dot_ms().value(), c.wpm, c.wpm * 0.15) << c.wpm;
        EXPECT_EQ(d.finish_text(), c.text) << c.wpm << " WPM at " << c.pitch << " Hz, " << c.rate;
    }
}

TEST(CwDecoder, Ebook2cwAudio) {
    const cw_test::StandInHome home;
    struct Case {
        std::string text;
        int wpm, pitch, rate;
    };
    const Case cases[] = {{kText, 20, 600, 8000},
                          {kText, 30, 1000, 48000},
                          {kText, 15, 750, 22050},
                          {"TEST DE EA5 K", 5, 800, 8000}};
    for (const Case& c : cases) {
        const auto audio = cw_test::ebook2cw(c.text, c.wpm, c.pitch, c.rate);
        EXPECT_EQ(decode(audio, c.rate), c.text) << c.wpm << " " << c.pitch << " " << c.rate;
    }
    EXPECT_TRUE(home.untouched()) << "ebook2cw wrote into HOME";
}

TEST(CwDecoder, NoiseAtFixedSnr) {
    struct Case {
        double snr_db;
        double max_cer;
    };
    for (const Case& c : {Case{10, 0}, Case{3, 0.02}}) {
        auto audio = cw_test::sent(kText, 20, 700, 8000);
        sstv_test::add_noise(audio, 8000, c.snr_db);
        const std::string got = decode(audio, 8000);
        EXPECT_LE(cw_test::cer(kText, got), c.max_cer) << c.snr_db << " dB: " << got;
    }
}

TEST(CwDecoder, SlowPitchDriftKeepsEverythingDecoded) {
    // The pitch moves 120 Hz over the over, so the decoder re-locks several
    // times; what it read before each re-lock must stay in the text.
    const std::string text = kText + " " + kText + " " + kText;
    const auto audio = cw_test::drifting(text, 20, 650, 770, 8000);
    const std::string got = decode(audio, 8000);
    EXPECT_LE(cw_test::cer(text, got), 0.03) << got;
    EXPECT_EQ(got.substr(0, 5), "CQ CQ");
}

TEST(CwDecoder, SecondStationWeakerIsIgnored) {
    auto audio = cw_test::sent(kText, 20, 700, 8000);
    const auto other = cw_test::drifting("VVV VVV TEST TEST 73 73 VVV", 18, 1100, 1100, 8000, 0.35);
    for (std::size_t i = 0; i < std::min(audio.size(), other.size()); ++i)
        audio[i] += other[i];
    EXPECT_EQ(decode(audio, 8000), kText);
}

TEST(CwDecoder, BlockSizeLevelAndBadSamplesDoNotChangeTheText) {
    auto audio = cw_test::sent(kText, 25, 750, 8000);
    const std::string reference = decode(audio, 8000, audio.size());
    EXPECT_EQ(reference, kText);
    EXPECT_EQ(decode(audio, 8000, 1), reference);
    EXPECT_EQ(decode(audio, 8000, 1000), reference);
    for (float gain : {0.01f, 10.0f}) {
        auto scaled = audio;
        for (float& v : scaled)
            v *= gain;
        EXPECT_EQ(decode(scaled, 8000), reference) << gain;
    }
    // Non-finite samples count as silence instead of stopping the decoder for good.
    auto spoiled = audio;
    spoiled[100] = std::numeric_limits<float>::quiet_NaN();
    spoiled[30000] = std::numeric_limits<float>::infinity();
    spoiled[spoiled.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(decode(spoiled, 8000), reference);
    // Nor do finite samples whose filtered sum would overflow: the largest
    // floats, signed as the filter's taps, between two calls of one station
    // (the lock held through them, and its keyer was left NaN for good). The
    // burst is a click like any other then; the second call is read.
    auto calls = cw_test::sent(kText, 25, 750, 8000, 2, 0.5);
    const auto second = cw_test::sent("VVV DE DL1ABC TEST K", 25, 750, 8000, 1, 2);
    const std::size_t between = calls.size();
    calls.insert(calls.end(), second.begin(), second.end());
    const auto taps = corvane::sstv::lowpass_taps(33, 2800.0 / 8000);
    for (std::size_t k = 0; k < taps.size(); ++k)
        calls[between + k] = taps[taps.size() - 1 - k] >= 0 ? std::numeric_limits<float>::max()
                                                            : -std::numeric_limits<float>::max();
    EXPECT_THAT(decode(calls, 8000), testing::EndsWith("DE DL1ABC TEST K"));
}

TEST(CwDecoder, ContinuousToneIsNotAPitch) {
    std::vector<float> tone(8000 * 8);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * M_PI * 700 * i / 8000.0);
    CwDecoder d(8000, 300, 2500);
    d.process(tone);
    EXPECT_FALSE(d.found_pitch().has_value());
    EXPECT_EQ(d.finish_text(), "");
}

TEST(CwDecoder, WidebandSignalDropsALockInItsBandButKeepsTheText) {
    // CW, then an SSTV picture signal, then silence.
    const auto tiny = sstv_test::fixture_mode("Tiny");
    auto sstv_audio = sstv_test::encode(tiny, sstv_test::test_picture(16, 16), 8000);
    for (double pitch : {1500.0, 800.0}) {
        auto audio = cw_test::sent("TEST DE AB", 20, pitch, 8000, 2, 0.5);
        audio.insert(audio.end(), sstv_audio.begin(), sstv_audio.end());
        audio.insert(audio.end(), sstv_audio.begin(), sstv_audio.end());
        CwDecoder d(8000, 300, 2500);
        d.process(audio);
        EXPECT_TRUE(d.wideband()) << pitch;
        EXPECT_EQ(d.locked_pitch().has_value(), pitch < 1100) << pitch;
        std::vector<float> silence(8000 * 3, 0.0f);
        d.process(silence);
        EXPECT_FALSE(d.wideband());
        EXPECT_EQ(d.finish_text().substr(0, 10), "TEST DE AB") << pitch;
    }
}

// A sender's identification right after its picture: the flag clears half a
// second after the picture, and the search must neither lock on what the
// picture left in its history nor lose the Morse heard meanwhile. Pitches
// inside the picture's band and a lock kept from an identification before
// the picture are read alike.
TEST(CwDecoder, IdentificationRightAfterAPicture) {
    struct Case {
        const char* mode;
        double gap_s, pitch;
        bool before;
    };
    const double rate = 12000;
    for (const Case& c : {Case{"Robot 36", 0.1, 800, false}, Case{"Robot 36", 0.3, 800, false},
                          Case{"Robot 36", 1, 1500, false}, Case{"Robot 36", 3, 800, false},
                          Case{"Robot 36", 0.1, 600, true}, Case{"Robot 36", 2, 2200, true},
                          Case{"Robot 36", 0.3, 1900, true}, Case{"Martin M1", 0.1, 800, false},
                          Case{"Martin M1", 4, 1200, false}}) {
        const auto mode = sstv_test::fixture_mode(c.mode);
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        if (c.before) {
            const auto id = cw_test::sent("DE N0CALL", 20, c.pitch, rate, 0, 0.5);
            audio.insert(audio.end(), id.begin(), id.end());
        }
        const auto picture =
            sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate);
        audio.insert(audio.end(), picture.begin(), picture.end());
        const auto id = cw_test::sent("N0CALL", 20, c.pitch, rate, c.gap_s, 2);
        audio.insert(audio.end(), id.begin(), id.end());
        EXPECT_EQ(decode(audio, 12000), c.before ? "DE N0CALL N0CALL" : "N0CALL")
            << c.mode << " " << c.gap_s << " s at " << c.pitch << " Hz";
    }
}

// A burst of broadband noise between quiet stretches is no Morse, nor is the
// picture after it: the end of a burst once read as one long dash ("T"), at
// whatever bin the search had picked out of the noise. Nothing may show while
// the sound comes in, nor be reported as an identification at its end.
TEST(CwDecoder, NoiseBurstsAreNoMorse) {
    const double rate = 12000;
    const auto mode = sstv_test::fixture_mode("Robot 36");
    const auto picture =
        sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate);
    unsigned seed = 0;
    for (double seconds : {2.0, 5.0, 20.0}) {
        for (double level : {0.01, 0.1, 0.3}) {
            for (bool then_picture : {false, true}) {
                ++seed;
                std::vector<float> audio(static_cast<std::size_t>(rate), 0.0f);
                const auto noise =
                    sstv_test::white_noise(static_cast<std::size_t>(seconds * rate), level, seed);
                audio.insert(audio.end(), noise.begin(), noise.end());
                audio.insert(audio.end(), static_cast<std::size_t>(3 * rate), 0.0f);
                if (then_picture) audio.insert(audio.end(), picture.begin(), picture.end());
                audio.insert(audio.end(), static_cast<std::size_t>(8 * rate), 0.0f);

                const std::string what = std::to_string(seconds) + " s at " +
                                         std::to_string(level) + ", seed " + std::to_string(seed) +
                                         (then_picture ? ", then a picture" : "");
                std::vector<IdReport> reports;
                IdentificationListener id(12000, [&](const IdReport& r) { reports.push_back(r); });
                std::string shown;
                for (std::size_t i = 0; i < audio.size(); i += 4096) {
                    id.decoder.process(std::span<const float>(
                        audio.data() + i, std::min<std::size_t>(4096, audio.size() - i)));
                    if (shown.empty()) shown = id.decoder.current_text();
                }
                EXPECT_EQ(shown, "") << what;
                id.finish_report();
                EXPECT_TRUE(reports.empty()) << what << ": " << reports.front().text;
            }
        }
    }
}

// An operator's voice on the same single-sideband channel is no Morse: each
// harmonic of a voice comes and goes like a keyed tone, but sounds with the
// others and glides in pitch. Nothing may show while it comes in, whatever
// its level, speed and pitch, nor be read at its end.
TEST(CwDecoder, SpeechIsNoMorse) {
    const cw_test::StandInHome home;
    struct Case {
        const char* voice;
        int speed, pitch;
        double peak, hiss_db;  // hiss: speech (about peak / 4 RMS) over noise in 2500 Hz
    };
    const std::uint32_t rate = 12000;
    const char* text = "CQ CQ this is a test of the voice channel, over to you";
    unsigned seed = 0;
    for (const Case& c : {Case{"en", 150, 50, 0.9, 0}, Case{"en+f3", 120, 80, 0.1, 10},
                          Case{"en-us+m3", 220, 25, 0.03, 0}, Case{"en+f2", 170, 80, 0.3, 20}}) {
        auto audio = cw_test::speech(text, c.voice, c.speed, c.pitch, rate, c.peak);
        if (c.hiss_db > 0)
            sstv_test::add_seeded_noise(audio, rate, c.hiss_db, ++seed, c.peak * c.peak / 16);
        CwDecoder d(rate, 300, 2500);
        std::string shown;
        for (std::size_t i = 0; i < audio.size(); i += 1024) {
            d.process(std::span<const float>(audio.data() + i,
                                             std::min<std::size_t>(1024, audio.size() - i)));
            if (shown.empty()) shown = d.current_text();
        }
        EXPECT_EQ(shown + "|" + d.finish_text(), "|")
            << c.voice << " at " << c.speed << " words a minute, pitch " << c.pitch << ", peak "
            << c.peak << ", hiss " << c.hiss_db;
    }
    // Morse on another pitch beside the voice is still read.
    const auto voice = cw_test::speech(text, "en", 150, 50, rate, 0.5);
    for (double pitch : {550.0, 1300.0}) {
        auto audio = cw_test::sent("DE N0CALL TEST K", 20, pitch, rate, 2, 2);
        for (float& v : audio)
            v *= 0.5f / 0.7f;
        for (std::size_t i = 0; i < std::min(audio.size(), voice.size()); ++i)
            audio[i] += voice[i];
        EXPECT_EQ(decode(audio, rate), "DE N0CALL TEST K") << pitch;
    }
    EXPECT_TRUE(home.untouched()) << "espeak-ng wrote into HOME";
}

// A short call after seconds of noise: the levels that the keyer learned from
// the noise alone must not take the call's first characters. Likewise after a
// picture in noise, with gaps the guard's release does not cover.
TEST(CwDecoder, ShortCallAfterSecondsOfNoise) {
    for (unsigned seed : {3001u, 3002u, 3003u, 3004u}) {
        auto audio = cw_test::sent("N0CALL", 20, 800, 8000, 3, 2);
        sstv_test::add_seeded_noise(audio, 8000, 3, seed);
        EXPECT_EQ(decode(audio, 8000), "N0CALL") << "seed " << seed;
    }
    const double rate = 12000;
    const auto mode = sstv_test::fixture_mode("Robot 36");
    const auto picture =
        sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate);
    for (auto [gap_s, seed] : {std::pair{1.0, 17u}, {1.0, 24u}, {3.0, 37u}, {3.0, 44u}}) {
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        audio.insert(audio.end(), picture.begin(), picture.end());
        const auto id = cw_test::sent("DE N0CALL", 20, 800, rate, gap_s, 2);
        audio.insert(audio.end(), id.begin(), id.end());
        sstv_test::add_seeded_noise(audio, rate, 0, seed);
        EXPECT_EQ(decode(audio, 12000), "DE N0CALL") << gap_s << " s, seed " << seed;
    }
}

// A tuning carrier before the call reads as one dash; its length must not
// become the dot, which would merge everything after it into one long mark.
TEST(CwDecoder, TuningCarrierBeforeTheCall) {
    struct Case {
        double carrier_s, gap_s, wpm, snr_db;
    };
    const double rate = 8000;
    unsigned seed = 0;
    for (const Case& c : {Case{0.6, 0.3, 25, 99}, Case{0.6, 1, 35, 10}, Case{1, 0.6, 15, 99},
                          Case{1, 1, 25, 10}, Case{1, 1, 35, 3}}) {
        std::vector<float> audio(static_cast<std::size_t>(2 * rate), 0.0f);
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.carrier_s * rate); ++i)
            audio.push_back(static_cast<float>(0.7 * std::sin(2 * M_PI * 700 * i / rate)));
        const auto call = cw_test::sent("DE N0CALL K", c.wpm, 700, rate, c.gap_s, 2);
        audio.insert(audio.end(), call.begin(), call.end());
        if (c.snr_db < 99) sstv_test::add_seeded_noise(audio, rate, c.snr_db, ++seed);
        EXPECT_EQ(decode(audio, 8000), "T DE N0CALL K")
            << c.carrier_s << " s carrier, " << c.gap_s << " s gap, " << c.wpm << " WPM, "
            << c.snr_db << " dB";
    }
}

// A short over whose sound ends at its last mark (the channel closes): too
// few marks for the band's usual proof, yet its text shows while it comes in
// and the end reads it whole.
TEST(CwDecoder, ShortOverCutOffAtItsLastMark) {
    struct Case {
        const char* text;
        double wpm, pitch, snr_db;
    };
    const double rate = 8000;
    unsigned seed = 40;
    for (const Case& c :
         {Case{"TEST", 20, 800, 99}, Case{"TEST", 15, 600, 99}, Case{"TEST", 28, 1000, 10},
          Case{"CQ", 20, 700, 99}, Case{"CQ", 25, 900, 10}}) {
        auto audio = cw_test::sent(c.text, c.wpm, c.pitch, rate, 1, 0);
        if (c.snr_db < 99) sstv_test::add_seeded_noise(audio, rate, c.snr_db, ++seed);
        const std::string got = shown_then_final(audio, 8000);
        const auto bar = got.find('|');
        EXPECT_TRUE(bar > 0 && std::string(c.text).starts_with(got.substr(0, bar)) &&
                    got.substr(bar + 1) == c.text)
            << got << ": " << c.text << ", " << c.wpm << " WPM at " << c.pitch << " Hz, "
            << c.snr_db << " dB";
    }
}

// In deep noise the keyer flicks on now and then for a few ms while the
// whole band swings with it. Three such flickers (10 ms bursts of hiss with
// the tone in them) in a gap between the characters of a call that has
// proved itself are too short for their pitch or band to tell: they once
// counted as much as a voice's marks against the call, which lost its trust
// and the characters around them.
TEST(CwDecoder, FlickersBetweenCharactersKeepTheCall) {
    const double rate = 8000, wpm = 20, lead_s = 2;
    const auto sender = MorseSender::create(kText, wpm, wpm, 700, rate).value();
    std::vector<double> gaps;  // the middle of each gap after the first word, in s
    double t = lead_s;
    for (const Element& e : sender.elements()) {
        if (!e.key_down && e.duration > 2.5 * 1.2 / wpm && t > lead_s + 2)
            gaps.push_back(t + e.duration / 2);
        t += e.duration;
    }
    ASSERT_GE(gaps.size(), 10u);
    const auto flicker = static_cast<std::size_t>(0.01 * rate);
    for (std::size_t k = 0; k < gaps.size(); ++k) {
        auto audio = cw_test::sent(kText, wpm, 700, rate, lead_s, 2);
        const auto hiss = sstv_test::white_noise(3 * flicker, 1.5, static_cast<unsigned>(k + 1));
        for (std::size_t c = 0; c < 3; ++c) {
            const auto at = static_cast<std::size_t>((gaps[k] - 0.04 + 0.035 * c) * rate);
            for (std::size_t i = 0; i < flicker; ++i) {
                audio[at + i] += static_cast<float>(
                    hiss[c * flicker + i] +
                    0.7 * std::sin(2 * M_PI * 700 * static_cast<double>(at + i) / rate));
            }
        }
        EXPECT_EQ(decode(audio, 8000), kText) << "flickers at " << gaps[k] << " s";
    }
}

// A repeater's voice identification around its Morse one (voice, half a
// second, the call, half a second, the voice again): the call reads whole,
// and nothing of the voice before or after it, whatever the voice's level.
// A louder voice after the call once kept a mark or two it keyed at the
// call's pitch, or took the call's last letter with it when the lock moved.
TEST(CwDecoder, VoiceAroundACall) {
    struct Case {
        unsigned seed;
        double wpm, pitch, voice_gain;
    };
    const double rate = 8000;
    for (const Case& c : {Case{1, 18, 600, 1.4}, Case{2, 25, 900, 1.4}, Case{4, 25, 900, 0.7},
                          Case{3, 18, 600, 2.8}, Case{3, 25, 600, 2.8}, Case{5, 18, 600, 2.8},
                          Case{6, 25, 600, 2.8}, Case{20, 18, 600, 1.4}, Case{23, 25, 600, 1.4},
                          Case{2, 25, 900, 2.8}, Case{30, 18, 900, 2.8}, Case{34, 25, 600, 2.8}}) {
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        cw_test::mix(audio, cw_test::voice_like(3, rate, c.seed), c.voice_gain, audio.size());
        cw_test::mix(audio, cw_test::sent(kCall, c.wpm, c.pitch, rate, 0.5, 0.5), 1, audio.size());
        cw_test::mix(audio, cw_test::voice_like(3, rate, c.seed + 1000), c.voice_gain,
                     audio.size());
        audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
        EXPECT_EQ(decode(audio, 8000), kCall) << "seed " << c.seed << ", " << c.wpm << " WPM at "
                                              << c.pitch << " Hz, voice x" << c.voice_gain;
    }
}

// A voice before the call or after it, half a second apart, from 6 dB under
// the call to 10 dB over it: only the call reads. The voice's harmonics key
// a letter or two at the call's pitch, apart from it by a long quiet and
// unlike its marks in strength, length or pitch ("T E CQ ...", "... K E");
// after the call its flickers once pushed the call's last mark out of what
// the tail is judged by. A lock that wandered onto the voice before and back
// read the call's start twice ("CQ TCQ"), and one the voice held too long
// took the call's first letter ("RQ"). The voice's last syllable keyed a few
// flickers too short for a pitch, which the timing merged into an "E". A
// lock on the voice's harmonic 20-30 Hz beside the call keyed it through the
// side of its filter and lost its first dot or letters ("TNQ", "NQ",
// "A TEST", "TEST DE"); moved to the call's marks, a lock near the call
// after it ended read its last letters again ("K LL K").
TEST(CwDecoder, VoiceBeforeOrAfterACall) {
    struct Case {
        bool before;
        unsigned seed;
        double wpm, pitch, db;
    };
    const double rate = 8000;
    for (const Case& c :
         {Case{true, 204, 25, 600, -6}, Case{true, 301, 18, 500, -6}, Case{true, 204, 25, 600, 0},
          Case{true, 205, 18, 700, 0}, Case{true, 203, 18, 500, 10}, Case{false, 308, 25, 500, -6},
          Case{false, 204, 25, 600, 0}, Case{false, 206, 25, 800, 10},
          Case{false, 208, 25, 1000, 10}, Case{true, 5003, 25, 600, 6},
          Case{true, 13006, 18, 800, 6}, Case{true, 9003, 25, 600, 3},
          Case{true, 5007, 25, 800, 10}, Case{true, 6007, 25, 800, 0}, Case{true, 7007, 25, 800, 3},
          Case{true, 3003, 25, 600, 3}, Case{false, 5012, 18, 600, 6},
          Case{false, 14012, 18, 600, 10}}) {
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        if (c.before)
            cw_test::mix(audio, cw_test::voice_at(3, c.seed, c.db, rate), 1, audio.size());
        cw_test::mix(audio, cw_test::sent(kCall, c.wpm, c.pitch, rate, 0.5, 0.5), 1, audio.size());
        if (!c.before)
            cw_test::mix(audio, cw_test::voice_at(3, c.seed + 1000, c.db, rate), 1, audio.size());
        audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
        EXPECT_EQ(decode(audio, 8000), kCall)
            << "voice " << (c.before ? "before" : "after") << " at " << c.db << " dB, seed "
            << c.seed << ", " << c.wpm << " WPM at " << c.pitch << " Hz";
    }
}

// A call, then an answer a little off its pitch: the lock moves to the
// answer's marks. The marks that cost the call's lock its trust were the
// answer's own, unread, and once lost its first letters ("*CALL DE W1AW K").
TEST(CwDecoder, AnAnswerJustOffTheCallsPitchIsReadWhole) {
    struct Case {
        double answer_hz, gap_s, wpm;
    };
    const double rate = 8000;
    for (const Case& c : {Case{620, 0.3, 20}, Case{616, 0.5, 18}, Case{620, 0.5, 25}}) {
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        cw_test::mix(audio, cw_test::sent(kCall, c.wpm, 600, rate, 0.5, 0.5), 1, audio.size());
        audio.resize(audio.size() + static_cast<std::size_t>(c.gap_s * rate), 0.0f);
        cw_test::mix(audio, cw_test::sent("N0CALL DE W1AW K", c.wpm, c.answer_hz, rate, 0.5, 0.5),
                     1, audio.size());
        audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
        EXPECT_EQ(decode(audio, 8000), kCall + " N0CALL DE W1AW K")
            << c.answer_hz << " Hz, " << c.gap_s << " s after, " << c.wpm << " WPM";
    }
}

// A voice sounding with the call, 6 dB under it or at its level: the call's
// marks now and then sound along with a syllable, but hold its pitch, and
// the band's rise with them swings too widely to tell a keyed tone from a
// shifted one. Such marks once cost the call its trust and all it had read
// (an empty text); a lock that wandered onto the voice's harmonic and back
// lost or repeated what lay between.
TEST(CwDecoder, VoiceBesideACall) {
    struct Case {
        unsigned seed;
        double wpm, pitch, db;
    };
    const double rate = 8000;
    for (const Case& c : {Case{208, 25, 1000, -6}, Case{201, 18, 1000, 0}, Case{202, 25, 1100, 0},
                          Case{206, 25, 800, 0}, Case{207, 18, 900, 0}, Case{402, 25, 800, 0},
                          Case{403, 18, 900, 0}, Case{502, 25, 1000, 0}, Case{503, 18, 1100, 0}}) {
        const auto call = cw_test::sent(kCall, c.wpm, c.pitch, rate, 0, 0);
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        const std::size_t at = audio.size();
        cw_test::mix(audio, call, 1, at);
        cw_test::mix(audio,
                     cw_test::voice_at(static_cast<double>(call.size()) / rate, c.seed, c.db, rate),
                     1, at);
        audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
        const std::string got = decode(audio, 8000);
        EXPECT_LE(cw_test::cer(kCall, got), 0.1)
            << got << ": voice at " << c.db << " dB, seed " << c.seed << ", " << c.wpm << " WPM at "
            << c.pitch << " Hz";
    }
}

// What an operator listening for Morse hears all day beside it: PSK31,
// RTTY, a beacon's carrier keyed a second at a time and an FT8-like signal.
// None is Morse, alone or in hiss, and none may give text, not even for a
// moment: RTTY's first marks after silence, measured against that silence,
// look keyed.
TEST(CwDecoder, OtherModesAloneGiveNoText) {
    const double rate = 8000;
    for (unsigned seed : {1u, 2u}) {
        for (double hz : {600.0, 800.0, 1500.0}) {
            const std::pair<const char*, std::vector<float>> sounds[] = {
                {"PSK31", cw_test::psk31(20, hz, rate, seed)},
                {"RTTY", cw_test::rtty(20, hz, rate, seed)},
                {"keyed carrier", cw_test::keyed_carrier(20, hz, 1, rate, seed)},
                {"FT8-like", cw_test::ft8_like(20, hz, rate, seed)}};
            for (const auto& [what, sound] : sounds) {
                std::vector<float> audio(static_cast<std::size_t>(rate), 0.0f);
                cw_test::mix(audio, sound, 0.5, audio.size());
                audio.resize(audio.size() + static_cast<std::size_t>(3 * rate), 0.0f);
                if (seed == 2) sstv_test::add_seeded_noise(audio, rate, 15, seed + 77, 0.125);
                EXPECT_EQ(shown_then_final(audio, 8000), "|")
                    << what << " at " << hz << " Hz, seed " << seed;
            }
        }
    }
}

// The wanted call beside another Morse station 100-150 Hz away at the same
// level that started first, beside RTTY 300 Hz away, or beside PSK31 or an
// FT8-like signal twice as loud 200-300 Hz away that sounded first: the call
// is read, not the other signal.
TEST(CwDecoder, CallBesideAnotherSignal) {
    struct Case {
        const char* what;
        double pitch, other_hz;
        unsigned seed;
    };
    const double rate = 8000;
    for (const Case& c :
         {Case{"station", 700, 800, 1}, Case{"station", 800, 650, 2}, Case{"station", 900, 1050, 3},
          Case{"station", 600, 500, 4}, Case{"RTTY", 900, 1200, 3}, Case{"RTTY", 700, 1000, 5},
          Case{"RTTY", 900, 1200, 7}, Case{"PSK31", 750, 1000, 41}, Case{"PSK31", 850, 600, 42},
          Case{"PSK31", 650, 450, 43}, Case{"FT8-like", 750, 1000, 44},
          Case{"FT8-like", 850, 600, 45}}) {
        auto audio = cw_test::sent(kCall, 20, c.pitch, rate, 1, 2);
        const std::string what = c.what;
        std::vector<float> other;
        double gain = 0.7;
        if (what == "station") {
            other = cw_test::sent("VVV TEST DE W1AW W1AW QRL K", 22, c.other_hz, rate, 0.3, 0.3);
        } else if (what == "RTTY") {
            other = cw_test::rtty(12, c.other_hz, rate, c.seed);
        } else {
            other = what == "PSK31" ? cw_test::psk31(12, c.other_hz, rate, c.seed)
                                    : cw_test::ft8_like(12, c.other_hz, rate, c.seed);
            gain = 1.4;
        }
        cw_test::mix(audio, other, gain);
        if (c.seed % 2 == 0) sstv_test::add_seeded_noise(audio, rate, 20, c.seed + 99);
        EXPECT_EQ(decode(audio, 8000), kCall)
            << c.what << " at " << c.other_hz << " Hz beside " << c.pitch << " Hz";
    }
}

// A call read and proved, then PSK31 at the same level starts 300 Hz above it.
// The lock followed it there, and a lock taken over from a proved call was
// never judged unproved: it stayed on PSK31 and the rest of the call was lost
// (the text ended at the first "CQ TEST DE N0CALL").
TEST(CwDecoder, PskStartingBesideAProvedCallLetsTheLockBack) {
    const double rate = 8000;
    auto audio = cw_test::sent("CQ TEST DE N0CALL N0CALL N0CALL PSE K CQ TEST DE N0CALL K", 20, 700,
                               rate, 1, 2);
    const double start_s = 8;
    const auto psk =
        cw_test::psk31(static_cast<double>(audio.size()) / rate - start_s, 1000, rate, 41);
    cw_test::mix(audio, psk, 1.0, static_cast<std::size_t>(start_s * rate));
    EXPECT_THAT(decode(audio, 8000), testing::EndsWith("PSE K CQ TEST DE N0CALL K"));
}

// Static crashes on a call in hiss: three loud 5 ms clicks at a time. Their
// power once went into the band's level between marks, so the call's next
// marks no longer lifted the band as a keyed tone's do and looked like a
// voice's: the lock lost its trust and what it had read.
TEST(CwDecoder, StaticCrashesKeepTheCall) {
    struct Case {
        double amplitude, apart_s;
    };
    const double rate = 8000, wpm = 20, lead_s = 2;
    const auto clean = cw_test::sent(kText, wpm, 700, rate, lead_s, 2);
    const double call_s = static_cast<double>(clean.size()) / rate - lead_s - 2;
    const auto click = static_cast<std::size_t>(0.005 * rate);
    for (const Case& c : {Case{4, 0.015}, Case{6, 0.03}}) {
        // Every third of 36 points along the call, from its second letter.
        for (unsigned k = 2; k < 36; k += 3) {
            auto audio = clean;
            sstv_test::add_seeded_noise(audio, rate, 10, k + 1);
            const double at_s = lead_s + call_s * (k + 0.5) / 36;
            const auto hiss = sstv_test::white_noise(3 * click, c.amplitude, k + 100);
            for (std::size_t n = 0; n < 3; ++n) {
                const auto at = static_cast<std::size_t>((at_s + c.apart_s * n) * rate);
                for (std::size_t i = 0; i < click; ++i)
                    audio[at + i] += hiss[n * click + i];
            }
            EXPECT_EQ(decode(audio, 8000), kText)
                << "clicks x" << c.amplitude << " at " << at_s << " s";
        }
    }
}

// A weak call (60 dB under full scale) and one clipped 5 ms crash in the pause
// between its words: the crash's first samples, too few to judge, went into
// the band power between marks, the next marks no longer seemed to lift the
// band, and the lock dropped the text it still held ("THE" was lost).
TEST(CwDecoder, CrashInAPauseOfAWeakCallKeepsTheText) {
    const double rate = 8000;
    auto audio = cw_test::sent("CQ CQ DE AB1CD AB1CD K", 20, 700, rate, 2, 0.3);
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0, 1);
    for (float& v : audio)
        v *= 0.001f;
    for (int i = 0; i < 40; ++i)
        audio.push_back(std::clamp(normal(generator), -1.0f, 1.0f));
    for (float v : cw_test::sent("THE QUICK BROWN FOX", 20, 700, rate, 0.5, 2))
        audio.push_back(v * 0.001f);
    for (float& v : audio)
        v += 3e-5f * normal(generator);
    EXPECT_THAT(decode(audio, 8000), testing::HasSubstr("THE QUICK BROWN FOX"));
}

TEST(IdentificationListener, OnlyTextNamingAStationCounts) {
    for (auto [text, kept] : {std::pair{"*", ""},
                              {"* *", ""},
                              {"?", ""},
                              {"", ""},
                              {"E*", "E*"},
                              {"* 5", "* 5"},
                              {"DE AB1CD", "DE AB1CD"}}) {
        EXPECT_EQ(IdentificationListener::identification(text), kept) << text;
    }
}

// The window closes within a character: what was keyed of it is left out.
TEST(IdentificationListener, WholeCharactersWhenCutOff) {
    auto audio = cw_test::sent("DE N0CA", 20, 700, 8000, 2, 0);
    // Then, after a character gap, "L" (.-..) cut within its dash: dot,
    // space and 120 ms of the dash.
    const auto l = cw_test::sent("L", 20, 700, 8000, 0.18, 0);
    audio.insert(audio.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(0.42 * 8000));
    std::vector<IdReport> reports;
    IdentificationListener id(8000, [&](const IdReport& r) { reports.push_back(r); });
    id.decoder.process(audio);
    EXPECT_TRUE(id.keying());
    id.finish_report(std::nullopt, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "DE N0CA");
}

TEST(IdentificationListener, ReportsTextPitchAndSpeed) {
    std::vector<IdReport> reports;
    IdentificationListener id(8000, [&](const IdReport& r) { reports.push_back(r); });
    id.picture = "sstv://localhost/received/a.png";
    id.finish_report();
    EXPECT_TRUE(reports.empty());  // nothing heard, nothing reported
    id.decoder.process(cw_test::sent("DE DL1ABC K", 20, 700, 8000));
    id.finish_report();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "DE DL1ABC K");
    EXPECT_EQ(reports[0].picture, "sstv://localhost/received/a.png");
    EXPECT_NEAR(reports[0].pitch_hz, 700, 10);
    EXPECT_NEAR(reports[0].wpm, 20, 3);
    EXPECT_TRUE(reports[0].final);
}

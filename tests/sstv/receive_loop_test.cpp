/*
 * Tests for the SSTV receive loop and the picture files it writes, driven by synthetic audio made
 * of silence, Morse and encoded pictures. LoopRun wraps a SstvReceiveLoop whose monotonic and wall
 * clocks both read the recorder's `now`, and feed advances `now` by the length of each block fed,
 * so every timing check follows the audio rather than real time. Tests then inspect the recorded
 * events, in order with their payloads and times, and the files left in the app's sstv and
 * sstv-live folders. One test drives run_receive_loop through a channel filled by a feeder thread
 * instead, and two check PNG writing and name slugs directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdio>
#include <random>

#include "core/channel.hpp"
#include "sstv/pictures.hpp"
#include "sstv/receive_loop.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Input rate for every LoopRun; per the table in RatesFollowTheInputRate, 12000 reduces to 12000
// itself.
constexpr double kRate = 12000;
// Base of the wall clock, so startedAt and picture names are this plus the audio time fed, e.g.
// 2.5 s gives 1700000000002500.
constexpr uint64_t kEpochMs = 1700000000000;

// Feeds audio in blocks, the loop's clocks following the audio fed.
struct LoopRun {
    TempDir app;
    Recorded rec;
    // Shared with the loop, so tests can change the locked mode between feeds and the loop sees it
    // on the next block.
    std::shared_ptr<SstvListenState> state = std::make_shared<SstvListenState>();
    std::unique_ptr<SstvReceiveLoop> loop;

    // The locked mode is set before the loop is built, so it applies from the first block.
    explicit LoopRun(bool record = false, std::string locked = "") {
        state->set_locked_mode(std::move(locked));
        ReceiveClock clock;
        // Both clocks read this->rec.now at each call, e.g. 1.5 maps to 1.5 s past the steady
        // clock's epoch, so time only moves when feed or the test advances now.
        clock.mono = [this] {
            return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(rec.now)));
        };
        clock.millis = [this] { return kEpochMs + static_cast<uint64_t>(rec.now * 1000); };
        loop = std::make_unique<SstvReceiveLoop>(modes(), app.path(), state, rec.fn(),
                                                 static_cast<uint32_t>(kRate), record, clock);
    }
    // Blocks of 1200 samples are 0.1 s at kRate; the last one is short, e.g. 3000 samples go as
    // 1200, 1200, 600. now advances after each block, so events raised inside a block carry the
    // time of its start.
    void feed(const std::vector<float>& audio, size_t block = 1200) {
        for (size_t i = 0; i < audio.size(); i += block) {
            size_t n = std::min(block, audio.size() - i);
            loop->process_block(std::span(audio).subspan(i, n));
            rec.now += static_cast<double>(n) / kRate;
        }
    }
    std::vector<RecordingEventSink::Event> named(const std::string& name) const {
        return rec.sink.named(name);
    }
    // Gives all.size() when the name is absent, which is why callers ASSERT_LT against
    // events.size() before indexing.
    size_t index_of(const std::string& name, size_t from = 0) const {
        auto all = rec.sink.events();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == name) return i;
        return all.size();
    }
};

TEST(SstvReceiveLoop, RatesFollowTheInputRate) {
    // Expected figures are 1.2 s of input for the delay and 16 s for the lookback, e.g. 57600 /
    // 48000 and 768000 / 48000; 48000 and 44100 reduce by four, 12000 and 8000 stay.
    struct Case {
        uint32_t rate;
        double reduced;
        size_t delay, lookback;
    };
    for (auto c : {Case{48000, 12000, 57600, 768000}, Case{44100, 11025, 52920, 705600},
                   Case{12000, 12000, 14400, 192000}, Case{8000, 8000, 9600, 128000}}) {
        EXPECT_EQ(reduced_rate(c.rate), c.reduced) << c.rate;
        EXPECT_EQ(id_delay_length(c.rate), c.delay) << c.rate;
        EXPECT_EQ(id_lookback_length(c.rate), c.lookback) << c.rate;
    }
    // At 48000 Hz the recorder keeps 12000 Hz, and 96000 samples are the 8 s pre-roll expected
    // below.
    Recorder recorder(48000, nullptr);
    EXPECT_EQ(recorder.rate, 12000u);
    EXPECT_EQ(recorder.preroll.size(), 96000u);
}

// Identification, a picture, identification: what the page is told, in order,
// and what is left on disk.
TEST(SstvReceiveLoop, IdentificationPictureIdentification) {
    std::vector<float> audio;
    append_silence(audio, 1, kRate);
    append_morse(audio, "DE AB1CD", kRate);
    append_silence(audio, 1.5, kRate);
    append_picture(audio, mode("Robot 36"), kRate);
    append_silence(audio, 0.3, kRate);
    append_morse(audio, "DE AB1CD K", kRate);
    // The 12 s of silence outlast the 10 s recording tail, so the recording is complete before
    // finish.
    append_silence(audio, 12, kRate);

    LoopRun run(true);
    run.feed(audio);
    // finish flushes what is still pending, so all events and files below exist.
    run.loop->finish();

    const auto events = run.rec.sink.events();
    const size_t started = run.index_of("sstv-started");
    ASSERT_LT(started, events.size());
    const auto& start = events[started].payload;
    const std::string picture = start["picture"];
    EXPECT_EQ(start["mode"], "Robot 36");
    EXPECT_TRUE(start["fromVis"].get<bool>());
    const uint64_t started_at = start["startedAt"];
    EXPECT_EQ(picture, fmt::format("sstv://localhost/pictures/{}-robot-36.png", started_at));

    // The identification before the picture is heard as it comes (1.2 s
    // late), then closed at the announcement with the new picture's URL.
    const size_t id_before = run.index_of("sstv-id");
    ASSERT_LT(id_before, started);
    EXPECT_EQ(events[id_before].payload["picture"], "");
    ASSERT_LT(started + 1, events.size());
    // The closing identification must be the very next event after the announcement.
    const auto& closing = events[started + 1];
    EXPECT_EQ(closing.name, "sstv-id");
    // A prefix check, since the pitch that follows varies with detection.
    EXPECT_EQ(closing.text.rfind("{\"picture\":\"" + picture +
                                     "\",\"text\":\"DE AB1CD\",\"after\":"
                                     "false,\"final\":true,\"pitchHz\":",
                                 0),
              0u)
        << closing.text;

    // Previews at most once a second of audio.
    std::vector<double> preview_times;
    // rec.times pairs each event with the audio time it was raised at; the 1e-9 slack absorbs
    // floating sums of block lengths.
    for (const auto& [name, t] : run.rec.times)
        if (name == "sstv-progress") preview_times.push_back(t);
    ASSERT_GE(preview_times.size(), 20u);
    for (size_t i = 1; i < preview_times.size(); ++i)
        EXPECT_GE(preview_times[i] - preview_times[i - 1], 1.0 - 1e-9);

    const size_t finished = run.index_of("sstv-finished");
    ASSERT_LT(finished, events.size());
    const auto& fin = events[finished].payload;
    EXPECT_EQ(fin["finish"], "complete");
    EXPECT_EQ(fin["linesDone"], 240);
    EXPECT_EQ(fin["syncsFound"], 240);
    EXPECT_EQ(fin["uri"], picture);
    EXPECT_EQ(fin["startedAt"], started_at);

    // The identification after the picture carries its URL.
    bool after_heard = false;
    // Each final identification after the picture overwrites after_heard, so the last one decides.
    for (size_t i = finished; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.name != "sstv-id" || !e.payload["final"].get<bool>()) continue;
        EXPECT_TRUE(e.payload["after"].get<bool>());
        EXPECT_EQ(e.payload["picture"], picture);
        after_heard = e.payload["text"].get<std::string>().find("AB1CD") != std::string::npos;
    }
    EXPECT_TRUE(after_heard);

    // The recording is reported once its tail has been written.
    const size_t recording = run.index_of("sstv-recording");
    ASSERT_LT(recording, events.size());
    EXPECT_GT(recording, finished);
    const auto& r = events[recording].payload;
    EXPECT_EQ(r["picture"], picture);
    const std::string base = fmt::format("{}-robot-36", started_at);
    EXPECT_EQ(r["recording"], "sstv://localhost/pictures/" + base + ".wav");
    // Pre-roll of 8 s, the picture, and the 10 s tail.
    EXPECT_NEAR(r["seconds"].get<double>(), 8 + 36.9 + 10, 1.5);
    EXPECT_EQ(r["bytes"].get<uint64_t>(),
              std::filesystem::file_size(run.app.path() / "sstv" / (base + ".wav")));

    EXPECT_EQ(files_in(run.app.path() / "sstv"),
              (std::vector<std::string>{base + ".png", base + ".wav"}));
    EXPECT_TRUE(files_in(run.app.path() / "sstv-live").empty());
    // Any note in this run counts as a failure.
    for (const auto& e : run.named("sstv-note"))
        ADD_FAILURE() << e.text;
}

// An identification longer than the window after its picture: the window's
// final text ends on a whole character, and the rest of the over is not the
// next picture's identification.
TEST(SstvReceiveLoop, IdentificationLongerThanTheWindowAfterThePicture) {
    const std::string id = "DE N0CALL N0CALL K";
    std::vector<float> audio;
    append_silence(audio, 1, kRate);
    append_picture(audio, mode("Robot 36"), kRate);
    append_silence(audio, 0.1, kRate);
    append_morse(audio, id, kRate);
    // 13 s of silence separates the over from the second picture, so any identification tied to
    // that picture would be a misattribution.
    append_silence(audio, 13, kRate);
    append_picture(audio, mode("Robot 36"), kRate);
    append_silence(audio, 2, kRate);

    LoopRun run;
    run.feed(audio);
    run.loop->finish();

    auto started = run.named("sstv-started");
    ASSERT_EQ(started.size(), 2u);
    const std::string first = run.named("sstv-finished")[0].payload["uri"];
    const std::string second = started[1].payload["picture"];
    std::string after_final;
    for (const auto& e : run.named("sstv-id")) {
        const std::string text = e.payload["text"];
        const std::string picture = e.payload["picture"];
        // Keeps the last final text tied to the first picture.
        if (picture == first && e.payload["final"].get<bool>()) after_final = text;
        EXPECT_NE(picture, second) << e.text;
        // Every text, partial or final, must be a prefix of the sent identification.
        EXPECT_EQ(id.rfind(text, 0), 0u) << e.text;
    }
    // The final text must reach at least "DE N0CALL N0", 12 characters.
    EXPECT_GE(after_final.size(), std::string("DE N0CALL N0").size()) << after_final;
}

TEST(SstvReceiveLoop, LockedModeUnlocksAndLocksAgain) {
    std::vector<float> tiny;
    append_silence(tiny, 0.5, kRate);
    append_picture(tiny, mode("Tiny"), kRate);
    append_silence(tiny, 0.5, kRate);

    LoopRun run(false, "Tiny PD");
    auto set_locked = [&](const std::string& name) { run.state->set_locked_mode(name); };
    run.feed(tiny);
    // An unknown locked name is expected to decode by the picture's own header, and the known name
    // locks again.
    set_locked("no such mode");
    run.feed(tiny);
    set_locked("Tiny PD");
    run.feed(tiny);
    std::vector<std::string> names;
    for (const auto& e : run.named("sstv-started"))
        names.push_back(e.payload["mode"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Tiny PD", "Tiny", "Tiny PD"}));
}

// Fewer than 16 lines: no picture file, no recording, and the channel's end
// reports the picture as interrupted before the loop returns.
TEST(SstvReceiveLoop, ClosedChannelInterruptsAShortPicture) {
    std::vector<float> audio;
    append_silence(audio, 0.5, kRate);
    append_picture(audio, mode("Robot 36"), kRate);
    // 3.2 s is 38400 samples, cutting the picture off after about 12 lines.
    audio.resize(static_cast<size_t>(kRate * 3.2));  // about 12 lines

    TempDir app;
    Recorded rec;
    auto state = std::make_shared<SstvListenState>();
    // Capacity 256 blocks; tx is moved into the feeder, so the channel ends when the feeder thread
    // finishes, which ends run_receive_loop.
    auto [tx, rx] = make_channel<AudioBlock>(256);
    std::thread feeder([&, tx = std::move(tx)]() mutable {
        for (size_t i = 0; i < audio.size(); i += 480)
            tx.send(AudioBlock(audio.begin() + i, audio.begin() + std::min(audio.size(), i + 480)));
    });
    // Blocks this thread until the channel ends; the join only follows.
    run_receive_loop(std::move(rx), modes(), app.path(), state, rec.fn(), 12000, true);
    feeder.join();

    auto finished = rec.sink.named("sstv-finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].payload["finish"], "interrupted");
    EXPECT_LT(finished[0].payload["linesDone"].get<int>(), 16);
    EXPECT_EQ(finished[0].payload["uri"], "");
    EXPECT_TRUE(files_in(app.path() / "sstv").empty());
    EXPECT_TRUE(files_in(app.path() / "sstv-live").empty());
    EXPECT_TRUE(rec.sink.named("sstv-recording").empty());
    EXPECT_FALSE(state->snapshot().reception);
}

// The PNG as written: only IHDR, IDAT and IEND, 8-bit RGB, pixels exact.
std::vector<std::string> chunk_names(const std::filesystem::path& path) {
    // Skips the 8-byte PNG signature; each chunk is a 4-byte big-endian length, a 4-byte type, the
    // data and a 4-byte CRC, hence 12 + len. Runs of the same type collapse, so several IDAT
    // chunks count once.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> names;
    for (size_t at = 8; at + 8 <= bytes.size();) {
        uint32_t len =
            static_cast<uint8_t>(bytes[at]) << 24 | static_cast<uint8_t>(bytes[at + 1]) << 16 |
            static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
        std::string name(bytes.data() + at + 4, 4);
        if (names.empty() || names.back() != name) names.push_back(name);
        at += 12 + len;
    }
    return names;
}

TEST(SstvPictures, PngIsPlainRgbAndExact) {
    TempDir app;
    // Odd sizes and random pixels, alpha byte included; only the low 24 bits are compared.
    const uint64_t width = 37, height = 23;
    std::vector<uint32_t> pixels(width * height);
    std::mt19937 rng(3);
    for (auto& p : pixels)
        p = rng();
    for (bool preview : {false, true}) {
        auto path = app.path() / "sub" / (preview ? "p.png" : "f.png");
        ASSERT_TRUE(write_picture_png(path, pixels, width, height, preview));
        // The writer must leave no ".part" file beside the result.
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
        EXPECT_EQ(chunk_names(path), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

        std::ifstream in(path, std::ios::binary);
        std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, file.data(), file.size());
        spng_ihdr ihdr{};
        ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
        EXPECT_EQ(ihdr.width, width);
        EXPECT_EQ(ihdr.height, height);
        EXPECT_EQ(ihdr.bit_depth, 8);
        EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
        EXPECT_EQ(ihdr.interlace_method, 0);
        std::vector<uint8_t> rgb(width * height * 3);
        ASSERT_EQ(spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0), 0);
        spng_ctx_free(ctx);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Rebuilds 0xRRGGBB from the three decoded bytes.
            uint32_t got = rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2];
            ASSERT_EQ(got, pixels[i] & 0xFFFFFF) << i;
        }
    }
    // Rows never go past the pixels; a missing folder is made.
    ASSERT_TRUE(write_picture_png(app.path() / "a" / "b" / "short.png", pixels, width, 999, false));
    // A folder in the way of the file fails with the path, leaving no ".part".
    std::filesystem::create_directories(app.path() / "dir.png");
    // A directory already at the target path makes the write fail; the error must begin with
    // "could not write <path>: ".
    auto failed = write_picture_png(app.path() / "dir.png", pixels, width, height, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().rfind("could not write " + (app.path() / "dir.png").string() + ": ", 0), 0u)
        << failed.error();
    EXPECT_FALSE(std::filesystem::exists(app.path() / "dir.png.part"));
}

TEST(SstvPictures, NamesAndSlugs) {
    struct Case {
        std::string mode, slug;
    };
    // By the expected slugs: lowercase, runs of other characters become one hyphen, ends are
    // trimmed, and a name with no letters or digits gives an empty slug.
    for (const auto& c : {Case{"Robot 36", "robot-36"}, Case{"PD 120", "pd-120"},
                          Case{"  Martin--M1 ", "martin-m1"}, Case{"#!*", ""},
                          Case{"Sc\xC3\xB6ttie DX", "sc-ttie-dx"},
                          Case{"\xE2\x84\xAA"
                               "7",
                               "k7"},
                          Case{"\xC4\xB0X", "i-x"}}) {
        EXPECT_EQ(mode_slug(c.mode), c.slug) << c.mode;
    }
    // Name is the millisecond stamp, a hyphen, and the slug; with no slug the hyphen stays, as in
    // "5-".
    EXPECT_EQ(picture_name(1700000000123, "PD 120"), "1700000000123-pd-120");
    EXPECT_EQ(picture_name(5, "***"), "5-");
}

// Previews: a file at most once a second of the injected clock, only the
// last two kept, the count going on across pictures.
TEST(SstvPictures, PreviewsRotateAndThrottle) {
    std::vector<float> tiny;
    append_silence(tiny, 0.5, kRate);
    append_picture(tiny, mode("Tiny"), kRate);
    LoopRun run;
    // Tiny's scans come every 54 ms: with blocks of 10 ms and a clock that
    // jumps a second per block, every scan can write a preview.
    std::vector<std::string> seen;
    // 120 samples are 10 ms at kRate, while now jumps a whole second per block, so the throttle
    // never holds a preview back.
    for (size_t i = 0; i < tiny.size(); i += 120) {
        size_t n = std::min<size_t>(120, tiny.size() - i);
        run.loop->process_block(std::span(tiny).subspan(i, n));
        run.rec.now += 1.0;
        auto files = files_in(run.app.path() / "sstv-live");
        // At most two preview files exist at any time.
        EXPECT_LE(files.size(), 2u);
    }
    auto progress = run.named("sstv-progress");
    ASSERT_GE(progress.size(), 10u);
    // Preview numbers count up by one per progress event.
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i].payload["preview"],
                  fmt::format("sstv://localhost/live/sstv-live-{}.png", i));
    run.loop->finish();
    // finish removes the previews.
    EXPECT_TRUE(files_in(run.app.path() / "sstv-live").empty());

    // The same picture with the clock standing still writes one preview.
    LoopRun still;
    // Here feed advances the clock by only 10 ms per block, so within the one-second throttle the
    // short picture writes a single preview.
    still.feed(tiny, 120);
    EXPECT_EQ(still.named("sstv-progress").size(), 1u);
}

}  // namespace
}  // namespace corvane

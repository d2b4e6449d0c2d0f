// Real sound through a private PulseAudio daemon (started by with_pulse.sh):
// a picture played into the null sink "radio" is received by the SSTV
// listener from its monitor, as well as the decoder reads it from memory.

#include <gtest/gtest.h>
#include <spng.h>

#include <fstream>

#include <cstdlib>

#include "core/now_millis.hpp"
#include "sstv/folders.hpp"
#include "sstv/listener.hpp"
#include "sstv/receive_loop.hpp"
#include "support.hpp"
#include "under_ci.hpp"

namespace corvane {
namespace {

using namespace testing;

std::vector<uint32_t> read_png(const std::filesystem::path& path, uint32_t& width) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr ihdr{};
    std::vector<uint32_t> pixels;
    if (spng_get_ihdr(ctx, &ihdr) == 0) {
        std::vector<uint8_t> rgb(size_t{ihdr.width} * ihdr.height * 3);
        if (spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0) == 0) {
            width = ihdr.width;
            for (size_t i = 0; i < rgb.size(); i += 3)
                pixels.push_back(0xFF000000u | rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
        }
    }
    spng_ctx_free(ctx);
    return pixels;
}

double psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int s = 0; s < 24; s += 8) {
            double d = double((a[i] >> s) & 0xFF) - double((b[i] >> s) & 0xFF);
            se += d * d;
        }
    double mse = se / (3.0 * static_cast<double>(a.size()));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::filesystem::path picture_file(const std::filesystem::path& app, const Recorded& rec) {
    auto finished = rec.sink.named("sstv-finished");
    if (finished.empty()) return {};
    auto path = sstv_url_to_path(app, finished.back().payload["uri"].get<std::string>());
    return path ? *path : std::filesystem::path();
}

// Plays the sound once into the sink; the listener's events land in `rec`.
// The sound server's own player sends it with two seconds of buffer, so a
// loaded machine does not starve the sink and put silence into the picture
// (what is under test is the receiving side). Gives false when the listener
// dropped audio, which makes the comparison meaningless.
bool play_once(const std::vector<float>& audio, Recorded& rec, SstvManager& manager) {
    TempDir dir;
    const auto raw = dir.path() / "sound.f32";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(audio.data()),
                  static_cast<std::streamsize>(audio.size() * sizeof(float)));
    }
    const size_t before = rec.sink.named("sstv-finished").size();
    const std::string command =
        "pacat --playback --device=radio --raw --format=float32le --rate=48000 --channels=1 "
        "--latency-msec=2000 '" +
        raw.string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    if (status != 0) return false;
    EXPECT_TRUE(rec.sink.wait_for("sstv-finished", before + 1, 60s));
    return sstv_stats(manager)["droppedChunks"] == 0;
}

TEST(RealSound, APicturePlayedIsReceivedFromTheMonitor) {
    const auto m = mode("Tiny");
    const auto source = test_picture(m.width, m.height);
    std::vector<float> audio;
    append_silence(audio, 0.5, 48000);
    append_picture(audio, m, 48000);
    append_silence(audio, 1, 48000);

    // The decoder on the same sound, straight from memory.
    TempDir file_app;
    Recorded file_rec;
    {
        SstvReceiveLoop loop(modes(), file_app.path(), std::make_shared<SstvListenState>(),
                             file_rec.fn(), 48000, false);
        for (size_t i = 0; i < audio.size(); i += 480)
            loop.process_block(
                std::span(audio).subspan(i, std::min<size_t>(480, audio.size() - i)));
    }
    uint32_t width = 0;
    const double file_psnr = psnr(read_png(picture_file(file_app.path(), file_rec), width), source);
    ASSERT_GT(file_psnr, 20);

    TempDir app;
    Recorded rec;
    auto manager = std::make_shared<SstvManager>(app.path(), new_listen_inputs());
    SstvStartOptions options;
    options.modes_json = mode_tables();
    options.input_id = "pulse:radio.monitor";
    auto started = start_sstv_listening(manager, options, rec.fn());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(rec.sink.named("sstv-note")[0].payload["text"],
              "SSTV listening on \"Monitor of Null Output\" (48000 Hz)");

    const bool clean = play_once(audio, rec, *manager);
    stop_sstv_listening(*manager);
    // With audio dropped on the way in the comparison means nothing.
    if (!clean)
        CORVANE_SKIP_OR_FAIL_UNDER_CI("the listener dropped audio: the machine is too loaded");

    auto finished = rec.sink.named("sstv-finished").back().payload;
    EXPECT_EQ(finished["mode"], "Tiny");
    EXPECT_EQ(finished["linesDone"], 16);
    const double real_psnr = psnr(read_png(picture_file(app.path(), rec), width), source);
    EXPECT_EQ(width, 16u);
    EXPECT_GE(real_psnr, file_psnr - 2) << "file " << file_psnr << " dB";
    std::printf("PSNR: %.2f dB through the sound server, %.2f dB from memory\n", real_psnr,
                file_psnr);
}

// A real mode, made by the encoder now, through the sound server: the listener's
// picture matches the library's own decode of the same sound.
TEST(RealSound, ARealModeMatchesTheDecodeOfTheSameSound) {
    const auto m = mode("Robot 36");
    const auto source = test_picture(m.width, m.height);
    std::vector<float> audio;
    append_silence(audio, 0.5, 48000);
    append_picture(audio, m, 48000);
    append_silence(audio, 1, 48000);

    TempDir file_app;
    Recorded file_rec;
    {
        SstvReceiveLoop loop(modes(), file_app.path(), std::make_shared<SstvListenState>(),
                             file_rec.fn(), 48000, false);
        for (size_t i = 0; i < audio.size(); i += 480)
            loop.process_block(
                std::span(audio).subspan(i, std::min<size_t>(480, audio.size() - i)));
    }
    uint32_t file_width = 0;
    const auto decoded = read_png(picture_file(file_app.path(), file_rec), file_width);
    ASSERT_EQ(file_width, 320u);
    ASSERT_EQ(decoded.size(), source.size());

    TempDir app;
    Recorded rec;
    auto manager = std::make_shared<SstvManager>(app.path(), new_listen_inputs());
    SstvStartOptions options;
    options.modes_json = mode_tables();
    options.input_id = "pulse:radio.monitor";
    auto started = start_sstv_listening(manager, options, rec.fn());
    ASSERT_TRUE(started) << started.error();

    const bool clean = play_once(audio, rec, *manager);
    stop_sstv_listening(*manager);
    if (!clean)
        CORVANE_SKIP_OR_FAIL_UNDER_CI("the listener dropped audio: the machine is too loaded");

    auto finished = rec.sink.named("sstv-finished").back().payload;
    EXPECT_EQ(finished["mode"], "Robot 36");
    EXPECT_EQ(finished["finish"], "complete");
    EXPECT_EQ(finished["linesDone"], 240);
    uint32_t width = 0;
    const auto heard = read_png(picture_file(app.path(), rec), width);
    EXPECT_EQ(width, 320u);
    const double against_decode = psnr(heard, decoded);
    const double against_source = psnr(heard, source);
    // The server resamples nothing at 48000 Hz: only the start of the sound
    // within a block differs, which moves the picture by a fraction of a sample.
    EXPECT_GE(against_decode, 35) << "against the source " << against_source << " dB";
    EXPECT_GE(against_source, psnr(decoded, source) - 1);
    std::printf("PSNR: %.2f dB against the decode from memory, %.2f dB against the source\n",
                against_decode, against_source);
}

}  // namespace
}  // namespace corvane

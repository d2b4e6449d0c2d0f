// sstv-decode MODES.json IN.wav OUT.png   the first picture, its outcome on stdout
// sstv-decode --cw IN.wav                 the Morse text heard, on stdout

#include <cstdio>
#include <string>

#include "corvane/cw/decoder.hpp"
#include "corvane/sstv/decoder.hpp"
#include "corvane/wav.hpp"
#include "media.hpp"

using namespace corvane::sstv;

namespace {

// Names a picture state for the summary line; receiving also serves any value the switch does not
// list.
const char* outcome(PictureState s) {
    switch (s) {
        case PictureState::complete:
            return "complete";
        case PictureState::signal_lost:
            return "signal_lost";
        case PictureState::interrupted:
            return "interrupted";
        case PictureState::receiving:
            break;
    }
    return "receiving";
}

// Decodes Morse from the whole file in a single process call and prints what finish_text returns.
// It exits with 1 when the file cannot be read.
int decode_cw(const std::string& path) {
    auto audio = corvane::read_wav_file(path);
    if (!audio) return std::fprintf(stderr, "%s\n", audio.error().c_str()), 1;
    corvane::cw::CwDecoder decoder(audio->rate, 300, 2500);
    decoder.process(audio->samples);
    std::printf("%s\n", decoder.finish_text().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The --cw form takes three arguments, so it is tested before the check for four.
    if (argc == 3 && std::string(argv[1]) == "--cw") return decode_cw(argv[2]);
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: sstv-decode MODES.json IN.wav OUT.png | sstv-decode --cw IN.wav\n");
        return 2;
    }
    auto text = sstv_tools::read_file(argv[1]);
    if (!text) return std::fprintf(stderr, "%s\n", text.error().c_str()), 1;
    auto modes = parse_mode_tables(std::string(text->begin(), text->end()));
    if (!modes) return std::fprintf(stderr, "%s\n", modes.error().c_str()), 1;
    auto audio = corvane::read_wav_file(argv[2]);
    if (!audio) return std::fprintf(stderr, "%s\n", audio.error().c_str()), 1;

    std::optional<Picture> first;
    PictureHooks hooks;
    // Only the first finished picture is kept; any later ones are ignored.
    hooks.finish = [&](Picture& p) {
        if (!first) first = std::move(p);
    };
    FmDemodulator demod(audio->rate);
    // The decoder works at the demodulator's output rate, which need not equal the file's rate.
    Decoder decoder(modes.value(), demod.out_rate(), hooks);
    std::vector<FmOutput> out;
    // A live listener hears on after the file ends: a second of silence lets
    // the last scan, which needs a little audio past its end, be read.
    auto samples = std::move(audio->samples);
    // audio->rate zero samples are one second at the file's rate.
    samples.resize(samples.size() + audio->rate, 0.0f);
    // Blocks of 4096 samples, the last one shorter: 100000 samples give 24 full blocks and one of
    // 1696.
    for (std::size_t i = 0; i < samples.size(); i += 4096) {
        out.clear();
        demod.process(
            std::span(samples).subspan(i, std::min<std::size_t>(4096, samples.size() - i)), out);
        decoder.append(out);
        // step runs after each block so decoding keeps pace with the appended audio.
        decoder.step();
    }
    // Any picture still open is closed as interrupted before checking whether one was captured.
    decoder.finish_current(PictureState::interrupted);
    if (!first) return std::fprintf(stderr, "no picture found\n"), 1;
    std::printf("%s %s lines %llu syncs %llu slant_ppm %.1f mistune_hz %.1f vis %d\n",
                first->mode->name.c_str(), outcome(first->state),
                static_cast<unsigned long long>(first->lines_done),
                static_cast<unsigned long long>(first->syncs_found), first->slant_ppm,
                first->mistune_hz, first->from_vis ? 1 : 0);
    // The picture's pixels are copied into an image sized by its mode.
    sstv_tools::Image image{static_cast<std::uint32_t>(first->mode->width),
                            static_cast<std::uint32_t>(first->mode->height), first->pixels};
    if (auto s = sstv_tools::write_png(argv[3], image); !s) {
        return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
    }
    return 0;
}

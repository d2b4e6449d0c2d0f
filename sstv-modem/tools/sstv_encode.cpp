// sstv-encode MODES.json MODE IN.png OUT.wav [RATE]
// Sends a picture in a named mode into a 16-bit WAV file.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane/numeric.hpp"
#include "corvane/sstv/encoder.hpp"
#include "corvane/wav.hpp"
#include "media.hpp"

using namespace corvane::sstv;

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: sstv-encode MODES.json MODE IN.png OUT.wav [RATE]\n");
        return 2;
    }
    // An optional fifth operand sets the sample rate used for both encoder and file; otherwise it
    // is 48000.
    const std::uint32_t rate =
        argc == 6 ? static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 48000;
    auto text = sstv_tools::read_file(argv[1]);
    if (!text) return std::fprintf(stderr, "%s\n", text.error().c_str()), 1;
    auto mode = find_mode(std::string(text->begin(), text->end()), argv[2]);
    if (!mode) return std::fprintf(stderr, "%s\n", mode.error().c_str()), 1;
    auto image = sstv_tools::read_png(argv[3]);
    if (!image) return std::fprintf(stderr, "%s\n", image.error().c_str()), 1;
    auto encoder = Encoder::create(std::move(mode.value()), std::move(image->pixels), rate);
    if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().c_str()), 1;
    auto wav = corvane::create_wav(argv[4], rate);
    if (!wav) return std::fprintf(stderr, "%s: %s\n", argv[4], wav.error().c_str()), 1;
    std::vector<float> buffer(4096);
    std::vector<std::int16_t> pcm(buffer.size());
    // fill reports how many samples it wrote into buffer, at most its size, until the picture's
    // audio is done.
    while (auto n = encoder->fill(buffer)) {
        for (std::size_t i = 0; i < *n; ++i) {
            // Scaling by 32767 maps full scale 1.0 to the largest 16-bit sample.
            pcm[i] = corvane::saturating_round<std::int16_t>(buffer[i] * 32767.0);
        }
        // Only the n samples filled in this pass are written.
        if (auto s = corvane::append_samples(*wav, std::span(pcm).first(*n)); !s) {
            return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
        }
    }
    // Finishing here writes the header with the sample count and reports failure, which the
    // destructor would swallow.
    if (auto s = corvane::finish_wav(*wav); !s)
        return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
    return 0;
}

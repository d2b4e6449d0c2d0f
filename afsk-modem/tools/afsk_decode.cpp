// A WAV file to frames: each frame in hex on its own line, then the count.

#include <cstdio>
#include <string>

#include "afsk/receiver.hpp"
#include "corvane/wav.hpp"
#include "hex.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: afsk_decode [--profile vhf1200|hf300] [--max] [--no-repair] [--no-fx25]\n"
                 "                   [--verbose] IN.wav\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string profile_name = "vhf1200";
    bool maximum = false, repair = true, fx25 = true, verbose = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--profile" && i + 1 < argc) {
            profile_name = argv[++i];
        } else if (a == "--max") {
            maximum = true;
        } else if (a == "--no-repair") {
            repair = false;
        } else if (a == "--no-fx25") {
            fx25 = false;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (!a.empty() && a[0] != '-' && path.empty()) {
            path = a;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    auto wav = corvane::read_wav_file(path);
    if (!wav) {
        std::fprintf(stderr, "afsk_decode: %s\n", wav.error().c_str());
        return 1;
    }
    afsk::ModemConfig config = afsk::modem_config(profile_name, maximum);
    config.repair = repair;
    config.fx25_receive = fx25;
    for (afsk::ModemConfig& c : config.alongside) {
        c.repair = repair;
        c.fx25_receive = fx25;
    }
    afsk::Receiver receiver(config, wav->rate);
    // Blocks of about 20 ms, as a sound card delivers them.
    const size_t block = std::max<size_t>(64, wav->rate / 50);
    // A quarter of a second of silence after the file, so that a repaired frame
    // closing at its very end is settled too.
    auto s = wav->samples;
    s.resize(s.size() + wav->rate / 4, 0.0f);
    for (size_t i = 0; i < s.size(); i += block) {
        const size_t n = std::min(block, s.size() - i);
        auto result = receiver.process_block(std::span<const float>(s.data() + i, n));
        for (const auto& f : result.frames) {
            std::printf("%s", afsk::tools::to_hex(f.bytes).c_str());
            if (verbose) {
                if (f.repaired) std::printf(" repaired");
                if (f.fx25)
                    std::printf(" fx25 %s/%d", afsk::fx25_code_name(*f.fx25).c_str(), f.corrected);
            }
            std::printf("\n");
        }
        if (verbose && result.note) std::fprintf(stderr, "%s\n", result.note->c_str());
    }
    std::printf("frames: %u\n", receiver.stats().frames_decoded);
    return 0;
}

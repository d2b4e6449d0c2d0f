/*
 * Command-line probe that encodes the test picture in one fixture mode and pads it with a second
 * of silence at each end. It can stretch the audio by a clock factor, shift it by a mistune in Hz,
 * and add sox noise when the SNR is below 90. It then times the receiver and prints each finished
 * picture's sync, line, slant and mistune figures with its PSNR. Arguments are mode, SNR, factor,
 * mistune and rate, with defaults Tiny, 99, 1, 0 and 12000.
 */
#include <chrono>
#include <iostream>
#include "support.hpp"
using namespace sstv_test;
int main(int argc, char** argv) {
    auto modes = fixture_modes();
    std::string name = argc > 1 ? argv[1] : "Tiny";
    double snr = argc > 2 ? std::atof(argv[2]) : 99;
    double factor = argc > 3 ? std::atof(argv[3]) : 1.0;
    double mist = argc > 4 ? std::atof(argv[4]) : 0.0;
    unsigned rate = argc > 5 ? std::atoi(argv[5]) : 12000;
    auto mode = fixture_mode(name);
    auto pic = test_picture(mode.width, mode.height);
    auto audio = encode(mode, pic, rate);
    std::vector<float> pad(rate, 0.0f);
    audio.insert(audio.begin(), pad.begin(), pad.end());
    audio.insert(audio.end(), pad.begin(), pad.end());
    if (factor != 1.0) audio = stretch(audio, factor);
    if (mist != 0) audio = shift(audio, rate, mist);
    if (snr < 90) add_noise(audio, rate, snr);
    auto t0 = std::chrono::steady_clock::now();
    auto out = receive(modes, audio, rate);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "audio " << audio.size() / double(rate) << " s decode " << secs << " s, pictures "
              << out.finished.size() << " announced " << out.announced << "\n";
    for (auto& p : out.finished) {
        std::cout << p.mode->name << " state " << int(p.state) << " vis " << p.from_vis << " syncs "
                  << p.syncs_found << " lines " << p.lines_done << " slant " << p.slant_ppm
                  << " mistune " << p.mistune_hz << " psnr " << psnr(p.pixels, pic) << "\n";
    }
}

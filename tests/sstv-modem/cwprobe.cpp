/*
 * Keys a fixed text as Morse at the speed, SNR, pitch and sample rate given as arguments (defaults
 * 20 wpm, 99, 700 Hz, 48 kHz), pads it with 2 s of silence each side, and prints what the decoder
 * locked onto and read.
 */
#include <iostream>
#include "corvane/cw/decoder.hpp"
#include "corvane/cw/morse.hpp"
#include "support.hpp"
using namespace corvane::cw;
int main(int argc, char** argv) {
    double wpm = argc > 1 ? std::atof(argv[1]) : 20;
    double snr = argc > 2 ? std::atof(argv[2]) : 99;
    double pitch = argc > 3 ? std::atof(argv[3]) : 700;
    unsigned rate = argc > 4 ? std::atoi(argv[4]) : 48000;
    std::string text = "CQ CQ DE TEST THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 K";
    auto sender = MorseSender::create(text, wpm, wpm, pitch, rate);
    std::vector<float> audio(rate * 2, 0.0f), buf(1024);
    while (auto n = sender->fill(buf))
        audio.insert(audio.end(), buf.begin(), buf.begin() + *n);
    audio.insert(audio.end(), rate * 2, 0.0f);
    // An SNR of 90 or more, such as the default 99, leaves the audio clean.
    if (snr < 90) {
        auto noise = sstv_test::sox_noise(audio.size(), rate, snr, 0.245 * 1.0);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] += noise[i];
    }
    CwDecoder dec(rate, 300, 2500);
    dec.process(audio);
    // A pitch or dot length the decoder never found prints as -1.
    std::cout << "pitch " << dec.locked_pitch().value_or(-1) << " dot " << dec.dot_ms().value_or(-1)
              << "\n[" << dec.finish_text() << "]\n";
}

// The HDLC and FX.25 receive path on arbitrary line levels and confidences,
// and the whole receiver on arbitrary samples. Every delivered frame must pass
// its FCS check or carry valid addresses, and stay within 512 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "afsk/ax25.hpp"
#include "afsk/hdlc.hpp"
#include "afsk/receiver.hpp"

namespace {

void check(const afsk::DeliveredFrame& f) {
    if (f.bytes.size() < 16 || f.bytes.size() > 510) std::abort();
    if (f.repaired && !afsk::ax25_address_ok(f.bytes.data(), f.bytes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 3) == 3 && size > 2) {
        // A correlation tag chosen by data[1], then the rest as block bytes
        // (bits as levels after NRZI) with confidences from the byte values.
        afsk::ModemConfig config;
        afsk::Decoder d(config);
        std::vector<afsk::DeliveredFrame> out;
        const auto& code = afsk::fx25_codes()[data[1] % 11];
        bool level = true;
        auto bit = [&](int b, float c) {
            if (b == 0) level = !level;
            afsk::decode_bit(d, level, c, out);
        };
        for (int i = 0; i < 64; ++i)
            bit(static_cast<int>((code.tag >> i) & 1), 1.0f);
        for (size_t i = 2; i < size; ++i) {
            for (int b = 0; b < 8; ++b)
                bit((data[i] >> b) & 1, static_cast<float>(data[i] % 7) / 6.0f);
        }
        for (const auto& f : out)
            check(f);
        return 0;
    }
    if (data[0] & 1) {
        // Each byte: bit 0 the level, the rest a confidence.
        afsk::ModemConfig config;
        config.repair = (data[0] & 2) != 0;
        afsk::Decoder d(config);
        std::vector<afsk::DeliveredFrame> out;
        for (size_t i = 1; i < size; ++i) {
            afsk::decode_bit(d, data[i] & 1, static_cast<float>(data[i] >> 1) / 127.0f, out);
        }
        for (const auto& f : out)
            check(f);
        return 0;
    }
    // Samples as 16-bit values at 8000 Hz through a normal-effort receiver.
    afsk::Receiver rx(afsk::modem_config(data[0] & 2 ? "hf300" : "vhf1200", false), 8000);
    std::vector<float> samples((size - 1) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t v;
        std::memcpy(&v, data + 1 + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    auto r = rx.process_block(samples);
    for (const auto& f : r.frames) {
        if (f.bytes.size() > 510) std::abort();
    }
    return 0;
}

/*
 * Helpers for the sending tests. fixture_modes returns the text of the modes.json fixture. PngSpec
 * describes a picture that encode_png turns into PNG bytes with the libspng encoder, and rgb_png
 * builds such a spec from 0xRRGGBB pixels. write_file and read_file move those bytes to and from
 * disk in binary mode. HookedSink lets a test run code on each event before it is recorded.
 */
#pragma once
// Shared by the sending tests: the fixture mode tables, PNG files made
// here, and a sink that can act on what it hears.

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/recording_event_sink.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {

inline std::string fixture_modes() {
    // SSTV_FIXTURE_DIR is a macro the build supplies, and the whole file is copied through its
    // stream buffer.
    std::ifstream in(SSTV_FIXTURE_DIR "/modes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct PngSpec {
    uint32_t width = 1;
    uint32_t height = 1;
    // An SPNG colour type constant, which together with depth fixes how rows must be packed.
    uint8_t colour = SPNG_COLOR_TYPE_TRUECOLOR;
    uint8_t depth = 8;
    bool interlaced = false;
    std::vector<uint8_t> rows;      // the image data as PNG stores it, rows packed
    std::vector<uint32_t> palette;  // 0xRRGGBB entries
    std::vector<uint8_t> alphas;    // tRNS for a palette
};

inline std::vector<uint8_t> encode_png(const PngSpec& spec) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = spec.width;
    ihdr.height = spec.height;
    ihdr.bit_depth = spec.depth;
    ihdr.color_type = spec.colour;
    ihdr.interlace_method = spec.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    if (!spec.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<uint32_t>(spec.palette.size());
        for (size_t i = 0; i < spec.palette.size(); ++i)
            plte.entries[i] = {static_cast<uint8_t>(spec.palette[i] >> 16),
                               static_cast<uint8_t>(spec.palette[i] >> 8),
                               static_cast<uint8_t>(spec.palette[i]), 255};
        spng_set_plte(ctx, &plte);
    }
    if (!spec.alphas.empty()) {
        spng_trns trns{};
        // tRNS alphas are set for palette entries only, in index order.
        trns.n_type3_entries = static_cast<uint32_t>(spec.alphas.size());
        for (size_t i = 0; i < spec.alphas.size(); ++i)
            trns.type3_alpha[i] = spec.alphas[i];
        spng_set_trns(ctx, &trns);
    }
    std::vector<uint8_t> rows = spec.rows;
    int err = spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t length = 0;
    // The buffer is fetched only when encoding succeeded. err then holds whichever step failed, so
    // the EXPECT below reports it, and a failure leaves the returned vector empty.
    void* png = err == 0 ? spng_get_png_buffer(ctx, &length, &err) : nullptr;
    spng_ctx_free(ctx);
    EXPECT_EQ(err, 0) << spng_strerror(err);
    std::vector<uint8_t> out;
    if (png) out.assign(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + length);
    // The caller owns the buffer libspng returned, and it is released after its bytes are copied;
    // freeing nullptr does nothing.
    std::free(png);
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An 8-bit RGB PNG of these pixels (0xRRGGBB).
inline std::vector<uint8_t> rgb_png(uint32_t w, uint32_t h, const std::vector<uint32_t>& pixels,
                                    bool interlaced = false) {
    // Each pixel becomes three row bytes R, G, B and its top byte is ignored, so 0x0000FF gives 0,
    // 0, 255.
    PngSpec s{w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8, interlaced, {}, {}, {}};
    for (uint32_t p : pixels) {
        s.rows.push_back(static_cast<uint8_t>(p >> 16));
        s.rows.push_back(static_cast<uint8_t>(p >> 8));
        s.rows.push_back(static_cast<uint8_t>(p));
    }
    return encode_png(s);
}

// A sink whose test may act on an event from the thread that emits it.
class HookedSink : public RecordingEventSink {
  public:
    std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> hook;
    // The hook runs on the emitting thread before the event is recorded, so it sees each event
    // before wait_for or named can.
    void emit(std::string_view name, nlohmann::ordered_json payload) override {
        if (hook) hook(name, payload);
        RecordingEventSink::emit(name, std::move(payload));
    }
};

}  // namespace corvane::testing

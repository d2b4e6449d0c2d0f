/*
 * Runtime lookups for a SampleFormat, dispatched through with_sample_format to the header's
 * per-format types.
 */
#include "sound/sample_format.hpp"

#include <type_traits>

namespace corvane {

std::string_view sample_format_name(SampleFormat f) {
    static constexpr std::string_view names[] = {"i8",  "i16", "i24", "i32", "i64", "u8",
                                                 "u16", "u24", "u32", "u64", "f32", "f64"};
    // The table is indexed by the enum's value, so its order must match the enum's declaration
    // order.
    return names[static_cast<size_t>(f)];
}

size_t sample_size(SampleFormat f) {
    // The size of the stored type, so I24 and U24 both give 4 bytes.
    return with_sample_format(f, [](auto tag) { return sizeof(SampleType<tag.value>); });
}

void fill_silence(SampleFormat f, void* data, size_t samples) {
    with_sample_format(f, [&](auto tag) {
        using T = SampleType<tag.value>;
        // Silence is 0.0 converted, e.g. 128 for U8.
        T silence = float_to_sample<tag.value>(0.0f);
        auto* out = static_cast<T*>(data);
        for (size_t i = 0; i < samples; ++i)
            out[i] = silence;
    });
}

}  // namespace corvane

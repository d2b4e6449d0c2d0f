#pragma once
// The twelve PCM sample formats a sound stream can use, and the conversions
// between their stored values and the host's 32-bit float samples.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "corvane/numeric.hpp"

namespace corvane {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

inline constexpr SampleFormat kAllSampleFormats[] = {
    SampleFormat::I8,  SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
    SampleFormat::I64, SampleFormat::U8,  SampleFormat::U16, SampleFormat::U24,
    SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64};

std::string_view sample_format_name(SampleFormat f);
size_t sample_size(SampleFormat f);

// Fills `samples` stored samples with silence: 0, or the midpoint for unsigned formats.
void fill_silence(SampleFormat f, void* data, size_t samples);

// The stored type of each format.
template <SampleFormat F>
struct SampleTraits;
#define CORVANE_SAMPLE(fmt, type)            \
    template <>                              \
    struct SampleTraits<SampleFormat::fmt> { \
        using Type = type;                   \
    };
CORVANE_SAMPLE(I8, int8_t)
CORVANE_SAMPLE(I16, int16_t)
CORVANE_SAMPLE(I24, int32_t)
CORVANE_SAMPLE(I32, int32_t)
CORVANE_SAMPLE(I64, int64_t)
CORVANE_SAMPLE(U8, uint8_t)
CORVANE_SAMPLE(U16, uint16_t)
CORVANE_SAMPLE(U24, uint32_t)
CORVANE_SAMPLE(U32, uint32_t)
CORVANE_SAMPLE(U64, uint64_t)
CORVANE_SAMPLE(F32, float)
CORVANE_SAMPLE(F64, double)
#undef CORVANE_SAMPLE

template <SampleFormat F>
using SampleType = typename SampleTraits<F>::Type;

inline constexpr int32_t kI24Min = -8388608;
inline constexpr int32_t kI24Max = 8388607;

// A stored sample as a float in [-1, 1).
template <SampleFormat F>
float sample_to_float(SampleType<F> v) {
    using enum SampleFormat;
    if constexpr (F == I8) return static_cast<float>(v) * 0x1p-7f;
    if constexpr (F == I16) return static_cast<float>(v) * 0x1p-15f;
    if constexpr (F == I24) {
        // Only the low 24 bits are the sample; the container's top byte may be anything.
        int32_t s = static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8;
        return static_cast<float>(s) * 0x1p-23f;
    }
    if constexpr (F == I32) return static_cast<float>(v) * 0x1p-31f;
    if constexpr (F == I64) return static_cast<float>(v) * 0x1p-63f;
    if constexpr (F == U8) return static_cast<float>(static_cast<int>(v) - 128) * 0x1p-7f;
    if constexpr (F == U16) return static_cast<float>(static_cast<int>(v) - 32768) * 0x1p-15f;
    if constexpr (F == U24) {
        int32_t s = static_cast<int32_t>(v & 0xFFFFFFu) - 8388608;
        return static_cast<float>(s) * 0x1p-23f;
    }
    if constexpr (F == U32)
        return static_cast<float>(static_cast<int32_t>(v - 0x80000000u)) * 0x1p-31f;
    if constexpr (F == U64)
        return static_cast<float>(static_cast<int64_t>(v - 0x8000000000000000ull)) * 0x1p-63f;
    if constexpr (F == F32) return v;
    if constexpr (F == F64) return static_cast<float>(v);
}

// A float sample in the stored format, saturating; NaN gives silence.
template <SampleFormat F>
SampleType<F> float_to_sample(float x) {
    using enum SampleFormat;
    if constexpr (F == I8) return saturating_cast<int8_t>(x * 128.0f);
    if constexpr (F == I16) return saturating_cast<int16_t>(x * 32768.0f);
    if constexpr (F == I24) {
        // A 24-bit device reads only the low 24 bits: full scale must stop at
        // 8388607 or it would wrap to the opposite extreme.
        int32_t v = saturating_cast<int32_t>(x * 8388608.0f);
        return v < kI24Min ? kI24Min : (v > kI24Max ? kI24Max : v);
    }
    if constexpr (F == I32) return saturating_cast<int32_t>(x * 0x1p31f);
    if constexpr (F == I64) return saturating_cast<int64_t>(x * 0x1p63f);
    if constexpr (F == U8) return static_cast<uint8_t>(float_to_sample<I8>(x) + 128);
    if constexpr (F == U16) return static_cast<uint16_t>(float_to_sample<I16>(x) + 32768);
    if constexpr (F == U24) return static_cast<uint32_t>(float_to_sample<I24>(x) + 8388608);
    if constexpr (F == U32) return static_cast<uint32_t>(float_to_sample<I32>(x)) + 0x80000000u;
    if constexpr (F == U64)
        return static_cast<uint64_t>(float_to_sample<I64>(x)) + 0x8000000000000000ull;
    if constexpr (F == F32) return x;
    if constexpr (F == F64) return static_cast<double>(x);
}

// Calls fn(std::integral_constant<SampleFormat, F>{}) for the runtime format f.
template <class Fn>
decltype(auto) with_sample_format(SampleFormat f, Fn&& fn) {
    using enum SampleFormat;
    switch (f) {
        case I8:
            return fn(std::integral_constant<SampleFormat, I8>{});
        case I16:
            return fn(std::integral_constant<SampleFormat, I16>{});
        case I24:
            return fn(std::integral_constant<SampleFormat, I24>{});
        case I32:
            return fn(std::integral_constant<SampleFormat, I32>{});
        case I64:
            return fn(std::integral_constant<SampleFormat, I64>{});
        case U8:
            return fn(std::integral_constant<SampleFormat, U8>{});
        case U16:
            return fn(std::integral_constant<SampleFormat, U16>{});
        case U24:
            return fn(std::integral_constant<SampleFormat, U24>{});
        case U32:
            return fn(std::integral_constant<SampleFormat, U32>{});
        case U64:
            return fn(std::integral_constant<SampleFormat, U64>{});
        case F32:
            return fn(std::integral_constant<SampleFormat, F32>{});
        case F64:
            break;
    }
    return fn(std::integral_constant<SampleFormat, F64>{});
}

}  // namespace corvane

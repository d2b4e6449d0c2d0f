/*
 * Reads a WAV file by walking its RIFF chunks from offset 12 until it reaches a data chunk, which
 * must come after a fmt chunk. The encoding picks one of four per-sample readers, and only the
 * first sample of each frame is kept. The writers build the same 44-byte header, encode_wav16 all
 * at once and WavWriter in steps. A streaming file goes through create_wav, which reserves the 44
 * header bytes, then any number of append_samples calls that count samples, then finish_wav, which
 * seeks back and writes the real sizes. abandon_wav closes the file instead, and the destructor
 * and move-assignment call finish_wav.
 */
#include "corvane/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <corvane/numeric.hpp>

namespace corvane {

namespace {

uint32_t le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
float read_pcm16(const uint8_t* p) {
    return static_cast<float>(static_cast<int16_t>(le16(p))) * (1.0f / 32768.0f);
}
float read_pcm24(const uint8_t* p) {
    // Sign-extends from bit 23: bytes 00 00 80 give 0x800000, minus 0x1000000 is -8388608, which
    // scales to -1.0.
    int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    if (v & 0x800000) v -= 0x1000000;
    return static_cast<float>(v) * (1.0f / 8388608.0f);
}
float read_pcm32(const uint8_t* p) {
    return static_cast<float>(static_cast<int32_t>(le32(p))) * (1.0f / 2147483648.0f);
}
float read_float32(const uint8_t* p) {
    uint32_t bits = le32(p);
    float v;
    // memcpy reinterprets the little-endian bits as a float without breaking aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

Result<WavAudio> read_wav(std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    const uint8_t* b = bytes.data();
    if (size < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");
    bool have_format = false;
    uint32_t format = 0, channels = 0, rate = 0, bits = 0;
    // pos is 64-bit, so a chunk size near 2^32 added to it cannot wrap, and the bounds check then
    // ends the walk.
    uint64_t pos = 12;
    const uint8_t* data = nullptr;
    uint64_t data_len = 0;
    for (;;) {
        if (pos + 8 > size) return fail("the WAV file has no audio in it");
        const uint8_t* header = b + pos;
        const uint64_t chunk_size = le32(header + 4);
        const uint64_t body = pos + 8;
        // A chunk that claims more bytes than the file holds is cut to what remains, so a
        // truncated data chunk still yields its whole frames.
        const uint64_t usable = std::min<uint64_t>(chunk_size, size - body);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (usable < 16) return fail("the WAV format chunk is too short");
            const uint8_t* f = b + body;
            format = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            bits = le16(f + 14);
            // For extensible formats, the first two bytes of the sub-format at offset 24 hold the
            // real format code, which is then checked like a plain one.
            if (format == 0xFFFE && usable >= 26) format = le16(f + 24);
            have_format = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!have_format) return fail("WAV data before its format");
            data = b + body;
            data_len = usable;
            break;
        }
        // Chunks are padded to even length: a 5-byte chunk at pos 12 moves pos to 12 + 8 + 5 + 1 =
        // 26.
        pos = body + chunk_size + (chunk_size & 1);
    }
    if (channels == 0 || rate == 0) return fail("the WAV format names no channels or no rate");
    float (*reader)(const uint8_t*) = nullptr;
    if (format == 1 && bits == 16) reader = read_pcm16;
    if (format == 1 && bits == 24) reader = read_pcm24;
    if (format == 1 && bits == 32) reader = read_pcm32;
    if (format == 3 && bits == 32) reader = read_float32;
    if (reader == nullptr) return fail("a WAV encoding this does not read");
    // A 24-bit stereo frame is 6 bytes, so 1000 data bytes give 166 frames and the last 4 bytes
    // are ignored.
    const uint64_t frame = static_cast<uint64_t>(bits / 8) * channels;
    const uint64_t frames = data_len / frame;
    WavAudio out;
    out.rate = rate;
    out.samples.resize(frames);
    for (uint64_t i = 0; i < frames; ++i)
        out.samples[i] = reader(data + i * frame);
    return out;
}

Result<WavAudio> read_wav_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not read " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) return fail("could not read " + path + ": " + std::strerror(errno));
    return read_wav(bytes);
}

std::array<uint8_t, 44> wav16_header(uint32_t rate, uint32_t data_bytes) {
    std::array<uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes, which is 36 header bytes plus the
    // data.
    put32(h.data() + 4, 36 + data_bytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 1);
    put16(h.data() + 22, 1);
    put32(h.data() + 24, rate);
    // Byte rate and block align are those of one 2-byte channel.
    put32(h.data() + 28, 2 * rate);
    put16(h.data() + 32, 2);
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, data_bytes);
    return h;
}

int16_t wav16_sample(float x) {
    // NaN passes through clamp and saturating_cast turns it into 0; 1.0 gives 32767 and -1.0 gives
    // -32767.
    return saturating_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::vector<uint8_t> encode_wav16(std::span<const float> samples, uint32_t rate) {
    const uint64_t bytes = 2ULL * samples.size();
    // Capping at max - 36 keeps 36 + data_bytes in the header from wrapping: 3e9 samples are 6e9
    // bytes, which becomes the field 4294967259.
    const auto field =
        static_cast<uint32_t>(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max() - 36));
    auto header = wav16_header(rate, field);
    std::vector<uint8_t> out(header.begin(), header.end());
    out.reserve(44 + bytes);
    for (float x : samples) {
        const auto v = static_cast<uint16_t>(wav16_sample(x));
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

Result<void> write_wav16_file(const std::string& path, std::span<const float> samples,
                              uint32_t rate) {
    const auto bytes = encode_wav16(samples, rate);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("could not write " + path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return fail("could not write " + path + ": " + std::strerror(errno));
    return ok();
}

WavWriter::WavWriter(std::string path, std::FILE* file, uint32_t rate,
                     const WavWriterOptions& options)
    : path_(std::move(path)), file_(file), rate_(rate), options_(options) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        (void)finish_wav(*this);
        path_ = std::move(other.path_);
        scratch_ = std::move(other.scratch_);
        file_ = std::move(other.file_);
        samples_ = other.samples_;
        rate_ = other.rate_;
        options_ = other.options_;
    }
    return *this;
}

WavWriter::~WavWriter() {
    (void)finish_wav(*this);
}

Error WavWriter::system_error() const {
    // errno is read first because building the message can change it.
    const int e = errno;
    return fail(options_.error_text ? options_.error_text(e) : std::strerror(e));
}

Result<WavWriter> create_wav(const std::string& path, uint32_t rate,
                             const WavWriterOptions& options) {
    // c_str would end the path at the first NUL and so name a different file.
    if (path.find('\0') != std::string::npos) return fail("the path holds a NUL character");
    auto error = [&] {
        const int e = errno;
        return fail(options.error_text ? options.error_text(e) : std::strerror(e));
    };
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.permissions);
    if (fd < 0) return error();
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // The error is taken before close, which could overwrite errno.
        auto failed = error();
        ::close(fd);
        return failed;
    }
    // The stream buffer is the 8192-byte write buffer.
    std::setvbuf(file, nullptr, _IOFBF, 8192);
    // Once the writer owns the stream, a failed header write below still closes it through the
    // destructor. error() runs before the destructor, so it reports the fwrite's errno.
    WavWriter writer(path, file, rate, options);
    std::array<uint8_t, 44> start{};
    if (options.header_first) start = wav16_header(rate, 0);
    if (std::fwrite(start.data(), 1, start.size(), file) != start.size()) return error();
    return writer;
}

Result<void> append_samples(WavWriter& writer, std::span<const int16_t> samples) {
    if (!writer.file_) return fail("the recording is closed");
    // scratch_ keeps its capacity between calls, and each sample is stored as little-endian bytes.
    writer.scratch_.resize(2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<uint16_t>(samples[i]);
        writer.scratch_[2 * i] = static_cast<unsigned char>(u);
        writer.scratch_[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    if (std::fwrite(writer.scratch_.data(), 1, writer.scratch_.size(), writer.file_.get()) !=
        writer.scratch_.size())
        return writer.system_error();
    // The count grows only after a complete write, so the header sizes cover only samples that
    // were fully accepted.
    writer.samples_ += samples.size();
    return ok();
}

Result<void> append_samples(WavWriter& writer, std::span<const float> samples) {
    std::vector<int16_t> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), wav16_sample);
    return append_samples(writer, std::span<const int16_t>(pcm));
}

Result<void> finish_wav(WavWriter& writer) {
    // Moving the stream out closes the writer at once: a second finish returns ok, and an early
    // error return closes the file through Closer.
    auto file = std::move(writer.file_);
    if (!file) return ok();
    if (std::fflush(file.get()) != 0) return writer.system_error();
    // Only the low 32 bits of the count are used, and doubling is done modulo 2^32.
    const auto n = static_cast<uint32_t>(writer.samples_);
    const auto header = wav16_header(writer.rate_, 2u * n);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return writer.system_error();
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
        return writer.system_error();
    if (writer.options_.sync &&
        (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0))
        return writer.system_error();
    // release stops Closer from closing the stream a second time. fclose's result matters because
    // it flushes the header.
    if (std::fclose(file.release()) != 0) return writer.system_error();
    return ok();
}

void abandon_wav(WavWriter& writer) {
    // Closer flushes the buffered samples, but the header stays as create_wav wrote it.
    writer.file_.reset();
}

}  // namespace corvane

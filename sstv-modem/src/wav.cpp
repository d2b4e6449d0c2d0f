/*
 * Writes mono 16-bit PCM WAV files in one pass. create_wav opens the file and writes 44 zero bytes
 * where the header goes. append_samples adds samples as little-endian bytes and counts them, and
 * finish_wav seeks back and writes the real header from that count before closing. The destructor
 * and move assignment call finish_wav, which first takes the file out of the writer, so each
 * recording is finished once.
 */
#include "corvane/sstv/wav.hpp"

#include <cerrno>
#include <cstring>

namespace corvane::sstv {
namespace {

std::string system_error() {
    return std::strerror(errno);
}

// Little-endian, low byte first: 0x12345678 goes out as 78 56 34 12.
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
// Copies exactly four bytes, the length of a chunk tag, so text must hold at least four.
void put_text(std::vector<unsigned char>& out, const char* text) {
    out.insert(out.end(), text, text + 4);
}

}  // namespace

// The sample count is cut to 32 bits. For example, 48000 samples give a data size of 96000 and a
// RIFF size of 96036: the 36 header bytes after that field plus the data.
std::vector<unsigned char> wav_header(std::uint64_t samples, std::uint32_t rate) {
    const std::uint32_t n = static_cast<std::uint32_t>(samples);
    std::vector<unsigned char> h;
    h.reserve(44);
    put_text(h, "RIFF");
    put32(h, 36u + 2u * n);
    put_text(h, "WAVE");
    put_text(h, "fmt ");
    // The fmt chunk is 16 bytes: format 1 (PCM), 1 channel, the rate, 2 * rate bytes per second, 2
    // bytes per frame and 16 bits per sample.
    put32(h, 16);
    put16(h, 1);
    put16(h, 1);
    put32(h, rate);
    put32(h, 2u * rate);
    put16(h, 2);
    put16(h, 16);
    put_text(h, "data");
    put32(h, 2u * n);
    return h;
}

WavWriter::WavWriter(std::string path, std::FILE* file, std::uint32_t rate)
    : path_(std::move(path)), file_(file), rate_(rate) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        (void)finish_wav(*this);
        path_ = std::move(other.path_);
        scratch_ = std::move(other.scratch_);
        file_ = std::move(other.file_);
        samples_ = other.samples_;
        rate_ = other.rate_;
    }
    return *this;
}

WavWriter::~WavWriter() {
    (void)finish_wav(*this);
}

Result<WavWriter> create_wav(const std::string& path, std::uint32_t rate) {
    // c_str would cut such a path short at the NUL and open a different file.
    if (path.find('\0') != std::string::npos) return fail("the path holds a NUL character");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail(system_error());
    // The stream buffer is the 8192-byte write buffer.
    std::setvbuf(file, nullptr, _IOFBF, 8192);
    // The writer owns the file from here, so the failing return below still closes it through the
    // destructor.
    WavWriter writer(path, file, rate);
    static const unsigned char zeros[44] = {};
    if (std::fwrite(zeros, 1, sizeof zeros, file) != sizeof zeros) return fail(system_error());
    return writer;
}

Result<void> append_samples(WavWriter& writer, std::span<const std::int16_t> samples) {
    if (!writer.file_) return fail("the recording is closed");
    writer.scratch_.clear();
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        writer.scratch_.push_back(static_cast<unsigned char>(u));
        writer.scratch_.push_back(static_cast<unsigned char>(u >> 8));
    }
    if (std::fwrite(writer.scratch_.data(), 1, writer.scratch_.size(), writer.file_.get()) !=
        writer.scratch_.size()) {
        return fail(system_error());
    }
    writer.samples_ += samples.size();
    return ok();
}

Result<void> finish_wav(WavWriter& writer) {
    // The file is taken out first, so the writer counts as closed even when a later step fails,
    // and a second call returns ok at once.
    auto file = std::move(writer.file_);
    if (!file) return ok();
    // Buffered samples must reach the file before seeking back to the header.
    if (std::fflush(file.get()) != 0) return fail(system_error());
    const auto header = wav_header(writer.samples_, writer.rate_);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return fail(system_error());
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) {
        return fail(system_error());
    }
    if (std::fclose(file.release()) != 0) return fail(system_error());
    return ok();
}

}  // namespace corvane::sstv

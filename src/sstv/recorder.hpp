#pragma once
// The recording of received pictures: the input low-passed and decimated to
// about 12 kHz, 8 s of pre-roll kept in a ring, written through a WAV writer
// 4096 samples at a time, and handed to `on_done` when it ends.

#include <corvane/sstv/filters.hpp>
#include <corvane/wav.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct RecordingDone {
    std::filesystem::path path;
    bool kept = false;  // false: the file was deleted
};

struct Recorder {
    Recorder(uint32_t input_rate, std::function<void(const RecordingDone&)> done);

    sstv::LowPassDecimator decimator;
    uint32_t rate = 0;  // the recording's rate
    std::vector<int16_t> preroll;
    size_t preroll_pos = 0;
    bool wrapped = false;
    std::vector<std::string> notes;
    std::optional<WavWriter> writer;
    std::optional<std::filesystem::path> path;
    std::function<void(const RecordingDone&)> on_done;
    int64_t tail = -1;  // samples still to record after the picture; -1: none set
    std::vector<int16_t> pending;
    size_t pending_count = 0;
    bool keep_file = true;
};

// One input sample: decimated, kept in the pre-roll, and written when a
// recording is open (which the tail may finish).
void record_sample(Recorder& recorder, float x);

// Starts a recording at `path` with the pre-roll; a failure becomes a note.
void start_recording(Recorder& recorder, const std::filesystem::path& path);

void flush_pending(Recorder& recorder);
void finish_recording(Recorder& recorder);

}  // namespace corvane

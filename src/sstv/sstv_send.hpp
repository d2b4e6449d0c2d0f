#pragma once
// Sending one picture as SSTV audio: the send options, the prepared send,
// the send sound (silence, picture, optional Morse identification,
// silence), its length, the "sstv-send" thread with its progress reports,
// and the sound export that renders the same sound into a WAV file.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <corvane/sstv/mode.hpp>
#include <corvane/sstv/source.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "send/send_thread.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane::sstv {

// The `options` of sstv_send, sstv_send_seconds and sstv_export_sound.
struct SendOptions {
    std::string picture;
    std::string modes_json;
    std::string mode;
    std::string cw_id;
    double cw_wpm = 20;
    double cw_pitch_hz = 800;
    bool cw_hold = false;
    double cw_hold_level = 0;
    std::optional<uint32_t> channel;
    std::string output_id;
    std::string output_name;
};

corvane::Result<SendOptions> read_send_options(const nlohmann::json& value);

// A prepared send: the mode and the picture already at the mode's size.
struct SendPlan {
    SstvMode mode;
    std::vector<uint32_t> pixels;
    std::string cw_id;
    double cw_wpm = 20;
    double cw_pitch_hz = 800;
    double cw_hold_level = 0.1;  // within (0, 1]
    bool cw_hold = false;
};

// The hold share a level stands for: itself within (0, 1], else 0.1.
double hold_share_of(double level);

// The file a picture URL names, or nothing (the SSTV folders' own rule).
using PictureResolver = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// Finds the mode, reads the picture and scales it to the mode's size.
corvane::Result<SendPlan> load_send_picture(const SendOptions& options,
                                            const PictureResolver& resolve);

// The send sound at `rate`: trunc(0.5 rate) zeros, the picture (which
// stores its finished lines in `lines_sent` as it goes), with an
// identification trunc(0.1 rate) zeros and the Morse, then trunc(0.3 rate)
// zeros. Fails with the encoder's text.
corvane::Result<std::unique_ptr<SampleSource>> build_send_sound(
    const SendPlan& plan, double rate, std::shared_ptr<std::atomic<uint64_t>> lines_sent);

// The length of the send sound in seconds, as the page is told it.
double send_seconds(const SstvMode& mode, const std::string& cw_id, double cw_wpm,
                    double cw_pitch_hz);
// The length of the sound a send really makes (a negative lead-in adds
// nothing), which a send or an export may not exceed.
double sound_seconds(const SstvMode& mode, const std::string& cw_id, double cw_wpm);

// sstv_send's blocking part after its options were read: checks, claims the
// send slot, starts "sstv-send" and answers the route text, or
// "Could not send the picture: {}".
corvane::Result<std::string> start_sstv_send(SendContext context, const SendOptions& options,
                                             const PictureResolver& resolve, ModemRegistry& modems);

// The rendered sound: the file's name and full path.
struct ExportedSound {
    std::string file_name;
    std::filesystem::path path;
};

// sstv_export_sound's blocking part: renders the send sound at 12000 Hz as
// 16-bit mono into `<folder>/<name>.wav`, the folder emptied first. Ends
// early, as a failure, once `stopped` answers true (asked between blocks).
corvane::Result<ExportedSound> export_send_sound(const SendOptions& options,
                                                 const PictureResolver& resolve,
                                                 const std::filesystem::path& folder,
                                                 const std::string& name,
                                                 const std::function<bool()>& stopped = {});

}  // namespace corvane::sstv

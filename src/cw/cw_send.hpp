#pragma once
// Keying a text as Morse audio: the send options, the prepared send, the
// send sound (0.3 s of silence, the Morse, 0.2 s of silence), its length,
// and the "cw-send" thread with its progress reports in UTF-16 offsets.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <corvane/cw/morse.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <corvane/result.hpp>
#include "send/send_thread.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane::cw {

// The `options` of cw_send and cw_send_seconds.
struct SendOptions {
    std::string text;
    double wpm = 0;
    double spacing_wpm = 0;
    double pitch_hz = 0;
    bool hold = false;
    double hold_level = 0;
    std::optional<uint32_t> channel;
    std::string output_id;
    std::string output_name;
};

corvane::Result<SendOptions> read_send_options(const nlohmann::json& value);

struct CwSendPlan {
    std::string text;
    double wpm = 0;
    double spacing = 0;  // spacingWpm when above 0, else wpm
    double pitch = 0;
    double hold_share = 0.1;  // holdLevel within (0, 1], else 0.1
    bool hold = false;
};

CwSendPlan make_send_plan(const SendOptions& options);

// The sender of the plan at `rate`, hold flag and share set; its failure text otherwise.
corvane::Result<std::shared_ptr<MorseSender>> plan_sender(const CwSendPlan& plan, double rate);

// The Morse sound's length at 48000 Hz plus the two silences, in seconds.
corvane::Result<double> cw_send_seconds_at_48k(const CwSendPlan& plan);

// The text's length in UTF-16 code units.
uint64_t utf16_length(std::string_view text);

// cw_send's blocking part: checks, claims the send slot, starts "cw-send"
// and answers the route text, or "Could not send CW: {}".
corvane::Result<std::string> start_cw_send(SendContext context, const SendOptions& options,
                                           ModemRegistry& modems);

}  // namespace corvane::cw

#pragma once
// The speaker copy: SSTV audio played also on a speaker of the user's choice,
// received audio while listening and sent audio while sending. A copy is
// refused on any device of the radio side, and never slows its producer:
// blocks it cannot take are dropped.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "core/channel.hpp"
#include "core/worker.hpp"
#include "sound/devices.hpp"
#include "sound/pump.hpp"
#include "sound/sound_link.hpp"
#include "sstv/events.hpp"

namespace corvane {

struct SpeakerSettings;
struct SstvManager;

struct SpeakerOptions {
    bool listen = false;
    bool send = false;
    double volume = 0;
    std::vector<DeviceOption> avoid;
    std::string output_id;
    std::string output_name;
};

Result<SpeakerOptions> read_speaker_options(const nlohmann::json& value);

// A running copy. Dropping it stops it: the feeding thread and the link,
// then the "sstv-speaker" thread that feeds the link and the link's own are
// joined.
class SpeakerCopy {
  public:
    SpeakerCopy(SoundLink link, Sender<AudioBlock> blocks);
    // Runs `feed(stop_token)` on the "sstv-speaker" thread; a failure gives the system's text.
    template <class Feed>
    Result<void> start_feeder(Feed feed) {
        return feeder_.start("sstv-speaker", std::move(feed));
    }
    const std::shared_ptr<PlayQueue>& play_queue() const { return link_.play_queue; }
    SpeakerCopy(const SpeakerCopy&) = delete;
    SpeakerCopy& operator=(const SpeakerCopy&) = delete;
    ~SpeakerCopy();

    Sender<AudioBlock> blocks;
    std::shared_ptr<std::atomic<uint32_t>> dropped = std::make_shared<std::atomic<uint32_t>>(0);
    uint32_t output_rate() const { return link_.info.output_rate; }

  private:
    SoundLink link_;
    Worker feeder_;  // "sstv-speaker"
};

// Offers a copy of the block without waiting; a full channel drops and counts it.
void send_to_speaker(SpeakerCopy& copy, std::span<const float> block);

// "sstv-speaker" {state, part, route 0, detail}.
void emit_speaker_state(const EventFn& sink, std::string_view part, std::string_view state,
                        std::string_view detail);

// Linear interpolation with a lag of one source sample, and the gain.
class SpeakerResampler {
  public:
    SpeakerResampler(uint32_t source_rate, uint32_t output_rate, float gain);
    AudioBlock process(std::span<const float> block);
    double ratio() const { return ratio_; }

  private:
    double ratio_;
    float gain_;
    double position_ = 0;
    float previous_ = 0;
};

// The card part of a device id ("CARD=" value, or the card a PulseAudio
// device name carries), lower-cased; none when the id tells no card.
std::optional<std::string> card_key(std::string_view id);
// The parenthesised card name at the end of a device name, lower-cased.
std::optional<std::string> name_key(std::string_view name);

struct ResolvedDevice {
    std::string id;
    std::string name;
};
bool same_card(const ResolvedDevice& a, const ResolvedDevice& b);

// Starts a copy, or reports why not; one "sstv-speaker" event either way.
std::unique_ptr<SpeakerCopy> begin_speaker_copy(const SpeakerSettings& settings,
                                                std::string_view part, uint32_t source_rate,
                                                const std::optional<DeviceOption>& receive_input,
                                                const std::optional<DeviceOption>& send_output,
                                                const EventFn& sink);

// Restarts or stops the copy of received audio as the stored settings say.
void apply_speaker_settings(SstvManager& manager, const EventFn& sink);

// sstv_set_speaker's blocking part.
void set_speaker(SstvManager& manager, SpeakerOptions options, const EventFn& sink);

// A block source that hands every block it passes on also to the copy, when one runs.
BlockSource speaker_tap(BlockSource source, SpeakerCopy* copy);

}  // namespace corvane

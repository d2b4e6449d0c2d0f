#pragma once
// The packet modem in the host: a KISS TNC on a sound input/output pair.
// modem_start builds a PacketModem (the registry's record of one running
// modem), which owns its sound link, its "modem-{id}" thread that
// demodulates the input and its keying watchdog; modem_write sends KISS
// bursts through channel access and keying, and the sound link's ending
// removes the modem and reports it closed once.

#include <nlohmann/json.hpp>

#include <afsk/kiss.hpp>
#include <afsk/receiver.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <corvane/result.hpp>
#include <corvane/wav.hpp>
#include "core/channel.hpp"
#include "core/event_sink.hpp"
#include "modem/keying/keying.hpp"
#include "modem/modem_record.hpp"
#include "sound/pump.hpp"
#include "sound/sound_link.hpp"

namespace corvane {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

using ModemNote = std::function<void(const std::string& text)>;
using ModemData = std::function<void(uint32_t id, const std::vector<uint8_t>& kiss)>;
using ModemClosed = std::function<void(uint32_t id, const std::optional<std::string>& error)>;

using StartLink = std::function<Result<SoundLink>(
    std::optional<DeviceOption> input, std::optional<DeviceOption> output, LinkEnding ending)>;
using OpenKeying = std::function<Result<OpenedKeying>(
    const std::optional<Cm108Request>& cm108, const std::optional<PttRequest>& ptt,
    const SoundHints& hints, const KeyingNote& note)>;

struct ModemDeps {
    StartLink start_link;
    OpenKeying open_keying;
    // The app local data folder, where "modem-capture.wav" goes.
    std::function<Result<std::filesystem::path>()> data_folder;
    std::chrono::milliseconds busy_limit{10000};
    std::chrono::milliseconds min_keying_limit{15000};
};

// start_sound_link, the system's keying devices, the user's data folder.
ModemDeps system_modem_deps();

// The `options` of modem_start; every key may be absent.
struct StartOptions {
    std::string input_id;
    std::string input_name;
    std::string output_id;
    std::string output_name;
    bool maximum_effort = false;
    std::string modem_mode;
    uint8_t fx25_check_bytes = 0;
    std::optional<PttRequest> ptt;
    std::optional<Cm108Request> cm108;
    std::optional<double> tx_amplitude;
};

Result<StartOptions> read_start_options(const json& value);

// A running modem_capture: 16-bit mono PCM behind a 44-byte header.
struct Capture {
    std::filesystem::path path;
    std::optional<WavWriter> file;  // discard_capture closes it as it is
    uint64_t written = 0;           // samples
    uint64_t wanted = 0;            // samples still to write
    uint32_t rate = 0;
};

// One running modem: its link, receiver, KISS state, transmit gate and
// capture. It is made by make_reaped: its last holder, on whatever thread,
// hands it to the reaper, which closes it.
class PacketModem : public Modem {
  public:
    ~PacketModem() override;

    // Stops the link and waits for the receiver and the link's thread: the
    // modem's end has been reported when it returns. Then lets go of the
    // keying device, once a send holding the transmitter has unkeyed.
    void close();

    uint32_t id = 0;
    ModemNote note;
    SoundLinkInfo info;

    // The core lock: receiver, KISS input, KissParams, what bursts are made of.
    struct Core {
        std::optional<afsk::Receiver> receiver;
        afsk::KissReader kiss_reader;
        afsk::KissParams kiss;
        uint32_t input_rate = 0;
        uint32_t output_rate = 0;
        double tx_amplitude = 0.6;
        uint8_t fx25_check_bytes = 0;
    };
    std::mutex core_mu;
    Core core;

    // The transmit lock: one send at a time, from the channel wait to the unkeying.
    std::mutex transmit_mu;
    std::shared_ptr<PlayQueue> output;
    std::shared_ptr<PttControl> ptt;  // none for VOX; taken by close() under the transmit lock
    std::jthread watchdog;            // "modem-ptt-watchdog", ended with the PTT control

    std::mutex rng_mu;
    uint64_t rng = 1;

    std::chrono::milliseconds busy_limit{10000};
    std::chrono::milliseconds min_keying_limit{15000};
    std::atomic<uint32_t> bursts_sent{0};
    std::atomic<bool> transmitting{false};
    std::atomic<bool> gap_noted{false};  // the note on a transmission with a gap was sent

    std::mutex capture_mu;
    std::optional<Capture> capture;

    // Set before the modem is shared; close() stops and joins them.
    std::mutex close_mu;
    std::optional<SoundLink> link;
    std::jthread receiver;  // "modem-{id}": ends once the link's input has closed
};

// The registry's running modem with this id, or "the audio modem is not running".
Result<std::shared_ptr<PacketModem>> find_packet_modem(ModemRegistry& registry, uint32_t id);

// Where the modem's notes, frames and end go.
struct ModemEvents {
    ModemNote note;
    ModemData data;
    ModemClosed closed;
};

// Notes are printed to standard error as well.
ModemEvents modem_events(EventSink& sink);

// modem_start's body, on a blocking worker; `generation` was read when the command began.
Result<ordered_json> start_modem(const std::shared_ptr<ModemRegistry>& registry,
                                 const StartOptions& options, uint64_t generation,
                                 const ModemEvents& events);

// Removes the modem and closes it.
void stop_modem(ModemRegistry& registry, uint32_t id);

// Takes every filed modem out after advancing page_generation; the reaper
// closes them one after the other in id order, so that the main loop never
// waits. The count taken.
size_t stop_modems_for_page_load(ModemRegistry& registry);

ordered_json modem_stats(ModemRegistry& registry, uint32_t id);

// Starts a capture of `seconds` (0: 1 s, at most 300 s); the file's path.
Result<std::string> modem_capture(ModemRegistry& registry, uint32_t id, uint32_t seconds);

// The 16-bit mono capture file, positioned after its header.
Result<Capture> create_capture_wav(const std::filesystem::path& path, uint32_t rate);
// Seconds recorded, or the failure text.
Result<double> finish_capture(Capture& capture);
// Closes the file without touching its header.
void discard_capture(Capture& capture);

// modem_write's body after the payload was decoded and the modem found.
Result<void> modem_write(PacketModem& modem, const std::vector<uint8_t>& data);

// Times the output ran dry in the middle of sound it was playing.
uint32_t output_underruns(const PacketModem& modem);

// Plays a whole burst and waits until the output has drained it.
Result<void> play_burst(PlayQueue& queue, uint32_t rate, const std::vector<float>& samples);

// p-persistent access; `start` is when the send began (the busy limit counts
// from it). A raised `send_stop` ends the wait early with success: the caller
// looks at it next.
Result<void> wait_for_clear_channel(PacketModem& modem, std::chrono::steady_clock::time_point start,
                                    const std::atomic<bool>* send_stop = nullptr);

// One send's hold on the transmitter: clears `transmitting` and unkeys when it ends.
class TransmitGuard {
  public:
    explicit TransmitGuard(PacketModem& modem);
    ~TransmitGuard();
    TransmitGuard(const TransmitGuard&) = delete;
    TransmitGuard& operator=(const TransmitGuard&) = delete;
    Result<void> finish();

  private:
    PacketModem& modem_;
    bool active_ = true;
};

// A send of SSTV or CW sound through a running modem: channel access, keying
// and pump_playback with 0.5 s of lead. True: played out; false: `stop` ended it.
Result<bool> transmit_via_channel(Modem& modem, std::chrono::milliseconds limit,
                                  const BlockSource& source, const std::atomic<bool>& stop);

// The output rate of a modem found with find_modem.
uint32_t modem_output_rate(Modem& modem);

}  // namespace corvane

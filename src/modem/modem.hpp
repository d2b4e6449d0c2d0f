#pragma once
// The packet modem in the host: a KISS TNC on a sound input/output pair.
// modem_start builds a PacketModem (the registry's record of one running
// modem), which owns its sound link, its "modem-{id}" thread that
// demodulates the input and its keying watchdog; modem_write sends KISS
// bursts through channel access and keying, and the sound link's ending
// removes the modem and reports it closed once.

#include <nlohmann/json_fwd.hpp>

#include <afsk/kiss.hpp>
#include <afsk/receiver.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include <corvane/wav.hpp>
#include "core/channel.hpp"
#include "core/event_sink.hpp"
#include "core/worker.hpp"
#include "modem/keying/keying.hpp"
#include "modem/modem_record.hpp"
#include "sound/pump.hpp"
#include "sound/sound_link.hpp"

namespace corvane {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// What a call on a stopped modem answers.
inline constexpr char kStopped[] = "the modem is not running";

using ModemNote = std::function<void(const std::string& text)>;
using ModemData = std::function<void(uint32_t id, const std::vector<uint8_t>& kiss)>;
using ModemClosed = std::function<void(uint32_t id, const std::optional<std::string>& error)>;

using StartLink = std::function<Result<SoundLink>(
    std::optional<DeviceOption> input, std::optional<DeviceOption> output, LinkEnding ending)>;
using OpenKeying = std::function<Result<OpenedKeying>(
    const std::optional<Cm108Request>& cm108, const std::optional<PttRequest>& ptt,
    const SoundHints& hints, const KeyingNote& note)>;

// The clock of the channel-busy limit and of a stop's deadline. A test drives
// its own by hand: a wait then reads `now` again every `reread`.
struct ModemClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::optional<std::chrono::milliseconds> reread;  // none: a wait runs to its deadline
};

struct ModemDeps {
    StartLink start_link;
    OpenKeying open_keying;
    // The app local data folder, where "modem-capture.wav" goes.
    std::function<Result<std::filesystem::path>()> data_folder;
    std::chrono::milliseconds busy_limit{10000};
    std::chrono::milliseconds min_keying_limit{15000};
    ModemClock clock;
    // Tests only: runs as a send has just taken the transmitter, outside its lock.
    std::function<void()> turn_taken;
    // Tests only: runs on a modem_write's worker once its bytes are decoded,
    // before they reach the modem.
    std::function<void(const std::vector<uint8_t>& data)> write_decoded;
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

// The answer of one modem_write.
using WriteAnswer = std::function<void(Result<void>)>;

// One running modem: its sound link, its "modem-{id}" receiver thread, its
// transmitter thread and keying watchdog, its KISS state, the transmitter's
// queue and its capture. A stop ends it in one order: refuse sends and answer
// the queued ones, stop the link, let go of the keying device once the send
// holding the transmitter has unkeyed, then wait (bounded) for the link and
// the threads.
class PacketModem : public Modem {
  public:
    using Clock = std::chrono::steady_clock;

    // The core lock's state: receiver, KISS input, KissParams, what bursts are made of.
    struct Core {
        std::optional<afsk::Receiver> receiver;
        afsk::KissReader kiss_reader;
        afsk::KissParams kiss;
        uint32_t input_rate = 0;
        uint32_t output_rate = 0;
        double tx_amplitude = 0.6;
        uint8_t fx25_check_bytes = 0;
    };

    // A modem_write's burst waiting for the transmitter, as data: its frames
    // and what they are sent with. The transmitter's thread builds its sound
    // at its turn, outside the core lock, and answers the call.
    struct QueuedBurst {
        std::vector<std::vector<uint8_t>> frames;
        afsk::KissParams kiss;  // as this call left them
        afsk::ModemProfile profile;
        uint32_t output_rate = 0;
        double amplitude = 0;
        uint8_t fx25_check_bytes = 0;
        double seconds = 0;
        WriteAnswer answer;
    };

    // A write's bytes as they reach the intake.
    struct ArrivedWrite {
        std::optional<std::vector<uint8_t>> data;  // none: its place is passed over
        WriteAnswer answer;
    };

    // The writes' intake: each write takes a place as its call comes, and
    // the bytes are read in the order of the places, whatever order the
    // threads that bring them come in.
    struct Intake {
        uint64_t next_read = 0;                  // the place whose bytes are read next
        std::map<uint64_t, ArrivedWrite> early;  // bytes that came before their turn
    };

    // The transmitter's side, read in one go.
    struct Snapshot {
        bool on_air = false;  // a send holds the transmitter
        bool transmitting = false;
        uint32_t bursts_sent = 0;
        size_t waiting = 0;  // sends waiting for the transmitter
    };

    // One send's hold on the transmitter, from the channel wait to the
    // unkeying; the next send in line gets it when this goes.
    class Turn {
      public:
        explicit Turn(PacketModem* modem) : modem_(modem) {}
        Turn(Turn&& o) noexcept : modem_(std::exchange(o.modem_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (modem_) modem_->release_transmitter();
        }

      private:
        PacketModem* modem_;
    };

    PacketModem(uint32_t id, ModemNote note, const ModemDeps& deps, SoundLink link);
    ~PacketModem() override;
    PacketModem(const PacketModem&) = delete;
    PacketModem& operator=(const PacketModem&) = delete;

    uint32_t id() const { return id_; }
    const SoundLinkInfo& info() const { return info_; }
    const ModemNote& note() const { return note_; }
    std::chrono::milliseconds busy_limit() const { return busy_limit_; }
    std::chrono::milliseconds min_keying_limit() const { return min_keying_limit_; }
    const ModemClock& clock() const { return clock_; }
    PlayQueue& output() const { return *output_; }
    uint32_t dropped_blocks() const;
    uint32_t device_xruns() const;

    // Runs `fn(core)` under the core lock.
    template <class Fn>
    decltype(auto) with_core(Fn&& fn) {
        std::lock_guard lock(core_mu_);
        return fn(core_);
    }
    // Runs `fn(intake)` with the writes' intake to itself: one call's KISS
    // bytes are read and its burst queued before the next call's.
    template <class Fn>
    decltype(auto) with_intake(Fn&& fn) {
        std::lock_guard lock(intake_mu_);
        return fn(intake_);
    }
    // A write's place, taken without waiting for the intake.
    uint64_t take_write_place() { return next_place_.fetch_add(1); }
    // Writes whose bytes came before those of a write ahead of them.
    size_t writes_out_of_turn();
    const std::function<void(const std::vector<uint8_t>&)>& write_decoded() const {
        return write_decoded_;
    }
    // Runs `fn(slot)` under the capture slot's lock.
    template <class Fn>
    decltype(auto) with_capture(Fn&& fn) {
        std::lock_guard lock(capture_mu_);
        return fn(capture_);
    }

    Snapshot snapshot() const;

    // Keying and its watchdog; before the modem is shared.
    void set_keying(std::shared_ptr<PttControl> control, Worker watchdog);
    // Starts "modem-{id}" on the link's input and the transmitter's thread;
    // `self` is this modem.
    Result<void> start_threads(std::shared_ptr<PacketModem> self, const ModemData& data);

    // Waits for the turn of a send at the transmitter, in the order the sends
    // came. "the modem is not running" once stopped; none when `stop` ends the wait.
    Result<std::optional<Turn>> take_transmitter(const std::stop_token& stop);
    // Queues a burst behind the sends waiting, holding no thread; the
    // transmitter's thread answers it. Refused, unanswered, past the sound
    // that may wait or once stopped.
    Result<void> queue_burst(QueuedBurst burst);
    // The transmitter's thread: the next queued burst with the transmitter
    // for it, once its turn has come; none once stopped or `stop` is asked.
    std::optional<std::pair<QueuedBurst, Turn>> next_burst(const std::stop_token& stop);
    // The keying device while a turn is held; none for VOX or once released.
    std::shared_ptr<PttControl> keying() const;
    void set_transmitting(bool on);
    void count_burst();
    // Waits up to `wait` (ended early by a stop of the modem or of `stop`);
    // false once the modem is stopped.
    bool pause(std::chrono::milliseconds wait, const std::stop_token& stop);
    // A p-persistence draw.
    bool transmit_now(uint32_t persistence);
    bool stopped() const { return stop.load(); }
    // The channel-busy test as the receive thread last saw it.
    bool channel_busy() const { return channel_busy_.load(); }
    void set_channel_busy(bool busy) { channel_busy_.store(busy); }

    // Refuses sends from now on and answers the queued bursts; never waits.
    // The receive thread calls it once the link has ended.
    void end_sends();
    // The stop, set under the transmitter's lock: end_sends.
    void mark_stopped() override { end_sends(); }
    // See the class comment. The sound link and the threads are waited for
    // until `deadline` by the modem's clock; what still runs then finishes on
    // its own and its end is reported when it comes.
    void stop_until(Clock::time_point deadline);

    std::atomic<bool> gap_noted{false};  // the note on a transmission with a gap was sent

  private:
    // The stop's first half, which never waits: end_sends, then the link is stopped.
    void begin_stop();
    void release_transmitter();
    // Waits through `wait(steady deadline)` until it gives true or `deadline`
    // passes by the modem's clock; true when it gave true.
    template <class Wait>
    bool wait_by_clock(Clock::time_point deadline, Wait wait) const;

    const uint32_t id_;
    const ModemNote note_;
    const SoundLinkInfo info_;
    const std::chrono::milliseconds busy_limit_;
    const std::chrono::milliseconds min_keying_limit_;
    const ModemClock clock_;
    const std::function<void()> turn_taken_;
    const std::function<void(const std::vector<uint8_t>&)> write_decoded_;
    const std::shared_ptr<PlayQueue> output_;
    const std::shared_ptr<Counter> dropped_;
    const std::shared_ptr<Counter> xruns_;

    std::mutex intake_mu_;  // taken before the core lock, never inside it
    Intake intake_;
    std::atomic<uint64_t> next_place_{0};  // the place the next write takes
    std::mutex core_mu_;                   // the core lock
    Core core_;
    std::atomic<bool> channel_busy_{false};

    std::mutex capture_mu_;
    std::optional<Capture> capture_;

    // The transmitter's queue and state.
    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::shared_ptr<PttControl> ptt_;  // none for VOX; taken by the stop
    struct Waiting {
        uint64_t ticket = 0;
        std::optional<QueuedBurst> burst;  // none: a send waiting on its own thread
    };
    std::deque<Waiting> waiting_;  // in the order the sends came
    uint64_t next_ticket_ = 0;
    double waiting_seconds_ = 0;  // sound the waiting sends hold
    bool on_air_ = false;         // a send holds the transmitter
    bool transmitting_ = false;
    uint32_t bursts_sent_ = 0;
    uint64_t rng_ = 1;

    std::mutex stop_mu_;  // one stop at a time
    std::optional<SoundLink> link_;
    std::optional<Receiver<AudioBlock>> blocks_;  // until the receiver takes them
    Worker watchdog_;     // "modem-ptt-watchdog", ended with the PTT control
    Worker receiver_;     // "modem-{id}": ends once the link's input has closed
    Worker transmitter_;  // "modem-{id}-tx": sends the queued bursts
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

// How long a stop waits for a modem's sound to close.
inline constexpr std::chrono::seconds kModemStopWait{3};

// Removes the modem and stops it, waiting up to kModemStopWait for its sound.
void stop_modem(ModemRegistry& registry, uint32_t id);

// Takes every filed modem out after advancing page_generation and stops
// them in id order, as stop_modem does, all within one kModemStopWait: the
// window's thread waits for it. The count taken.
size_t stop_modems_for_page_load(ModemRegistry& registry);

// The most sound the sends waiting for one modem's transmitter may hold.
inline constexpr std::chrono::seconds kMaxWaitingSound{600};

ordered_json modem_stats(ModemRegistry& registry, uint32_t id);

// Starts a capture of `seconds` (0: 1 s, at most 300 s); the file's path.
Result<std::string> modem_capture(ModemRegistry& registry, uint32_t id, uint32_t seconds);

// The 16-bit mono capture file, positioned after its header.
Result<Capture> create_capture_wav(const std::filesystem::path& path, uint32_t rate);
// Seconds recorded, or the failure text.
Result<double> finish_capture(Capture& capture);
// Closes the file without touching its header.
void discard_capture(Capture& capture);

// A write's place among a modem's writes, taken as its call comes: its
// bytes are read, and its burst queued, only after those of every write
// that took a place before it. A place let go of unfilled is passed over.
// The modem outlives it.
class WritePlace {
  public:
    explicit WritePlace(PacketModem& modem);
    ~WritePlace();
    WritePlace(const WritePlace&) = delete;
    WritePlace& operator=(const WritePlace&) = delete;

    // Hands the write's bytes over, once; `answer` as for submit_write.
    void fill(std::vector<uint8_t> data, WriteAnswer answer);

  private:
    PacketModem* modem_;
    uint64_t place_;
    bool filled_ = false;
};

// modem_write's body after the payload was decoded and the modem found:
// reads the KISS bytes and queues the call's burst, holding no thread while
// it waits. `answer` is called once: at once when the call is refused or
// holds no data frame, else by the transmitter's thread once the burst was
// sent or failed, or by a stop. The write takes its place now.
void submit_write(PacketModem& modem, const std::vector<uint8_t>& data, WriteAnswer answer);

// The same, waiting for the answer on the calling thread.
Result<void> modem_write(PacketModem& modem, const std::vector<uint8_t>& data);

// The transmitter thread's body: sends the queued bursts in turn until the
// modem stops.
void run_transmitter(PacketModem& modem, const std::stop_token& stop);

// Times the output ran dry in the middle of sound it was playing.
uint32_t output_underruns(const PacketModem& modem);

// A send of SSTV or CW sound through a running modem: channel access, keying
// and pump_playback with 0.5 s of lead. True: played out; false: `stop` ended it.
Result<bool> transmit_via_channel(Modem& modem, std::chrono::milliseconds limit,
                                  const BlockSource& source, std::stop_token stop);

// The output rate of a modem found with find_modem.
uint32_t modem_output_rate(Modem& modem);

}  // namespace corvane

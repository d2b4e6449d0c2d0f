/*
 * Starts a sound link by handing the device choices, channels and shared counters to a worker
 * thread. That thread opens the streams and answers exactly once through a shared OpenAnswer,
 * while the starting thread waits with a deadline and a stop token. After a successful open, the
 * thread blocks on the control channel until a stream error sends a reason or a stop sends none.
 * It then fails the play queue, drops the streams and runs the ending. open_sound_link looks up
 * both devices and builds the output before the input, and the SoundLink members stop and join the
 * thread on close, move or destruction.
 */
#include "sound/sound_link.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane {

namespace {

// Given both by the opener when its wait runs out and by the thread's guard when its body leaves
// without answering.
constexpr char kNotInTime[] = "the sound devices did not open in time";

// What the link's thread tells its opener, once; shared, as either may leave
// first. An answer that comes after the opener gave up (its wait ran out or
// it was stopped) is not taken, and the thread closes the streams without an
// ending.
struct OpenAnswer {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<SoundLinkInfo>> result;
    bool opener_left = false;  // it took the answer or gave up

    // False when the opener has left or an answer was given.
    bool give(Result<SoundLinkInfo> r) {
        {
            std::lock_guard lock(mu);
            // The first answer wins; a second give, such as the Unanswered guard after a normal
            // answer, returns false and changes nothing.
            if (opener_left || result) return false;
            result.emplace(std::move(r));
        }
        // Notifying after the lock is released lets the woken opener take the mutex at once.
        cv.notify_all();
        return true;
    }
};

// Everything the thread needs, owned by the thread's lambda through a unique_ptr so it lives
// exactly as long as the thread body.
struct AudioThreadState {
    std::optional<DeviceOption> input;
    std::optional<DeviceOption> output;
    Sender<AudioBlock> blocks;
    Sender<ControlMessage> control;
    Receiver<ControlMessage> control_rx;
    std::shared_ptr<PlayQueue> queue;
    std::shared_ptr<Counter> dropped;
    std::shared_ptr<Counter> xruns;
    LinkEnding ending;
    std::shared_ptr<OpenAnswer> answer;
};

void run_audio_thread(std::stop_token stop, AudioThreadState& s) {
    // A stop marks the queue at once, on the stopping thread, and wakes the wait below.
    std::stop_callback on_stop(stop, [&] {
        // The queue is failed with kLinkStopped, and sending nullopt makes the control wait below
        // yield an empty message, so reason stays unset and the ending sees a plain stop.
        set_link_failure(*s.queue, kLinkStopped);
        (void)s.control.try_send(std::nullopt);
    });
    // A thread that ends without an answer (its body threw) still answers.
    struct Unanswered {
        OpenAnswer& answer;
        // Runs on every way out of this function; after an answer was already given, give returns
        // false and this does nothing.
        ~Unanswered() { (void)answer.give(fail(kNotInTime)); }
    } unanswered{*s.answer};
    // s.control is copied into the error callbacks rather than moved, because the stop callback
    // above still sends on it.
    auto opened = open_sound_link(s.input, s.output, std::move(s.blocks), s.queue, s.dropped,
                                  s.xruns, s.control);
    if (!opened) {
        (void)s.answer->give(std::move(opened).take_error());
        return;
    }
    // Held in an optional so the streams can be dropped at a chosen point below, before the ending
    // runs.
    std::optional<OpenedStreams> streams(std::move(opened).value());
    // Nobody waits any more: the streams close as `streams` goes, and nothing is reported.
    if (!s.answer->give(streams->info)) return;
    // Returns with a stream error's reason or with the stop callback's nullopt.
    auto message = s.control_rx.recv();
    // Later stops find the channel closed and return at once.
    s.control_rx.close();
    std::optional<std::string> reason;
    // Example: an output error sends "the sound output \"X\" stopped: ...", so reason is set; a
    // stop sends nullopt and reason stays empty.
    if (message && *message) reason = **message;
    // For a stream error the queue fails with that reason; for a plain stop it gets the same
    // kLinkStopped the stop callback used.
    set_link_failure(*s.queue, reason ? *reason : kLinkStopped);
    streams.reset();  // closes the input block channel too
    // Runs only after the streams are gone; an empty ending function is skipped.
    if (s.ending) s.ending(reason);
}

}  // namespace

LinkEnding on_link_failure(std::function<void(const std::string& reason)> fn) {
    // Plain stops carry no reason, so they never reach fn.
    return [fn = std::move(fn)](const std::optional<std::string>& reason) {
        if (reason) fn(*reason);
    };
}

void SoundLink::close() {
    thread_.stop();
}

// request_stop fires the stop callback in run_audio_thread, which fails the queue and unblocks the
// control wait before the join is tried.
bool SoundLink::close_until(std::chrono::steady_clock::time_point deadline) {
    thread_.request_stop();
    return thread_.join_until(deadline);
}

SoundLink& SoundLink::operator=(SoundLink&& other) noexcept {
    if (this != &other) {
        // The current link is stopped and joined first, so its ending has run before the fields
        // its thread shared are replaced.
        close();
        play_queue = std::move(other.play_queue);
        input_blocks = std::move(other.input_blocks);
        dropped_blocks = std::move(other.dropped_blocks);
        xruns = std::move(other.xruns);
        info = std::move(other.info);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SoundLink::~SoundLink() {
    close();
}

void stop_link(SoundLink& link) {
    // Only asks; the ending later runs on the link's own thread.
    link.thread_.request_stop();
}

std::shared_ptr<SoundLink> share_link(SoundLink link) {
    return std::shared_ptr<SoundLink>(new SoundLink(std::move(link)), [](SoundLink* p) {
        // A deadline of now means the last holder never waits.
        p->close_until(std::chrono::steady_clock::now());
        delete p;
    });
}

Result<SoundLink> start_sound_link(std::optional<DeviceOption> input,
                                   std::optional<DeviceOption> output, LinkEnding ending,
                                   std::chrono::milliseconds open_wait, std::stop_token stop) {
    // With neither device the thread would have nothing to open.
    if (!input && !output) return fail("nothing to open");
    // The control channel holds up to 8 messages and the block channel up to 256 input blocks;
    // past that, the input callback counts a dropped block instead of waiting.
    auto [control_tx, control_rx] = make_channel<ControlMessage>(8);
    auto [blocks_tx, blocks_rx] = make_channel<AudioBlock>(256);
    SoundLink link;
    link.play_queue = std::make_shared<PlayQueue>();
    link.dropped_blocks = std::make_shared<Counter>(0);
    link.xruns = std::make_shared<Counter>(0);
    auto answer = std::make_shared<OpenAnswer>();
    // The thread holds its own references to the queue and counters, so they outlive this
    // SoundLink if it is dropped while the thread still runs.
    auto state = std::make_unique<AudioThreadState>(AudioThreadState{
        input, output, std::move(blocks_tx), std::move(control_tx), std::move(control_rx),
        link.play_queue, link.dropped_blocks, link.xruns, std::move(ending), answer});
    auto started =
        link.thread_.start("modem-audio", [state = std::move(state)](std::stop_token stop) {
            run_audio_thread(std::move(stop), *state);
        });
    if (!started) return fail("could not start the audio thread: " + started.error());

    std::optional<Result<SoundLinkInfo>> info;
    {
        std::unique_lock lock(answer->mu);
        // Returns when the thread answers, open_wait passes or stop is requested; the predicate
        // also covers spurious wakeups.
        answer->cv.wait_until(lock, stop, std::chrono::steady_clock::now() + open_wait,
                              [&] { return answer->result.has_value(); });
        // Set under the lock that give checks, so any answer arriving after this point is refused.
        answer->opener_left = true;
        if (answer->result) info = std::move(answer->result);
    }
    if (!info) {
        // The thread may be held in the sound server for long: the finisher
        // joins it once the devices have opened and closed again.
        link.close_until(std::chrono::steady_clock::now());
        // A stop during the wait gives kLinkStopped; a wait that simply ran out gives kNotInTime.
        return fail(stop.stop_requested() ? kLinkStopped : kNotInTime);
    }
    // An open failure: the thread has already returned, and dropping `link` joins it.
    if (!*info) return std::move(*info).take_error();
    link.info = std::move(*info).value();
    // The receiver is kept only with an input, so input_blocks tells callers whether listening is
    // possible; the sender went to the thread either way.
    if (input) link.input_blocks.emplace(std::move(blocks_rx));
    return link;
}

Result<OpenedStreams> open_sound_link(const std::optional<DeviceOption>& input,
                                      const std::optional<DeviceOption>& output,
                                      Sender<AudioBlock> blocks, std::shared_ptr<PlayQueue> queue,
                                      std::shared_ptr<Counter> dropped,
                                      std::shared_ptr<Counter> xruns,
                                      Sender<ControlMessage> control) {
    std::shared_ptr<AudioDevice> in_device;
    std::shared_ptr<AudioDevice> out_device;
    // Both devices are looked up before either stream is built, so a missing device fails before
    // any sound starts.
    if (input) {
        auto found = find_sound_device(*input, Direction::Input);
        if (!found) return std::move(found).take_error();
        in_device = std::move(found).value();
    }
    if (output) {
        auto found = find_sound_device(*output, Direction::Output);
        if (!found) return std::move(found).take_error();
        out_device = std::move(found).value();
    }
    // One flag shared by both streams' error states, so only the link's first hard error sends a
    // reason.
    auto once = std::make_shared<std::atomic<bool>>(false);
    MakeErrorState make_error_state = [once, control, xruns](std::string direction,
                                                             std::string name) {
        return ErrorCallbackState{control, std::move(name), xruns, once, std::move(direction)};
    };

    OpenedStreams opened;
    // Without an output, the queue is failed at once, so a sender learns immediately that nothing
    // will play.
    if (!out_device) {
        set_link_failure(*queue, "this link has no sound output");
    } else {
        std::string name = listed_device_name(*out_device);
        auto config = out_device->default_config(Flow::Render);
        if (!config)
            return fail(
                fmt::format("could not open \"{}\" for transmitting: {}", name, config.error()));
        auto stream = make_output_stream(*out_device, *config, queue, make_error_state, name);
        if (!stream)
            return fail(
                fmt::format("could not open \"{}\" for transmitting: {}", name, stream.error()));
        auto started = (*stream)->play();
        if (!started) return fail(fmt::format("could not start \"{}\": {}", name, started.error()));
        opened.info.output_name = name;
        opened.info.output_rate = config->rate;
        // Buffer size in frames, as reported by the started stream.
        opened.info.output_buffer = (*stream)->buffer_frames();
        opened.info.output_channels = config->channels;
        opened.output = std::move(stream).value();
    }
    // Built after the output; a failure here returns and drops `opened`, closing the output stream
    // already playing.
    if (in_device) {
        std::string name = listed_device_name(*in_device);
        auto config = in_device->default_config(Flow::Capture);
        if (!config)
            return fail(
                fmt::format("could not open \"{}\" for listening: {}", name, config.error()));
        auto stream = make_input_stream(*in_device, *config, std::move(blocks), dropped,
                                        make_error_state, name);
        if (!stream)
            return fail(
                fmt::format("could not open \"{}\" for listening: {}", name, stream.error()));
        auto started = (*stream)->play();
        if (!started) return fail(fmt::format("could not start \"{}\": {}", name, started.error()));
        opened.info.input_name = name;
        opened.info.input_rate = config->rate;
        opened.info.input_buffer = (*stream)->buffer_frames();
        opened.info.input_channels = config->channels;
        opened.input = std::move(stream).value();
    }
    return opened;
}

}  // namespace corvane

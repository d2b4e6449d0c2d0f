#include "sound/sound_link.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {

namespace {

const char* const kStopped = "the modem was stopped";

// The one answer of the link's thread to its opener. Unlike a plain channel,
// giving up and answering are decided under one lock, so an answer that
// arrives as the opener gives up is refused and the thread closes its streams.
struct Ready {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<SoundLinkInfo>> answer;
    bool abandoned = false;
    bool gone = false;  // the thread ended without answering
};

class ReadySender {
  public:
    explicit ReadySender(std::shared_ptr<Ready> r) : r_(std::move(r)) {}
    ReadySender(ReadySender&&) noexcept = default;
    ~ReadySender() {
        if (!r_) return;
        {
            std::lock_guard lock(r_->mu);
            r_->gone = true;
        }
        r_->cv.notify_all();
    }
    // False when the opener has stopped waiting.
    bool send(Result<SoundLinkInfo> answer) {
        std::lock_guard lock(r_->mu);
        if (r_->abandoned) return false;
        r_->answer.emplace(std::move(answer));
        r_->cv.notify_all();
        return true;
    }

  private:
    std::shared_ptr<Ready> r_;
};

struct AudioThreadState {
    Sender<AudioBlock> blocks;
    Sender<ControlMessage> control;
    ReadySender ready;
    Receiver<ControlMessage> control_rx;
    std::optional<DeviceOption> input;
    std::optional<DeviceOption> output;
    std::shared_ptr<PlayQueue> queue;
    std::shared_ptr<Counter> dropped;
    std::shared_ptr<Counter> xruns;
    LinkEnding ending;
};

void run_audio_thread(AudioThreadState& s) {
    auto opened = open_sound_link(s.input, s.output, std::move(s.blocks), s.queue, s.dropped,
                                  s.xruns, std::move(s.control));
    if (!opened) {
        s.ready.send(std::move(opened).take_error());
        return;
    }
    std::optional<OpenedStreams> streams(std::move(opened).value());
    // Nobody waits any more: the streams close as `streams` goes, and nothing is reported.
    if (!s.ready.send(streams->info)) return;
    auto message = s.control_rx.recv();
    // Later stops find the channel closed and return at once.
    s.control_rx.close();
    std::optional<std::string> reason;
    if (message && *message) reason = **message;
    set_link_failure(*s.queue, reason ? *reason : kStopped);
    streams.reset();  // closes the input block channel too
    if (s.ending) s.ending(reason);
}

}  // namespace

LinkEnding on_link_failure(std::function<void(const std::string& reason)> fn) {
    return [fn = std::move(fn)](const std::optional<std::string>& reason) {
        if (reason) fn(*reason);
    };
}

SoundLink::SoundLink(Sender<ControlMessage> control, std::shared_ptr<PlayQueue> queue,
                     std::optional<Receiver<AudioBlock>> input_blocks,
                     std::shared_ptr<Counter> dropped, std::shared_ptr<Counter> xruns,
                     SoundLinkInfo info)
    : control(std::move(control)),
      play_queue(std::move(queue)),
      input_blocks(std::move(input_blocks)),
      dropped_blocks(std::move(dropped)),
      xruns(std::move(xruns)),
      info(std::move(info)) {}

SoundLink& SoundLink::operator=(SoundLink&& other) noexcept {
    if (this != &other) {
        if (play_queue) stop_link(*this);
        control = std::move(other.control);
        play_queue = std::move(other.play_queue);
        input_blocks = std::move(other.input_blocks);
        dropped_blocks = std::move(other.dropped_blocks);
        xruns = std::move(other.xruns);
        info = std::move(other.info);
    }
    return *this;
}

SoundLink::~SoundLink() {
    if (play_queue) stop_link(*this);
}

void stop_link(SoundLink& link) {
    if (link.play_queue) set_link_failure(*link.play_queue, kStopped);
    // A full channel already holds a stop; a closed one belongs to a link that has ended.
    (void)link.control.try_send(std::nullopt);
}

Result<SoundLink> start_sound_link(ThreadGroup& threads, std::optional<DeviceOption> input,
                                   std::optional<DeviceOption> output, LinkEnding ending,
                                   std::chrono::milliseconds open_wait) {
    if (!input && !output) return fail("nothing to open");
    auto [control_tx, control_rx] = make_channel<ControlMessage>(8);
    auto [blocks_tx, blocks_rx] = make_channel<AudioBlock>(256);
    auto ready = std::make_shared<Ready>();
    auto queue = std::make_shared<PlayQueue>();
    auto dropped = std::make_shared<Counter>(0);
    auto xruns = std::make_shared<Counter>(0);

    auto state = std::make_unique<AudioThreadState>(AudioThreadState{
        std::move(blocks_tx), control_tx, ReadySender(ready), std::move(control_rx), input, output,
        queue, dropped, xruns, std::move(ending)});
    auto started = threads.start("modem-audio", [state = std::move(state)]() mutable {
        try {
            run_audio_thread(*state);
        } catch (...) {
            // The opener then sees the thread gone without an answer.
        }
        state.reset();
    });
    if (!started) return fail("could not start the audio thread: " + started.error());

    std::unique_lock lock(ready->mu);
    ready->cv.wait_for(lock, open_wait, [&] { return ready->answer || ready->gone; });
    if (!ready->answer) {
        ready->abandoned = true;
        return fail("the sound devices did not open in time");
    }
    Result<SoundLinkInfo> answer = std::move(*ready->answer);
    lock.unlock();
    if (!answer) return std::move(answer).take_error();
    std::optional<Receiver<AudioBlock>> blocks;
    if (input) blocks.emplace(std::move(blocks_rx));
    return SoundLink(std::move(control_tx), std::move(queue), std::move(blocks), std::move(dropped),
                     std::move(xruns), std::move(answer).value());
}

Result<OpenedStreams> open_sound_link(const std::optional<DeviceOption>& input,
                                      const std::optional<DeviceOption>& output,
                                      Sender<AudioBlock> blocks, std::shared_ptr<PlayQueue> queue,
                                      std::shared_ptr<Counter> dropped,
                                      std::shared_ptr<Counter> xruns,
                                      Sender<ControlMessage> control) {
    std::shared_ptr<AudioDevice> in_device;
    std::shared_ptr<AudioDevice> out_device;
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
    auto once = std::make_shared<std::atomic<bool>>(false);
    MakeErrorState make_error_state = [once, control, xruns](std::string direction,
                                                             std::string name) {
        return ErrorCallbackState{control, std::move(name), xruns, once, std::move(direction)};
    };

    OpenedStreams opened;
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
        opened.info.output_buffer = (*stream)->buffer_frames();
        opened.info.output_channels = config->channels;
        opened.output = std::move(stream).value();
    }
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

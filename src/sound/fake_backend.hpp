#pragma once
// A backend without sound hardware for tests: endpoints are plain records,
// and a test drives each built stream's callbacks by hand, in any format,
// channel count and buffer size.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sound/backend.hpp"

namespace corvane {

struct FakeEndpoint {
    std::string id;
    std::string description;
    Flow flow = Flow::Render;
    StreamConfig config{1, 48000, SampleFormat::F32, "f32"};
    bool id_readable = true;
    bool description_readable = true;
    bool findable = true;      // false: listed, but gone when looked up by id
    std::string config_error;  // non-empty: default_config fails with it
    std::string build_error;   // non-empty: building a stream fails with it
    std::string play_error;    // non-empty: starting a stream fails with it
    uint32_t buffer_frames = 960;
};

// One built stream as the test sees it; it outlives the stream itself.
class FakeStreamCore {
  public:
    FakeStreamCore(std::string id, Flow flow, StreamConfig config, OutputDataFn out, InputDataFn in,
                   StreamErrorFn error);

    const std::string id;
    const Flow flow;
    const StreamConfig config;

    // Each returns false once the stream is closed (nothing is called then).
    // A buffer of `samples` samples, silent first, through the output callback.
    bool render(void* data, size_t samples, const OutputTimes& times);
    bool capture(const void* data, size_t samples);
    bool report(const StreamError& error);

    bool playing() const;
    bool closed() const;

  private:
    friend class FakeStream;
    mutable std::mutex mu_;
    OutputDataFn out_;
    InputDataFn in_;
    StreamErrorFn error_;
    bool playing_ = false;
    bool closed_ = false;
};

class FakeBackend : public AudioBackend, public std::enable_shared_from_this<FakeBackend> {
  public:
    std::string host_name() const override { return "pulse"; }
    Result<std::vector<EndpointEntry>> endpoints() override;
    FoundDevice default_device(Flow flow) override;
    FoundDevice find_endpoint(const std::string& id) override;

    // Set up by the test.
    void set_endpoints(std::vector<FakeEndpoint> endpoints);
    void set_default(Flow flow, std::optional<std::string> id);
    void set_enumerate_error(std::optional<std::string> text);
    // While closed, building a stream waits (to test the open wait).
    void hold_builds(bool hold);
    // While held, closing a stream waits (a sound server that hangs in teardown).
    void hold_closes(bool hold);
    void wait_while_closes_held();
    // While held, every call that asks the system (the listing and the
    // lookups) waits as at a connect to a server that never answers, until
    // released; each logs "connect" as it begins to wait.
    void hold_connects(bool hold);
    // While held, the default device's lookup asks for the server's info
    // (logged "server info asked") and waits at most `wait` for the answer;
    // without one it fails with "the sound server is not answering". The
    // reply stays held: answer_server_info answers every held one later, with
    // the info or, as libpulse does after its time-out, with none (NULL), and
    // returns how many it answered. A reply is shared by its waiter and the
    // backend, so an answer after the waiter left writes to nothing gone.
    void hold_server_info(bool hold,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(100));
    size_t answer_server_info(bool with_info);

    // "build output <id>", "play input <id>", "close output <id>", in order.
    std::vector<std::string> log() const;
    // Waits until `line` is in the log; false after the time-out.
    bool wait_for_log(const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits for the n-th stream built (from 0); null after the time-out.
    std::shared_ptr<FakeStreamCore> stream(
        size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    size_t open_streams() const;

    // Used by the fake devices and streams.
    std::optional<FakeEndpoint> endpoint(const std::string& id) const;
    Result<std::unique_ptr<AudioStream>> build(const FakeEndpoint& e, Flow flow,
                                               const StreamConfig& config, OutputDataFn out,
                                               InputDataFn in, StreamErrorFn error);
    void note(std::string line);

  private:
    struct HeldReply {
        bool answered = false;
        bool with_info = false;
    };
    std::shared_ptr<AudioDevice> device(const FakeEndpoint& e);
    void wait_while_connects_held();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<FakeEndpoint> endpoints_;
    std::optional<std::string> default_capture_;
    std::optional<std::string> default_render_;
    std::optional<std::string> enumerate_error_;
    std::vector<std::shared_ptr<FakeStreamCore>> streams_;
    std::vector<std::string> log_;
    bool hold_ = false;
    bool hold_closes_ = false;
    bool hold_connects_ = false;
    bool hold_info_ = false;
    std::chrono::milliseconds info_wait_{0};
    std::vector<std::shared_ptr<HeldReply>> held_replies_;
};

}  // namespace corvane

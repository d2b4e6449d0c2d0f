/*
 * Implements the test backend. FakeBackend keeps endpoint records, defaults, hold switches and a
 * log under one mutex and condition variable. Every change to a switch or the log wakes all
 * waiters, which is how a test learns that a build, connect or server-info ask has begun. Each
 * build makes a FakeStreamCore shared by the backend's list and the FakeStream, so a test reaches
 * it by index and drives its callbacks by hand.
 */
#include "sound/fake_backend.hpp"

#include <algorithm>

namespace corvane {

FakeStreamCore::FakeStreamCore(std::string id, Flow flow, StreamConfig config, OutputDataFn out,
                               InputDataFn in, StreamErrorFn error)
    : id(std::move(id)),
      flow(flow),
      config(std::move(config)),
      out_(std::move(out)),
      in_(std::move(in)),
      error_(std::move(error)) {}

// The core's mutex is held across the callback, so the stream's destructor, which takes the same
// mutex to mark it closed, waits for a buffer in progress. The buffer is silenced in the stream's
// format first, which must be set. The callback's OutputWaiting result is dropped.
bool FakeStreamCore::render(void* data, size_t samples, const OutputTimes& times) {
    std::lock_guard lock(mu_);
    if (closed_ || !out_) return false;
    fill_silence(*config.format, data, samples);
    out_(data, samples, times);
    return true;
}

bool FakeStreamCore::capture(const void* data, size_t samples) {
    std::lock_guard lock(mu_);
    // An output stream has no input callback, so capture on it returns false, just as on a closed
    // stream.
    if (closed_ || !in_) return false;
    in_(data, samples);
    return true;
}

bool FakeStreamCore::report(const StreamError& error) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    error_(error);
    return true;
}

bool FakeStreamCore::playing() const {
    std::lock_guard lock(mu_);
    return playing_;
}

bool FakeStreamCore::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

class FakeStream : public AudioStream {
  public:
    FakeStream(std::shared_ptr<FakeBackend> backend, std::shared_ptr<FakeStreamCore> core,
               FakeEndpoint endpoint)
        : backend_(std::move(backend)), core_(std::move(core)), endpoint_(std::move(endpoint)) {}
    // Waits first while closes are held, as a hanging sound server would. Setting closed_ under
    // the lock stops every later render, capture and report. The callbacks are moved out and
    // destroyed at the end of the destructor, outside the core's mutex, so nothing they hold
    // outlives the stream.
    ~FakeStream() override {
        backend_->wait_while_closes_held();
        OutputDataFn out;
        InputDataFn in;
        StreamErrorFn error;
        {
            std::lock_guard lock(core_->mu_);
            core_->closed_ = true;
            core_->playing_ = false;
            // The callbacks hold the link's senders: they go with the stream.
            out.swap(core_->out_);
            in.swap(core_->in_);
            error.swap(core_->error_);
        }
        // Logged only after the core is closed, so a test that waits for this line then sees
        // closed() true.
        backend_->note(std::string("close ") + word() + " " + core_->id);
    }
    Result<void> play() override {
        backend_->note(std::string("play ") + word() + " " + core_->id);
        // The play line is logged even when starting fails, and playing_ then stays false.
        if (!endpoint_.play_error.empty()) return fail(endpoint_.play_error);
        std::lock_guard lock(core_->mu_);
        core_->playing_ = true;
        return {};
    }
    uint32_t buffer_frames() const override { return endpoint_.buffer_frames; }

  private:
    const char* word() const { return core_->flow == Flow::Render ? "output" : "input"; }
    std::shared_ptr<FakeBackend> backend_;
    std::shared_ptr<FakeStreamCore> core_;
    FakeEndpoint endpoint_;
};

namespace {

// Each device keeps a copy of its endpoint record, so a later set_endpoints does not change a
// device already handed out. Building still goes through the backend's hold and log.
class FakeDevice : public AudioDevice {
  public:
    FakeDevice(std::shared_ptr<FakeBackend> backend, FakeEndpoint e)
        : backend_(std::move(backend)), e_(std::move(e)) {}
    std::string id() const override { return e_.id; }
    Flow flow() const override { return e_.flow; }
    Result<std::string> description() const override {
        if (!e_.description_readable) return fail("description unreadable");
        return e_.description;
    }
    std::string display_text() const override {
        return e_.description_readable ? e_.description : std::string();
    }
    Result<StreamConfig> default_config(Flow flow) const override {
        // The flow is checked before config_error, so asking a render endpoint for a capture
        // config fails with "wrong data flow" even when config_error is set.
        if (flow != e_.flow) return fail("wrong data flow");
        if (!e_.config_error.empty()) return fail(e_.config_error);
        return e_.config;
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                             OutputDataFn data,
                                                             StreamErrorFn error) override {
        // An output stream gets a null input callback, and an input stream a null output one; the
        // core's capture and render test for this.
        return backend_->build(e_, Flow::Render, config, std::move(data), nullptr,
                               std::move(error));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                            InputDataFn data,
                                                            StreamErrorFn error) override {
        return backend_->build(e_, Flow::Capture, config, nullptr, std::move(data),
                               std::move(error));
    }

  private:
    std::shared_ptr<FakeBackend> backend_;
    FakeEndpoint e_;
};

}  // namespace

Result<std::vector<EndpointEntry>> FakeBackend::endpoints() {
    wait_while_connects_held();
    std::lock_guard lock(mu_);
    if (enumerate_error_) return fail(*enumerate_error_);
    std::vector<EndpointEntry> out;
    for (const auto& e : endpoints_) {
        out.push_back(EndpointEntry{
            e.id_readable ? Result<std::string>(e.id) : Result<std::string>(fail("no id")),
            e.description_readable ? Result<std::string>(e.description)
                                   : Result<std::string>(fail("no description")),
            e.flow});
    }
    return out;
}

std::shared_ptr<AudioDevice> FakeBackend::device(const FakeEndpoint& e) {
    return std::make_shared<FakeDevice>(shared_from_this(), e);
}

FoundDevice FakeBackend::default_device(Flow flow) {
    wait_while_connects_held();
    std::optional<std::string> id;
    {
        std::unique_lock lock(mu_);
        // Each held ask gets its own reply record in held_replies_. The record stays there after a
        // time-out, so a later answer still finds it. A time-out and an answer without info both
        // fail.
        if (hold_info_) {
            auto reply = std::make_shared<HeldReply>();
            held_replies_.push_back(reply);
            log_.push_back("server info asked");
            cv_.notify_all();
            if (!cv_.wait_for(lock, info_wait_, [&] { return reply->answered; }) ||
                !reply->with_info)
                return fail("the sound server is not answering");
        }
        // The default id is copied under the lock and looked up after the lock is released,
        // because endpoint takes the same non-recursive mutex.
        id = flow == Flow::Capture ? default_capture_ : default_render_;
    }
    if (!id) return FoundDevice(nullptr);
    auto e = endpoint(*id);
    // An unset default, or an id naming no record, gives null. Unlike find_endpoint, this does not
    // check id_readable or findable.
    return FoundDevice(e ? device(*e) : nullptr);
}

FoundDevice FakeBackend::find_endpoint(const std::string& id) {
    wait_while_connects_held();
    auto e = endpoint(id);
    // A record that is listed but not findable, or whose id cannot be read, gives null, as for a
    // device gone between listing and lookup.
    return FoundDevice(e && e->id_readable && e->findable ? device(*e) : nullptr);
}

std::optional<FakeEndpoint> FakeBackend::endpoint(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (const auto& e : endpoints_)
        if (e.id == id) return e;
    return std::nullopt;
}

void FakeBackend::set_endpoints(std::vector<FakeEndpoint> endpoints) {
    std::lock_guard lock(mu_);
    endpoints_ = std::move(endpoints);
}

void FakeBackend::set_default(Flow flow, std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    (flow == Flow::Capture ? default_capture_ : default_render_) = std::move(id);
}

void FakeBackend::set_enumerate_error(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    enumerate_error_ = std::move(text);
}

// Each switch is set under the lock, and waiters are woken after it is released. They recheck
// their condition, so a wake-up before anyone waits is not lost.
void FakeBackend::hold_builds(bool hold) {
    {
        std::lock_guard lock(mu_);
        hold_ = hold;
    }
    cv_.notify_all();
}

void FakeBackend::hold_closes(bool hold) {
    {
        std::lock_guard lock(mu_);
        hold_closes_ = hold;
    }
    cv_.notify_all();
}

void FakeBackend::wait_while_closes_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_closes_; });
}

void FakeBackend::hold_connects(bool hold) {
    {
        std::lock_guard lock(mu_);
        hold_connects_ = hold;
    }
    cv_.notify_all();
}

void FakeBackend::wait_while_connects_held() {
    std::unique_lock lock(mu_);
    // "connect" is logged only by a call that will actually wait, once per call. So
    // wait_for_log("connect") tells a test that a lookup is stuck.
    if (!hold_connects_) return;
    log_.push_back("connect");
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_connects_; });
}

void FakeBackend::hold_server_info(bool hold, std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    hold_info_ = hold;
    info_wait_ = wait;
}

// Every held reply is answered at once and the list is emptied, including replies whose waiter
// already timed out. Two held asks, one of them timed out, return 2.
size_t FakeBackend::answer_server_info(bool with_info) {
    std::vector<std::shared_ptr<HeldReply>> replies;
    {
        std::lock_guard lock(mu_);
        replies.swap(held_replies_);
        for (auto& r : replies) {
            r->answered = true;
            r->with_info = with_info;
        }
    }
    cv_.notify_all();
    return replies.size();
}

std::vector<std::string> FakeBackend::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

void FakeBackend::note(std::string line) {
    {
        std::lock_guard lock(mu_);
        log_.push_back(std::move(line));
    }
    cv_.notify_all();
}

// The line must equal a whole log entry, and entries logged before this call count too.
bool FakeBackend::wait_for_log(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
}

// Streams are numbered in build order over every successful build, closed or not. After two
// builds, stream(1) is the second even when the first is gone.
std::shared_ptr<FakeStreamCore> FakeBackend::stream(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return streams_.size() > n; });
    return streams_.size() > n ? streams_[n] : nullptr;
}

size_t FakeBackend::open_streams() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : streams_)
        n += !s->closed();
    return n;
}

Result<std::unique_ptr<AudioStream>> FakeBackend::build(const FakeEndpoint& e, Flow flow,
                                                        const StreamConfig& config,
                                                        OutputDataFn out, InputDataFn in,
                                                        StreamErrorFn error) {
    const char* word = flow == Flow::Render ? "output" : "input";
    std::shared_ptr<FakeStreamCore> core;
    {
        std::unique_lock lock(mu_);
        // The build line is logged and announced before the hold is waited out, so a test sees it
        // while the build is held. build_error is checked after the hold, so a failing build is
        // also logged and held. Only a build that succeeds is added to streams_.
        log_.push_back(std::string("build ") + word + " " + e.id);
        cv_.notify_all();  // a test waits for the line while the build is held
        cv_.wait(lock, [&] { return !hold_; });
        if (!e.build_error.empty()) return fail(e.build_error);
        core = std::make_shared<FakeStreamCore>(e.id, flow, config, std::move(out), std::move(in),
                                                std::move(error));
        streams_.push_back(core);
    }
    cv_.notify_all();
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(shared_from_this(), core, e));
}

}  // namespace corvane

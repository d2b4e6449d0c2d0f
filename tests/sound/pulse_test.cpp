// Real sound through a private PulseAudio daemon (started by with_pulse.sh):
// each test loads its own null sink, plays into it and listens to its monitor.

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "sound/pulse_backend.hpp"
#include "sound/pump.hpp"
#include "sound/sound_link.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Loads, suspends and unloads sinks on the test daemon.
class PulseControl {
  public:
    PulseControl() {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        Lock lock(loop_);
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "corvane-test");
        pa_context_set_state_callback(
            ctx_,
            [](pa_context*, void* l) { pa_threaded_mainloop_signal((pa_threaded_mainloop*)l, 0); },
            loop_);
        pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) &&
               pa_context_get_state(ctx_) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop_);
        ready_ = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    }
    ~PulseControl() {
        {
            Lock lock(loop_);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }
    // PipeWire's PulseAudio service names itself "PulseAudio (on PipeWire ...)".
    bool on_pipewire() {
        struct Query {
            Self self;
            std::string name;
        } q{{this}, {}};
        Lock lock(loop_);
        finish(pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto& q = *static_cast<Query*>(u);
                if (i && i->server_name) q.name = i->server_name;
                q.self.signal();
            },
            &q));
        return q.name.find("PipeWire") != std::string::npos;
    }

    // The client (connection) of each stream that plays into the sink, and
    // of each that records its monitor.
    struct StreamClients {
        std::vector<uint32_t> playing, recording;
    };
    StreamClients stream_clients(const std::string& sink) {
        struct Query {
            Self self;
            uint32_t sink = PA_INVALID_INDEX, monitor = PA_INVALID_INDEX;
            StreamClients out;
        } q{{this}, PA_INVALID_INDEX, PA_INVALID_INDEX, {}};
        Lock lock(loop_);
        finish(pa_context_get_sink_info_by_name(
            ctx_, sink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                auto& q = *static_cast<Query*>(u);
                if (!eol && i) {
                    q.sink = i->index;
                    q.monitor = i->monitor_source;
                }
                q.self.signal();
            },
            &q));
        finish(pa_context_get_sink_input_info_list(
            ctx_,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                auto& q = *static_cast<Query*>(u);
                if (!eol && i && i->sink == q.sink) q.out.playing.push_back(i->client);
                q.self.signal();
            },
            &q));
        finish(pa_context_get_source_output_info_list(
            ctx_,
            [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
                auto& q = *static_cast<Query*>(u);
                if (!eol && i && i->source == q.monitor) q.out.recording.push_back(i->client);
                q.self.signal();
            },
            &q));
        return q.out;
    }

    // The server's clients (connections): index and name.
    std::vector<std::pair<uint32_t, std::string>> clients() {
        struct Query {
            Self self;
            std::vector<std::pair<uint32_t, std::string>> out;
        } q{{this}, {}};
        Lock lock(loop_);
        finish(pa_context_get_client_info_list(
            ctx_,
            [](pa_context*, const pa_client_info* i, int eol, void* u) {
                auto& q = *static_cast<Query*>(u);
                if (!eol && i) q.out.emplace_back(i->index, i->name ? i->name : "");
                q.self.signal();
            },
            &q));
        return q.out;
    }

    // How many streams that play into the sink belong to clients of this name.
    size_t playing_for(const std::string& sink, const std::string& client) {
        size_t n = 0;
        auto all = clients();
        for (uint32_t c : stream_clients(sink).playing)
            n += std::count_if(all.begin(), all.end(),
                               [&](auto& e) { return e.first == c && e.second == client; });
        return n;
    }

    // Opens a playback stream into the sink and waits, however long, until
    // the server made it or libpulse gave up on it: "ready" or libpulse's
    // text. The stream stays on the server.
    std::string open_playback(const std::string& sink) {
        Lock lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        pa_stream* s = pa_stream_new(ctx_, "corvane-test", &spec, nullptr);
        if (!s) return pa_strerror(pa_context_errno(ctx_));
        pa_stream_set_state_callback(
            s,
            [](pa_stream*, void* l) { pa_threaded_mainloop_signal((pa_threaded_mainloop*)l, 0); },
            loop_);
        std::string out = "could not connect";
        if (pa_stream_connect_playback(s, sink.c_str(), nullptr, PA_STREAM_START_CORKED, nullptr,
                                       nullptr) == 0) {
            while (pa_stream_get_state(s) == PA_STREAM_CREATING)
                pa_threaded_mainloop_wait(loop_);
            out = pa_stream_get_state(s) == PA_STREAM_READY ? "ready"
                                                            : pa_strerror(pa_context_errno(ctx_));
        }
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
        return out;
    }

    uint32_t load_null_sink(const std::string& name) {
        std::string args = "sink_name=" + name + " rate=48000 channels=1 norewinds=1";
        Reply r{loop_};
        Lock lock(loop_);
        wait(pa_context_load_module(
                 ctx_, "module-null-sink", args.c_str(),
                 [](pa_context*, uint32_t idx, void* u) { static_cast<Reply*>(u)->done(idx); }, &r),
             r);
        return r.value;
    }
    bool unload(uint32_t module) { return simple(pa_context_unload_module, module); }
    bool suspend(const std::string& sink) {
        Reply r{loop_};
        Lock lock(loop_);
        wait(pa_context_suspend_sink_by_name(ctx_, sink.c_str(), 1, Reply::success, &r), r);
        return r.value == 1;
    }

  private:
    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : l(l) { pa_threaded_mainloop_lock(l); }
        ~Lock() { pa_threaded_mainloop_unlock(l); }
        pa_threaded_mainloop* l;
    };
    struct Reply {
        pa_threaded_mainloop* loop;
        uint32_t value = PA_INVALID_INDEX;
        bool finished = false;
        void done(uint32_t v) {
            value = v;
            finished = true;
            pa_threaded_mainloop_signal(loop, 0);
        }
        static void success(pa_context*, int ok, void* u) {
            static_cast<Reply*>(u)->done(static_cast<uint32_t>(ok));
        }
    };
    struct Self {
        PulseControl* control;
        void signal() { pa_threaded_mainloop_signal(control->loop_, 0); }
    };
    // Waits for an operation whose callbacks signal the loop.
    void finish(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }
    void wait(pa_operation* op, Reply& r) {
        if (!op) return;
        while (!r.finished && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }
    template <class Fn>
    bool simple(Fn fn, uint32_t index) {
        Reply r{loop_};
        Lock lock(loop_);
        wait(fn(ctx_, index, Reply::success, &r), r);
        return r.value == 1;
    }
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool ready_ = false;
};

class RealSound : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(control.ready()) << "no PulseAudio daemon: run through with_pulse.sh";
        sink =
            std::string("test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        module = control.load_null_sink(sink);
        ASSERT_NE(module, PA_INVALID_INDEX);
    }
    void TearDown() override {
        if (module != PA_INVALID_INDEX) control.unload(module);
    }

    DeviceOption output() { return {"pulse:" + sink, ""}; }
    DeviceOption monitor() { return {"pulse:" + sink + ".monitor", ""}; }

    // Pumps endless sound into a new link to the test sink (or hands it
    // `whole_seconds` of sound whole, as a burst goes), runs `stop_taking`
    // once the output takes it, and expects the stall's text. `go_on` lets
    // the server go on before the pump and the link go. A burst the server
    // took whole must stall before its own length has passed.
    void expect_stall_text(
        const std::function<void()>& stop_taking, const std::function<void()>& go_on = [] {},
        int whole_seconds = 0) {
        auto link = start_sound_link(std::nullopt, output(), nullptr);
        ASSERT_TRUE(link) << link.error();
        const auto queued_at = MonoClock::now();
        // Leaving the test early stops the pump, so that a failing test ends.
        std::promise<Result<bool>> pumped;
        auto result = pumped.get_future();
        std::jthread pump([&](std::stop_token stop) {
            if (whole_seconds > 0) {
                pumped.set_value(link->play_queue->play_and_drain(
                    std::vector<float>(static_cast<size_t>(whole_seconds) * 48000, 0.25f), 48000,
                    std::move(stop)));
                return;
            }
            BlockSource endless = [] { return std::optional<AudioBlock>(AudioBlock(480, 0.25f)); };
            pumped.set_value(
                pump_playback(*link->play_queue, 48000, endless, std::move(stop), 500ms));
        });
        // Taken, and a burst once the server has reported playing it: taken
        // whole, the queue waits for the server to play the rest.
        bool held_whole = false;
        EXPECT_TRUE(test::eventually([&] {
            const auto s = link->play_queue->snapshot();
            held_whole = s.drain.has_value();
            const bool taken = s.read_position > 0 || held_whole;
            return whole_seconds == 0 ? taken : taken && s.reports;
        }));
        struct GoOn {
            const std::function<void()>& go_on;
            ~GoOn() { go_on(); }
        } going_on{go_on};
        stop_taking();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "no stall within 30 s";
        const auto answered_at = MonoClock::now();
        auto r = result.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the sound output stopped taking audio during the transmission");
        if (held_whole) {
            EXPECT_LT(answered_at, queued_at + std::chrono::seconds(whole_seconds))
                << "the transmission was held for the whole burst the server held";
        }
    }

    PulseControl control;
    std::string sink;
    uint32_t module = PA_INVALID_INDEX;
};

TEST_F(RealSound, ListsTheSinkAndItsMonitorAndFindsThemById) {
    auto devices = list_sound_devices();
    ASSERT_TRUE(devices) << devices.error();
    auto has = [](const std::vector<DeviceOption>& list, const std::string& id) {
        return std::any_of(list.begin(), list.end(), [&](auto& o) { return o.id == id; });
    };
    EXPECT_TRUE(has(devices->outputs, output().id));
    EXPECT_TRUE(has(devices->inputs, monitor().id));
    EXPECT_FALSE(has(devices->inputs, output().id));
    auto found = find_sound_device(output(), Direction::Output);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(sound_device_id_text(**found), output().id);
    // A sink is no input: its id falls back to the (empty) name and fails.
    auto wrong = find_sound_device(output(), Direction::Input);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the sound input device \"" + output().id + "\" is not connected");
    // The daemon's defaults are found too.
    EXPECT_TRUE(find_sound_device({"", ""}, Direction::Output));
}

TEST_F(RealSound, AToneIsHeardOnTheMonitorWithItsLengthAndLevel) {
    auto link = start_sound_link(monitor(), output(), nullptr);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->info.output_rate, 48000u);
    EXPECT_EQ(link->info.input_rate, 48000u);
    EXPECT_GT(link->info.output_buffer, 0u);
    EXPECT_LE(link->info.output_buffer, 48000u / 10);  // a small buffer: at most 100 ms

    // What the monitor hears, and how many quiet samples came since it heard
    // the tone (none before it).
    std::mutex heard_mu;
    size_t quiet_after = 0;
    bool loud_seen = false;
    auto heard = std::async(std::launch::async, [&] {
        std::vector<float> all;
        while (auto block = link->input_blocks->recv()) {
            std::lock_guard lock(heard_mu);
            for (float v : *block) {
                if (std::fabs(v) > 0.05f) {
                    loud_seen = true;
                    quiet_after = 0;
                } else if (loud_seen) {
                    ++quiet_after;
                }
            }
            all.insert(all.end(), block->begin(), block->end());
        }
        return all;
    });
    // One second of 1200 Hz at half scale, in 10 ms blocks.
    const size_t total = 48000;
    size_t made = 0;
    BlockSource tone = [&]() -> std::optional<AudioBlock> {
        if (made == total) return std::nullopt;
        AudioBlock b(480);
        for (auto& s : b) {
            s = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1200 * made / 48000.0));
            ++made;
        }
        return b;
    };
    auto played = pump_playback(*link->play_queue, 48000, tone, std::stop_token{}, 500ms);
    ASSERT_TRUE(played) << played.error();
    EXPECT_TRUE(*played);
    // The monitor hears the end of the tone later: wait for 200 ms of quiet after it.
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(heard_mu);
            return quiet_after >= 9600;
        },
        30s));
    stop_link(*link);
    auto samples = heard.get();

    auto loud = [](float v) { return std::fabs(v) > 0.05f; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto end = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    ASSERT_LT(first, end) << "nothing heard in " << samples.size() << " samples";
    // A starved machine may leave gaps: the server underran, the pump ran dry
    // (the test's own thread was not scheduled in time) or a captured block was
    // dropped. Each gap must have been reported, and none of the tone may be
    // lost around it.
    size_t gaps = 0, tone_samples = 0, crossings = 0;
    double sum = 0;
    for (auto it = first, last_loud = first; it != end; ++it) {
        if (!loud(*it)) continue;
        if (it - last_loud > 8) {
            ++gaps;
        } else {
            for (auto k = last_loud; k != it; ++k) {
                sum += double(*k) * *k;
                ++tone_samples;
                if (k != first && (*(k - 1) < 0) != (*k < 0)) ++crossings;
            }
        }
        last_loud = it;
    }
    const size_t xruns = link->xruns->load();
    const size_t dry = link->play_queue->snapshot().underruns;
    const size_t dropped = link->dropped_blocks->load();
    EXPECT_GE(xruns + dry + dropped, gaps)
        << "gaps heard: " << gaps << "; xruns: " << xruns << ", output ran dry: " << dry
        << ", input blocks dropped: " << dropped;
    EXPECT_NEAR(static_cast<double>(tone_samples), total, total * 0.01);
    EXPECT_NEAR(std::sqrt(sum / static_cast<double>(tone_samples)), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(static_cast<double>(crossings), 2400, 12);  // 1200 Hz for one second
}

TEST_F(RealSound, ASuspendedSinkGivesTheStallText) {
    // PipeWire's PulseAudio service takes the suspend but runs the sink on
    // while a stream plays into it: nothing stalls there.
    if (control.on_pipewire()) GTEST_SKIP() << "PipeWire does not stop a suspended sink";
    // Suspended while it is taking the sound.
    expect_stall_text([&] { ASSERT_TRUE(control.suspend(sink)); });
}

// PipeWire's PulseAudio service holds a recording's sound back while anything
// else waits to go out on the same connection: a recording that shared one
// with a playing output (a modem's own, or a send's) came seconds late and in
// bursts there. Each recording has a connection of its own there; pulseaudio
// turns connections away when many come at once, and there all share one.
TEST_F(RealSound, OnPipeWireEachRecordingHasAConnectionOfItsOwn) {
    auto modem = start_sound_link(monitor(), output(), nullptr);
    ASSERT_TRUE(modem) << modem.error();
    auto listener = start_sound_link(monitor(), std::nullopt, nullptr);
    ASSERT_TRUE(listener) << listener.error();
    auto clients = control.stream_clients(sink);
    ASSERT_EQ(clients.playing.size(), 1u);
    ASSERT_EQ(clients.recording.size(), 2u);
    if (control.on_pipewire()) {
        EXPECT_NE(clients.recording[0], clients.recording[1]);
        for (uint32_t c : clients.recording)
            EXPECT_NE(c, clients.playing[0]);
    } else {
        for (uint32_t c : clients.recording)
            EXPECT_EQ(c, clients.playing[0]);
    }
}

// Many recordings started at once (listeners and modems coming and going)
// all open: on pulseaudio they add no connection, on PipeWire only a few
// (each server takes at most 64 clients, counting every program's).
TEST_F(RealSound, ManyRecordingsStartedAtOnceAllOpen) {
    uint32_t last = 0;
    for (auto& [index, name] : control.clients())
        last = std::max(last, index);
    auto backend = make_pulse_backend();
    auto device = backend->find_endpoint(sink + ".monitor");
    ASSERT_TRUE(device && *device);
    auto config = (*device)->default_config(Flow::Capture);
    ASSERT_TRUE(config) << config.error();
    // More than pulseaudio takes connections from one client (64). PipeWire
    // makes streams one after another, 50 ms each on a busy machine: fewer
    // there, or the last would wait longer than a start does.
    const bool pipewire = control.on_pipewire();
    const int recordings = pipewire ? 16 : 80;
    std::latch go(recordings);
    std::vector<std::future<Result<std::unique_ptr<AudioStream>>>> started;
    for (int i = 0; i < recordings; ++i)
        started.push_back(std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return (*device)->build_input_stream(
                *config, [](const void*, size_t) {}, nullptr);
        }));
    std::vector<std::unique_ptr<AudioStream>> open;
    for (auto& f : started) {
        auto r = f.get();
        if (r) open.push_back(std::move(*r));
        EXPECT_TRUE(r) << r.error();
    }
    size_t ours = 0;
    for (auto& [index, name] : control.clients())
        ours += index > last && name == "Corvane";
    if (pipewire) {
        EXPECT_LE(ours, 10u);
    } else {
        EXPECT_EQ(ours, 1u);
    }
}

// A recording's connection that the server turns away while the shared one
// is up says so: "no sound server answered" sent users looking for a server
// that was running. On pulseaudio the recording opens on the shared one.
TEST_F(RealSound, ARecordingsConnectionTurnedAwaySaysSo) {
    auto backend = make_pulse_backend();
    auto device = backend->find_endpoint(sink + ".monitor");
    ASSERT_TRUE(device && *device);
    auto config = (*device)->default_config(Flow::Capture);
    ASSERT_TRUE(config) << config.error();
    // Where new connections go from now on: nowhere.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/corvane-test/native", 1);
    auto r = (*device)->build_input_stream(
        *config, [](const void*, size_t) {}, nullptr);
    ::unsetenv("PULSE_SERVER");
    if (control.on_pipewire()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the sound server refused another connection (Connection refused)");
    } else {
        EXPECT_TRUE(r) << r.error();
    }
}

TEST_F(RealSound, UnloadingTheSinkEndsTheLinkWithTheStreamsText) {
    std::promise<std::optional<std::string>> ended;
    auto link = start_sound_link(std::nullopt, output(),
                                 [&](const std::optional<std::string>& r) { ended.set_value(r); });
    ASSERT_TRUE(link) << link.error();
    const std::string name = link->info.output_name;
    ASSERT_TRUE(control.unload(module));
    module = PA_INVALID_INDEX;
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto reason = f.get();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("the sound output \"" + name + "\" stopped: ", 0), 0u) << *reason;
    EXPECT_EQ(link->play_queue->failure(), reason);
}

// Eight threads that find no connection at once share the one that the first
// of them opens: a second one would stay on the server for the process's life.
TEST_F(RealSound, ConcurrentFirstUsesOpenOneConnection) {
    // Clients made from now on have higher indices; those of earlier tests
    // may still be going.
    uint32_t last = 0;
    for (auto& [index, name] : control.clients())
        last = std::max(last, index);
    auto backend = make_pulse_backend();
    std::latch go(8);
    std::vector<std::future<bool>> listed;
    for (int i = 0; i < 8; ++i)
        listed.push_back(std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return backend->endpoints().ok();
        }));
    for (auto& f : listed)
        EXPECT_TRUE(f.get());
    size_t ours = 0;
    for (auto& [index, name] : control.clients())
        ours += index > last && name == "Corvane";
    EXPECT_EQ(ours, 1u);
}

// A test daemon that is stopped (SIGSTOP) for a while: it takes requests and
// answers none until it goes on. The daemon started by with_pulse.sh only.
class HungServer : public RealSound {
  protected:
    void SetUp() override {
        RealSound::SetUp();
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        std::ifstream file(std::string(run ? run : "") + "/pulse/pid");
        if (!(file >> pid)) GTEST_SKIP() << "the sound server was not started by with_pulse.sh";
    }
    void TearDown() override {
        use_sound_backend(nullptr);
        RealSound::TearDown();
    }

    // Stops the daemon until it goes out of scope (or resume()). Declared
    // after what waits for the daemon, so that it goes first on any exit.
    struct Stopped {
        explicit Stopped(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
        ~Stopped() { resume(); }
        void resume() {
            if (pid > 0) ::kill(pid, SIGCONT);
            pid = 0;
        }
        pid_t pid;
    };

    pid_t pid = 0;
    std::atomic<std::chrono::milliseconds> server_wait{500ms};
    std::shared_ptr<AudioBackend> backend =
        make_pulse_backend([this] { return server_wait.load(); });
};

// The server answers a request after its waiter gave up: the answer must
// not reach the waiter's state, which is gone (ASan: stack-use-after-scope).
TEST_F(HungServer, AnAnswerAfterTheWaiterLeftReachesNothingGone) {
    ASSERT_TRUE(backend->endpoints());  // connected while the server answers
    std::future<FoundDevice> asked;
    Stopped stopped(pid);
    asked = std::async(std::launch::async, [&] { return backend->default_device(Flow::Render); });
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready) << "the lookup waits for good";
    auto r = asked.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the sound server is not answering");
    stopped.resume();
    // The connection answers in order: once a later call goes through, the
    // late answer has come in.
    EXPECT_TRUE(test::eventually([&] {
        auto found = backend->default_device(Flow::Render);
        return found && *found;
    }));
}

// A stream the server makes only after its opener gave up is let go at
// once, not left playing into the sink for the connection's life.
TEST_F(HungServer, AStreamMadeAfterItsOpenerGaveUpIsLetGo) {
    auto device = backend->find_endpoint(sink);
    ASSERT_TRUE(device && *device);
    auto config = (*device)->default_config(Flow::Render);
    ASSERT_TRUE(config) << config.error();
    std::future<std::string> built;
    Stopped stopped(pid);
    built = std::async(std::launch::async, [&] {
        auto stream = (*device)->build_output_stream(
            *config, [](void*, size_t, const OutputTimes&) { return OutputWaiting{}; }, nullptr);
        return stream ? std::string("built") : stream.error();
    });
    ASSERT_EQ(built.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(built.get(), "the sound server is not answering");
    stopped.resume();
    // Whatever the server did with the stream came before this answer.
    EXPECT_TRUE(test::eventually([&] { return backend->endpoints().ok(); }));
    EXPECT_TRUE(control.stream_clients(sink).playing.empty());
}

// Under PipeWire the `pipewire` daemon is the one stopped: its PulseAudio
// service answers what it knows itself (the device list) and waits for the
// daemon to make a stream.
class HungDaemon : public HungServer {
  protected:
    void SetUp() override {
        HungServer::SetUp();
        if (const char* daemon = std::getenv("CORVANE_TEST_PIPEWIRE_PID")) pid = std::atoi(daemon);
    }
};

// Until the server has answered for a stream given up on, every other call
// and start fails at once, also where the server still answers device lists.
TEST_F(HungDaemon, AStreamGivenUpOnHoldsTheOtherCallsUntilTheServerAnswers) {
    use_sound_backend(backend);
    auto device = backend->find_endpoint(sink);
    ASSERT_TRUE(device && *device);
    auto config = (*device)->default_config(Flow::Render);
    ASSERT_TRUE(config) << config.error();
    auto text = [](const auto& r) { return r ? std::string("answered") : r.error(); };
    auto build = [&] {
        return text((*device)->build_output_stream(
            *config, [](void*, size_t, const OutputTimes&) { return OutputWaiting{}; }, nullptr));
    };
    std::future<std::string> first;
    std::vector<std::future<std::string>> calls;
    Stopped stopped(pid);
    first = std::async(std::launch::async, build);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), "the sound server is not answering");

    // A call that asked the server now would wait ten minutes.
    server_wait = 10min;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, build));
        calls.push_back(std::async(std::launch::async, [&] { return text(backend->endpoints()); }));
        calls.push_back(std::async(std::launch::async, [&] {
            return text(start_sound_link(std::nullopt, output(), nullptr));
        }));
    }
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(c.get(), "the sound server is not answering");
    }
    calls.clear();

    stopped.resume();
    EXPECT_TRUE(test::eventually([&] { return build() == "answered"; }));
}

// The same daemon stopped for longer than libpulse waits for an answer (30 s),
// while the program's starts go on.
class HungPastTimeOut : public HungDaemon {};

// libpulse gives up on a stream's creation after 30 s, and a server that
// makes it later keeps it on the connection, playing nothing, where nothing
// of the program lets it go: no stream of the program may be left.
TEST_F(HungPastTimeOut, StreamsTheServerMakesLateAreLetGo) {
    auto device = backend->find_endpoint(sink);
    ASSERT_TRUE(device && *device);
    auto config = (*device)->default_config(Flow::Render);
    ASSERT_TRUE(config) << config.error();
    auto start = [&] {
        auto stream = (*device)->build_output_stream(
            *config, [](void*, size_t, const OutputTimes&) { return OutputWaiting{}; }, nullptr);
        return stream ? std::string("built") : stream.error();
    };
    std::future<std::string> witness;
    Stopped stopped(pid);
    EXPECT_EQ(start(), "the sound server is not answering");
    // A creation of the test's own, asked after that one: once libpulse gave
    // up on it, it gave up on the program's first one too.
    witness = std::async(std::launch::async, [&] { return control.open_playback(sink); });
    size_t starts = 1;
    while (witness.wait_for(200ms) != std::future_status::ready) {
        EXPECT_NE(start(), "built");
        ++starts;
    }
    EXPECT_EQ(witness.get(), "Timeout");
    for (int i = 0; i < 3; ++i, ++starts)
        EXPECT_NE(start(), "built");
    stopped.resume();
    // The server makes what it was asked for in order: once a start goes
    // through, it has made the late ones.
    EXPECT_TRUE(test::eventually([&] { return start() == "built"; }));
    EXPECT_TRUE(test::eventually([&] { return control.playing_for(sink, "Corvane") == 0; }, 10s))
        << control.playing_for(sink, "Corvane") << " streams left after " << starts << " starts";
}

// A server that stops taking sound in the middle of a transmission (here a
// stopped daemon) is an output that stalled: libpulse's own estimate of what
// the server has played runs on without it, and sound handed over by that
// estimate alone must not count as taken. A burst handed over whole stalls
// too, long before its drain's bound of twice its length plus 1 s; and one
// the server holds all of stalls before it could have been played out.
TEST_F(HungServer, AServerThatStopsTakingSoundGivesTheStallText) {
    const struct {
        const char* what;
        int whole_seconds;  // 0: pumped
    } rows[] = {{"pumped", 0}, {"more than the server takes at once", 60}, {"held whole", 7}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<Stopped> stopped;
        expect_stall_text([&] { stopped.emplace(pid); }, [&] { stopped.reset(); },
                          row.whole_seconds);
    }
}

// libpulse itself gives up on a request after 30 s and calls back without
// an answer (NULL): the call fails with its text.
TEST_F(HungServer, LibpulsesOwnTimeOutGivesNoInfoAndTheCallFails) {
    server_wait = 10min;
    ASSERT_TRUE(backend->endpoints());
    std::future<FoundDevice> asked;
    Stopped stopped(pid);
    asked = std::async(std::launch::async, [&] { return backend->default_device(Flow::Render); });
    ASSERT_EQ(asked.wait_for(120s), std::future_status::ready);
    auto r = asked.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timeout");
    stopped.resume();
    EXPECT_TRUE(test::eventually([&] { return backend->endpoints().ok(); }));
}

// One stuck call per server is enough: while it is unanswered every other
// call and every start fails at once, whatever it would wait, and all work
// again once the server answers.
TEST_F(HungServer, WhileOneCallIsStuckTheOthersFailAtOnce) {
    ASSERT_TRUE(backend->endpoints());
    use_sound_backend(backend);
    std::vector<std::future<std::string>> calls;
    std::future<std::string> first;
    Stopped stopped(pid);
    auto text = [](const auto& r) { return r ? std::string("answered") : r.error(); };
    first = std::async(std::launch::async, [&] { return text(backend->endpoints()); });
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), "the sound server is not answering");

    // A call that asked the server now would wait ten minutes, and a start
    // would give up after its own 3 s with another text.
    server_wait = 10min;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return text(backend->endpoints()); }));
        calls.push_back(std::async(std::launch::async, [&] {
            return text(start_sound_link(std::nullopt, DeviceOption{"", ""}, nullptr));
        }));
    }
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(c.get(), "the sound server is not answering");
    }
    calls.clear();

    stopped.resume();
    EXPECT_TRUE(test::eventually([&] { return backend->endpoints().ok(); }));
    auto link = start_sound_link(std::nullopt, output(), nullptr);
    EXPECT_TRUE(link) << link.error();
}

// A server that accepts the connection and never says a word: libpulse
// would wait for good. The connect gives up at the server wait, later calls
// fail at once while it is under way, and a server that then refuses is
// reported as such.
TEST(MuteServer, AConnectThatIsNeverAnsweredEndsAtItsDeadline) {
    test::TempDir dir("corvane-mute");
    const std::string path = (dir / "native").string();
    struct Listener {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ~Listener() { close(); }
        void close() {
            if (fd >= 0) ::close(fd);  // refuses what waits in the backlog
            fd = -1;
        }
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::copy(path.begin(), path.end(), addr.sun_path);
    auto backend = make_pulse_backend([] { return 500ms; });
    std::future<std::string> first, second;
    Listener mute;  // never accepts: the kernel completes the connect alone
    ASSERT_EQ(::bind(mute.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(mute.fd, 16), 0);

    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    auto text = [&] {
        auto r = backend->endpoints();
        return r ? std::string("answered") : r.error();
    };
    first = std::async(std::launch::async, text);
    const bool ended = first.wait_for(30s) == std::future_status::ready;
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(ended) << "the connect waits for good";
    EXPECT_EQ(first.get(), "the sound server is not answering");
    second = std::async(std::launch::async, text);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get(), "the sound server is not answering");

    mute.close();
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    std::string last;
    EXPECT_TRUE(test::eventually([&] {
        last = text();
        return last != "the sound server is not answering";
    }));
    ::unsetenv("PULSE_SERVER");
    EXPECT_EQ(last.rfind("no PulseAudio or PipeWire sound server answered (", 0), 0u) << last;
}

// Without a sound server the text says what was looked for.
TEST(NoSoundServer, TheTextNamesTheServersItLookedFor) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/corvane-test/native", 1);
    auto backend = make_pulse_backend();
    auto listed = backend->endpoints();
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
              "no PulseAudio or PipeWire sound server answered (Connection refused)");
}

}  // namespace
}  // namespace corvane

// pkg-config: libpulse
#include "sound/pulse_backend.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/worker.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long one call waits for the server: as long as a sound link waits for
// its devices to open.
constexpr auto kServerWait = std::chrono::milliseconds(3s);
const char* const kNotAnswering = "the sound server is not answering";
// Recordings with a connection of their own, at most; the rest share one.
constexpr int kOwnConnectionsAtMost = 8;

// The output's server buffer. The server sets the device's own buffer to
// about a quarter of it and wakes us (and, on a monitor, the listeners) once
// per device buffer, also while only silence plays: 50 ms cost a listening
// modem some 160 wake-ups a second. A burst waits behind at most this much
// silence after the key-up, which its preamble covers many times over.
constexpr auto kPlaybackBuffer = 100ms;
// How far ahead of the device sound that is already known goes to the server.
// The server asks for more only when its small buffer runs low, and on a busy
// machine this thread (or the server itself) may wake too late: a
// transmission would then carry a gap. Sound to which nothing more can be
// added (a whole burst) is therefore written at once, up to kMostAhead and
// the server's own limit; sound that a feeder still adds to goes only
// kWriteAhead ahead, so that a stopped send ends promptly.
constexpr auto kWriteAhead = 300ms;
constexpr auto kMostAhead = 10s;
constexpr auto kTopUpEvery = std::chrono::microseconds(20000);
// While the server holds sound with nothing more to hand over, how often it
// is asked how far it has played: libpulse's own requests come only every
// 1.5 s, too close to the 2 s without progress that ends a transmission.
constexpr auto kAskPlayedEvery = std::chrono::microseconds(500000);
// libpulse's latency is an estimate that runs on between the server's
// reports, at times also while the server takes nothing (a sink suspended
// before the estimate saw the stream play, a stopped server). Sound handed
// over on that estimate alone left the play queue as if the device had taken
// it, and the stall never showed: what the server may have played since its
// last report of how far it had read counts for this long at most (libpulse
// asks for a report at least every 1.5 s while a stream plays).
constexpr auto kPlayedUnreported = std::chrono::microseconds(2s);
// The listeners take sound in blocks of this length: no receiver needs it
// sooner, and every block costs a wake-up of this thread and the reader's.
constexpr auto kCaptureBuffer = 100ms;

struct DeviceInfo {
    std::string name;
    std::string description;
    Flow flow;
    pa_sample_spec spec;
    pa_channel_map map;
};

// The main loop and its contexts. Every libpulse call happens under the
// main loop's lock; callbacks run on its thread with the lock held.
//
// The server is an outside peer that may stop answering (a stopped process,
// a socket that accepts and never speaks): every wait on it ends at the
// server wait, and an operation still running then is cancelled, so that its
// callback, which writes to the waiter's state, never runs after the waiter
// left. One unanswered request (or connect) is kept as the probe: until the
// server answers it, every call fails at once instead of piling up threads
// that each wait out the server wait.
//
// A stream whose creation was given up on is the probe too: see abandon().
class PulseCore {
  public:
    explicit PulseCore(std::function<std::chrono::milliseconds()> server_wait)
        : server_wait_(std::move(server_wait)) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_) {
            settle_ = api()->defer_new(
                api(),
                [](pa_mainloop_api*, pa_defer_event*, void* u) {
                    static_cast<PulseCore*>(u)->settle();
                },
                this);
            api()->defer_enable(settle_, 0);
        }
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
            api()->defer_free(settle_);
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
    ~PulseCore() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (probe_) {
            pa_operation_cancel(probe_);
            pa_operation_unref(probe_);
        }
        for (pa_stream* s : abandoned_) {
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_unref(s);
        }
        abandoned_.clear();
        if (connecting_) close_context(connecting_);
        drop_context();
        release_retired();
        api()->defer_free(settle_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    PulseCore(const PulseCore&) = delete;
    PulseCore& operator=(const PulseCore&) = delete;

    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
        ~Lock() { pa_threaded_mainloop_unlock(l_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        pa_threaded_mainloop* l_;
    };
    Lock lock() { return Lock(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }

    // When a call that starts now stops waiting for the server.
    Clock::time_point deadline() const {
        return Clock::now() + (server_wait_ ? server_wait_() : kServerWait);
    }

    // Waits until `done()` holds or `until` has passed; true when it holds.
    // `c` lends its main loop to the timer. Under the lock.
    template <class Done>
    bool wait_until(pa_context* c, Clock::time_point until, Done done) {
        if (done()) return true;
        // The threaded loop has no timed wait: a timer wakes it at the deadline.
        const auto left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now());
        const pa_usec_t at =
            pa_rtclock_now() + static_cast<pa_usec_t>(std::max<int64_t>(left.count() + 1000, 0));
        pa_time_event* timer = pa_context_rttime_new(
            c, at,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                static_cast<PulseCore*>(u)->signal();
            },
            this);
        if (!timer) return false;
        ++waiting_;  // holds a connection that must outlive its retirement
        while (!done() && Clock::now() < until)
            pa_threaded_mainloop_wait(loop_);
        --waiting_;
        api()->time_free(timer);
        return done();
    }

    // The shared ready context. One connect at a time: a caller that finds
    // one under way waits for its outcome (until its deadline) instead of
    // opening a second connection. Under the lock.
    Result<pa_context*> context() {
        if (stuck()) return fail(kNotAnswering);
        bool tried = false;  // this call started a connect or waited for one
        while (true) {
            if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
            if (!connecting_) {
                drop_context();  // lost: the server went away
                auto made = new_context();
                if (!made) return std::move(made).take_error();
                connecting_ = *made;
                connect_deadline_ = deadline();
                tried = true;
            }
            pa_context* c = connecting_;
            const pa_context_state_t state = pa_context_get_state(c);
            if (state == PA_CONTEXT_READY) {
                drop_context();
                ctx_ = c;
                connecting_ = nullptr;
                ask_server_name();
                continue;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                std::string text = no_server_text(c);
                close_context(c);
                connecting_ = nullptr;
                if (tried) return fail(std::move(text));
                continue;  // a connect nobody waited for any more: try afresh
            }
            if (Clock::now() >= connect_deadline_) return fail(kNotAnswering);
            tried = true;
            wait_until(c, connect_deadline_, [&] { return connecting_ != c || !connecting(c); });
        }
    }

    // A new connection of its own to the server, ready; the caller closes it
    // with close_context. Under the lock.
    Result<pa_context*> open_context() {
        if (stuck()) return fail(kNotAnswering);
        auto made = new_context();
        if (!made) return made;
        pa_context* c = *made;
        ++own_connections_;  // counted while it connects too
        wait_until(c, deadline(), [&] { return !connecting(c); });
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) return c;
        --own_connections_;
        const bool late = PA_CONTEXT_IS_GOOD(state);
        std::string text = late ? kNotAnswering : no_server_text(c);
        close_context(c);
        if (late) mark_stuck();
        return fail(std::move(text));
    }

    // Closes a connection open_context made. Under the lock.
    void close_own(pa_context* c) {
        --own_connections_;
        close_context(c);
    }

    // Whether a recording gets a connection of its own (see
    // PulseStream::open_own_context): not on a server known to be pulseaudio,
    // and only a few: PipeWire's PulseAudio service too takes at most 64
    // clients, counting every program's.
    bool recording_apart() const {
        return !pulseaudio_ && own_connections_ < kOwnConnectionsAtMost;
    }

    // A stream on the shared connection whose creation its opener gave up
    // on: the server may still make it. Then it is let go at once; until the
    // server has answered, it is the probe. libpulse gives up on it after 30 s
    // on its own, and a server that makes it later still would keep it for
    // the connection's life, where nothing lets it go: the shared connection
    // is dropped then, and the server drops with it all it made for it.
    // Under the lock.
    void abandon(pa_stream* s) {
        abandoned_.push_back(pa_stream_ref(s));
        pa_stream_set_state_callback(
            s,
            [](pa_stream* s, void* u) {
                auto* self = static_cast<PulseCore*>(u);
                const pa_stream_state_t state = pa_stream_get_state(s);
                if (state == PA_STREAM_READY) pa_stream_disconnect(s);
                pa_context* c = pa_stream_get_context(s);
                if (state == PA_STREAM_FAILED && c && c == self->ctx_ &&
                    pa_context_errno(c) == PA_ERR_TIMEOUT)
                    self->lost_creation_ = true;
                // Not from inside libpulse's own dispatch: the loop settles it next.
                self->api()->defer_enable(self->settle_, 1);
                self->signal();
            },
            this);
    }

    static void close_context(pa_context* c) {
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
    }

    std::string error_text() const {
        return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no sound server connection";
    }

    // Waits for an operation on `c` to end, at most the server wait. One
    // still running then is cancelled: its callback writes to the caller's
    // state and must not run after the caller left. Under the lock.
    Result<void> finish(pa_context* c, pa_operation* op) {
        if (!op) return fail(pa_strerror(pa_context_errno(c)));
        const bool ended = wait_until(
            c, deadline(), [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!ended) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (ended) return {};
        mark_stuck();
        return fail(kNotAnswering);
    }

    // A call got no answer in time. Something of our own stays asked (or a
    // connect stays under way); until that is answered or fails, every call
    // fails at once. Under the lock.
    void mark_stuck() {
        if (stuck()) return;
        if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
            // Holds nothing of a caller's: a NULL answer (libpulse's own
            // time-out) is as good as any.
            probe_ = pa_context_get_server_info(
                ctx_,
                [](pa_context*, const pa_server_info*, void* u) {
                    static_cast<PulseCore*>(u)->signal();
                },
                this);
        } else if (!connecting_) {
            drop_context();
            if (auto made = new_context()) {
                connecting_ = *made;
                connect_deadline_ = Clock::now();  // its wait is already over
            }
        }
    }

    Result<std::vector<DeviceInfo>> devices() {
        auto lk = lock();
        auto ctx = context();
        if (!ctx) return std::move(ctx).take_error();
        struct Query {
            PulseCore* core;
            std::vector<DeviceInfo> out;
            bool failed = false;
            // One entry of a list answer; eol ends the list (negative: it failed).
            void add(int eol, const char* name, const char* desc, Flow flow,
                     const pa_sample_spec& spec, const pa_channel_map& map) {
                if (eol < 0) failed = true;
                if (eol != 0) return core->signal();
                try {
                    out.push_back({name ? name : "", desc ? desc : "", flow, spec, map});
                } catch (...) {
                    note_caught("a PulseAudio device list callback");
                    failed = true;  // nothing may escape into libpulse
                }
            }
        } q{this, {}, false};
        // A failed list (a time-out, a lost connection) ends with no entry.
        auto sinks = finish(*ctx, pa_context_get_sink_info_list(
                                      *ctx,
                                      [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                                          auto& q = *static_cast<Query*>(u);
                                          if (eol || !i)
                                              return q.add(eol ? eol : -1, nullptr, nullptr,
                                                           Flow::Render, {}, {});
                                          q.add(0, i->name, i->description, Flow::Render,
                                                i->sample_spec, i->channel_map);
                                      },
                                      &q));
        if (!sinks) return std::move(sinks).take_error();
        auto sources = finish(*ctx, pa_context_get_source_info_list(
                                        *ctx,
                                        [](pa_context*, const pa_source_info* i, int eol, void* u) {
                                            auto& q = *static_cast<Query*>(u);
                                            if (eol || !i)
                                                return q.add(eol ? eol : -1, nullptr, nullptr,
                                                             Flow::Capture, {}, {});
                                            q.add(0, i->name, i->description, Flow::Capture,
                                                  i->sample_spec, i->channel_map);
                                        },
                                        &q));
        if (!sources) return std::move(sources).take_error();
        if (q.failed || pa_context_get_state(*ctx) != PA_CONTEXT_READY) return fail(error_text());
        return std::move(q.out);
    }

    Result<std::string> default_name(Flow flow) {
        auto lk = lock();
        auto ctx = context();
        if (!ctx) return std::move(ctx).take_error();
        struct Query {
            PulseCore* core;
            Flow flow;
            std::string name;
            bool answered = false;
        } q{this, flow, {}, false};
        auto done = finish(*ctx, pa_context_get_server_info(
                                     *ctx,
                                     [](pa_context*, const pa_server_info* i, void* u) {
                                         auto& q = *static_cast<Query*>(u);
                                         // NULL: the request failed or timed out.
                                         if (i) {
                                             q.answered = true;
                                             const char* n = q.flow == Flow::Render
                                                                 ? i->default_sink_name
                                                                 : i->default_source_name;
                                             try {
                                                 if (n) q.name = n;
                                             } catch (...) {
                                                 note_caught("a PulseAudio server info callback");
                                             }
                                         }
                                         q.core->signal();
                                     },
                                     &q));
        if (!done) return std::move(done).take_error();
        if (!q.answered) return fail(error_text());
        return q.name;
    }

  private:
    static bool connecting(pa_context* c) {
        const pa_context_state_t state = pa_context_get_state(c);
        return PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY;
    }

    // Until the probe is answered, or the connect kept past its deadline ends.
    bool stuck() {
        settle();
        if (waiting_ == 0) release_retired();
        if (probe_ && pa_operation_get_state(probe_) != PA_OPERATION_RUNNING) {
            pa_operation_unref(probe_);
            probe_ = nullptr;
        }
        if (probe_) return true;
        for (pa_stream* s : abandoned_)
            if (pa_stream_get_state(s) == PA_STREAM_CREATING) return true;
        return connecting_ && connecting(connecting_) && Clock::now() >= connect_deadline_;
    }

    // A context whose connect has begun; its state changes wake the waiters.
    Result<pa_context*> new_context() {
        if (!loop_) return fail("the sound server's main loop could not start");
        pa_context* c = pa_context_new(api(), "Corvane");
        if (!c) return fail("could not make a sound server context");
        pa_context_set_state_callback(
            c, [](pa_context*, void* u) { static_cast<PulseCore*>(u)->signal(); }, this);
        if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            std::string text = no_server_text(c);
            close_context(c);
            return fail(std::move(text));
        }
        return c;
    }

    // libpulse's own words ("Connection refused") do not say what was asked
    // for. A server that answers on the shared connection is there: it turned
    // this one away.
    std::string no_server_text(pa_context* c) const {
        const char* why = pa_strerror(pa_context_errno(c));
        if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY)
            return fmt::format("the sound server refused another connection ({})", why);
        return fmt::format("no PulseAudio or PipeWire sound server answered ({})", why);
    }

    // Callers waiting on the shared connection hold it: it is disconnected
    // now (its streams end) and freed once nobody waits.
    void drop_context() {
        if (!ctx_) return;
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        retired_.push_back(ctx_);
        ctx_ = nullptr;
    }

    void release_retired() {
        for (pa_context* c : retired_)
            pa_context_unref(c);
        retired_.clear();
    }

    // Lets go of abandoned streams the server has answered for, and drops the
    // shared connection when libpulse gave up on one of them. Under the lock.
    void settle() {
        if (settle_) api()->defer_enable(settle_, 0);
        std::erase_if(abandoned_, [](pa_stream* s) {
            const pa_stream_state_t state = pa_stream_get_state(s);
            if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) return false;
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_unref(s);
            return true;
        });
        if (!lost_creation_) return;
        lost_creation_ = false;
        drop_context();
        signal();
    }

    // PipeWire's PulseAudio service names itself "PulseAudio (on PipeWire ...)".
    // The answer comes before any later one on the connection. Under the lock.
    void ask_server_name() {
        pa_operation* op = pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* i, void* u) {
                if (i && i->server_name)
                    static_cast<PulseCore*>(u)->pulseaudio_ =
                        std::strstr(i->server_name, "PipeWire") == nullptr;
            },
            this);
        // A connection dropped first cancels it: the callback never comes then.
        if (op) pa_operation_unref(op);
    }

    std::function<std::chrono::milliseconds()> server_wait_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;         // the shared connection
    pa_context* connecting_ = nullptr;  // the shared connection's one connect under way
    Clock::time_point connect_deadline_;
    pa_operation* probe_ = nullptr;      // asked after a call got no answer in time
    std::vector<pa_stream*> abandoned_;  // creations given up on, until the server answers
    bool lost_creation_ = false;         // libpulse gave up on one of them
    pa_defer_event* settle_ = nullptr;
    std::vector<pa_context*> retired_;  // disconnected, to be freed once nobody waits
    int waiting_ = 0;                   // callers in wait_until
    bool pulseaudio_ = false;           // the server said it is pulseaudio
    int own_connections_ = 0;           // open_context's, open
};

std::optional<pa_sample_format_t> pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I24:
            return PA_SAMPLE_S24_32NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

SampleFormat our_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        case PA_SAMPLE_S16NE:
            return SampleFormat::I16;
        case PA_SAMPLE_S24_32NE:
            return SampleFormat::I24;
        case PA_SAMPLE_S32NE:
            return SampleFormat::I32;
        // Companded, packed 24-bit and byte-swapped formats: the server converts from float.
        default:
            return SampleFormat::F32;
    }
}

class PulseStream : public AudioStream {
  public:
    PulseStream(std::shared_ptr<PulseCore> core, Flow flow, SampleFormat format, size_t frame,
                uint32_t rate, OutputDataFn out, InputDataFn in, StreamErrorFn error)
        : core_(std::move(core)),
          flow_(flow),
          format_(format),
          sample_(sample_size(format)),
          frame_(frame),
          rate_(rate),
          out_(std::move(out)),
          in_(std::move(in)),
          error_(std::move(error)) {}

    ~PulseStream() override {
        if (!s_ && !own_ctx_) return;
        auto lk = core_->lock();
        if (s_) {
            // One given up on while the server was making it is the core's now.
            if (!abandoned_) pa_stream_set_state_callback(s_, nullptr, nullptr);
            pa_stream_set_write_callback(s_, nullptr, nullptr);
            pa_stream_set_read_callback(s_, nullptr, nullptr);
            pa_stream_set_underflow_callback(s_, nullptr, nullptr);
            pa_stream_set_overflow_callback(s_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(s_, nullptr, nullptr);
            if (timer_) core_->api()->time_free(timer_);
            pa_stream_disconnect(s_);
            pa_stream_unref(s_);
        }
        if (own_ctx_) core_->close_own(own_ctx_);
    }

    // A recording's own connection to the server. PipeWire's PulseAudio
    // service holds a recording's sound back while anything else waits to go
    // out on its connection (another recording's sound, a playback's
    // requests): beside an output that is playing, a recording on a shared
    // connection comes seconds late and in bursts. pulseaudio does not, and
    // turns connections away when many come at once: there recordings share
    // the one connection. Under the lock.
    Result<pa_context*> open_own_context() {
        auto opened = core_->open_context();
        if (opened) own_ctx_ = *opened;
        return opened;
    }

    // Connects to the named device; under the lock.
    Result<void> connect(pa_context* ctx, const DeviceInfo& device, const StreamConfig& config) {
        auto pf = pa_format(*config.format);
        if (!pf)
            return fail(fmt::format("the sound server does not take {} samples",
                                    sample_format_name(*config.format)));
        pa_sample_spec spec{*pf, config.rate, static_cast<uint8_t>(config.channels)};
        if (!pa_sample_spec_valid(&spec)) return fail("the stream's sample format is not valid");
        pa_channel_map map = device.map;
        if (map.channels != spec.channels)
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        s_ = pa_stream_new(ctx, "Corvane", &spec, &map);
        if (!s_) return fail(pa_strerror(pa_context_errno(ctx)));
        pa_stream_set_state_callback(s_, on_state, this);
        pa_stream_set_underflow_callback(s_, on_underflow, this);
        pa_stream_set_overflow_callback(s_, on_overflow, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int rc;
        if (flow_ == Flow::Render) {
            // A small buffer so that transmit audio starts promptly after the
            // key-up; the latency tells when written sound will be heard.
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE |
                                                   PA_STREAM_INTERPOLATE_TIMING);
            attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(
                std::chrono::duration_cast<std::chrono::microseconds>(kPlaybackBuffer).count(),
                &spec));
            pa_stream_set_write_callback(s_, on_write, this);
            pa_stream_set_latency_update_callback(s_, on_timing, this);
            rc =
                pa_stream_connect_playback(s_, device.name.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            // Nothing reads a recording's timing: no timing updates.
            attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(
                std::chrono::duration_cast<std::chrono::microseconds>(kCaptureBuffer).count(),
                &spec));
            pa_stream_set_read_callback(s_, on_read, this);
            rc = pa_stream_connect_record(s_, device.name.c_str(), &attr, flags);
        }
        if (rc < 0) return fail(pa_strerror(pa_context_errno(ctx)));
        const bool settled = core_->wait_until(
            ctx, core_->deadline(), [&] { return pa_stream_get_state(s_) != PA_STREAM_CREATING; });
        if (!settled) {
            // On a connection of its own, which goes with it, the server
            // drops whatever it still makes.
            if (own_ctx_) {
                core_->mark_stuck();
            } else {
                core_->abandon(s_);
                abandoned_ = true;
            }
            return fail(kNotAnswering);
        }
        if (pa_stream_get_state(s_) != PA_STREAM_READY)
            return fail(pa_strerror(pa_context_errno(ctx)));
        ready_ = true;
        most_ahead_ = bytes(kMostAhead);
        if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s_)) {
            buffer_frames_ =
                static_cast<uint32_t>((flow_ == Flow::Render ? a->tlength : a->fragsize) / frame_);
            // The server drops what goes beyond its queue's length.
            if (flow_ == Flow::Render && a->maxlength > a->tlength)
                most_ahead_ = std::min(most_ahead_, size_t{a->maxlength - a->tlength});
        }
        most_ahead_ = std::max(most_ahead_, bytes(kWriteAhead));
        return {};
    }

    Result<void> play() override {
        auto lk = core_->lock();
        struct Done {
            PulseCore* core;
            int ok = 0;
        } done{core_.get(), 0};
        pa_context* ctx = pa_stream_get_context(s_);
        auto finished = core_->finish(ctx, pa_stream_cork(
                                               s_, 0,
                                               [](pa_stream*, int ok, void* u) {
                                                   auto& d = *static_cast<Done*>(u);
                                                   d.ok = ok;
                                                   d.core->signal();
                                               },
                                               &done));
        if (!finished) return finished;
        if (!done.ok) return fail(pa_strerror(pa_context_errno(ctx)));
        return {};
    }

    uint32_t buffer_frames() const override { return buffer_frames_; }

  private:
    void report(StreamErrorKind kind, std::string text) {
        try {
            if (error_) error_(StreamError{kind, std::move(text)});
        } catch (...) {
            note_caught("a PulseAudio stream's error report");
        }
    }

    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        pa_stream_state_t state = pa_stream_get_state(s);
        if (self->ready_ && !PA_STREAM_IS_GOOD(state)) {
            // A removed device or a lost server: the stream has ended.
            self->ready_ = false;
            self->report(StreamErrorKind::Other,
                         pa_strerror(pa_context_errno(pa_stream_get_context(s))));
        }
        self->core_->signal();
    }

    // Only a gap between the first and the last buffer of waiting sound is a
    // fault; elsewhere only silence was due.
    static void on_underflow(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        const int64_t at = pa_stream_get_underflow_index(s);
        const bool inside = at > self->sound_from_ && self->sound_from_ >= 0 &&
                            (self->sound_until_ < 0 || at < self->sound_until_);
        self->report(inside ? StreamErrorKind::Underrun : StreamErrorKind::Xrun,
                     "buffer underrun or overrun");
    }

    static void on_overflow(pa_stream*, void* u) {
        static_cast<PulseStream*>(u)->report(StreamErrorKind::Xrun, "buffer underrun or overrun");
    }

    size_t bytes(std::chrono::microseconds d) const {
        return static_cast<size_t>(static_cast<double>(d.count()) * rate_ / 1e6) * frame_;
    }

    std::chrono::microseconds duration(size_t nbytes) const {
        const double frames = static_cast<double>(nbytes / frame_);
        return std::chrono::microseconds(static_cast<int64_t>(frames * 1e6 / (rate_ ? rate_ : 1)));
    }

    // How long until what the server holds has been played; none when unknown.
    std::optional<std::chrono::microseconds> latency(pa_stream* s) const {
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &usec, &negative) != 0) return std::nullopt;
        return std::chrono::microseconds(negative ? 0 : static_cast<int64_t>(usec));
    }

    // Up to nbytes through the data callback into the server, in as many
    // buffers as that takes. `before` is the server's latency before the
    // first of them. Returns the bytes written.
    size_t write(pa_stream* s, size_t nbytes, std::chrono::microseconds before) {
        size_t done = 0;
        while (nbytes - done >= frame_) {
            void* data = nullptr;
            size_t n = nbytes - done;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data) break;
            n = std::min(n, nbytes - done);
            n -= n % frame_;
            if (n == 0) {
                pa_stream_cancel_write(s);
                break;
            }
            fill_silence(format_, data, n / sample_);
            OutputTimes times;
            times.callback = MonoClock::now();
            times.playback = times.callback + before + duration(done);
            OutputWaiting waiting;
            try {
                waiting = out_(data, n / sample_, times);
            } catch (...) {
                note_caught("a PulseAudio output's write callback");
            }
            pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
            const auto start = written_;
            written_ += static_cast<int64_t>(n);
            done += n;
            if (waiting.samples > 0 && sound_until_ >= 0) {
                sound_from_ = start;
                sound_until_ = -1;
            } else if (waiting.samples == 0 && sound_from_ >= 0 && sound_until_ < 0) {
                sound_until_ = written_;
            }
            last_ = waiting;
        }
        return done;
    }

    // The server's report of how far it has read. Once a report has shown
    // it reading on, the play queue hears of each further one: a stopped
    // server reports nothing, and sound it holds must not keep a
    // transmitter keyed as if it were playing.
    static void on_timing(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        const pa_timing_info* t = pa_stream_get_timing_info(s);
        if (!t || t->read_index_corrupt) return;
        const bool further = self->read_reported_ >= 0 && t->read_index > self->read_reported_;
        self->read_reported_ = t->read_index;
        self->reported_at_ = Clock::now();
        if (!further || !self->out_) return;
        try {
            self->out_(nullptr, 0, OutputTimes{});
        } catch (...) {
            note_caught("a PulseAudio output's progress report");
        }
        const bool holds_sound = self->sound_from_ >= 0 &&
                                 (self->sound_until_ < 0 || t->read_index < self->sound_until_);
        if (holds_sound && self->last_.samples == 0) self->wait_for(kAskPlayedEvery);
    }

    // The bytes the server holds at least by its last report.
    size_t held_at_least() const {
        if (read_reported_ < 0) return 0;
        const auto since = std::min(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - reported_at_),
            kPlayedUnreported);
        const int64_t held = written_ - read_reported_ - static_cast<int64_t>(bytes(since));
        return held > 0 ? static_cast<size_t>(held) : 0;
    }

    static void on_write(pa_stream* s, size_t nbytes, void* u) {
        static_cast<PulseStream*>(u)->serve(s, nbytes);
    }

    static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (!self->s_ || !self->ready_) return;
        if (self->last_.samples > 0) return self->serve(self->s_, 0);
        // Its answer comes to on_timing; a stopped server's never does.
        if (pa_operation* op = pa_stream_update_timing_info(self->s_, nullptr, nullptr))
            pa_operation_unref(op);
    }

    // Answers the server's request for `requested` bytes (0 from the timer),
    // hands waiting sound over ahead of time, and sets the timer while some
    // is left.
    void serve(pa_stream* s, size_t requested) {
        const auto before = latency(s);
        size_t done = write(s, requested, before.value_or(std::chrono::microseconds(0)));
        // In pieces of at least one timer period unless the rest is smaller.
        while (before && last_.samples > 0) {
            const size_t ahead = std::max(bytes(*before) + done, held_at_least());
            const size_t most = last_.open ? bytes(kWriteAhead) : most_ahead_;
            const size_t room = most > ahead ? most - ahead : 0;
            size_t want = std::min(last_.samples * sample_, room);
            want -= want % frame_;
            if (want == 0 || (want < bytes(kTopUpEvery) && want < last_.samples * sample_)) break;
            const size_t n = write(s, want, *before + duration(done));
            if (n == 0) break;
            done += n;
        }
        if (last_.samples > 0) wait_for(kTopUpEvery);
    }

    void wait_for(std::chrono::microseconds d) {
        const pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(d.count());
        pa_context* ctx = pa_stream_get_context(s_);
        if (timer_) {
            pa_context_rttime_restart(ctx, timer_, at);
        } else {
            timer_ = pa_context_rttime_new(ctx, at, on_timer, this);
        }
    }

    // Takes every fragment that is there; a hole (data null) carries no samples.
    static void on_read(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        while (true) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            if (data) {
                try {
                    self->in_(data, n / self->sample_);
                } catch (...) {
                    note_caught("a PulseAudio input's read callback");
                }
            }
            pa_stream_drop(s);
        }
    }

    std::shared_ptr<PulseCore> core_;
    Flow flow_;
    SampleFormat format_;
    size_t sample_;
    size_t frame_;
    uint32_t rate_;
    OutputDataFn out_;
    InputDataFn in_;
    StreamErrorFn error_;
    pa_stream* s_ = nullptr;
    bool ready_ = false;
    uint32_t buffer_frames_ = 0;
    size_t most_ahead_ = 0;  // bytes: how far ahead sound that is complete may go
    OutputWaiting last_;     // what the data callback said last
    pa_time_event* timer_ = nullptr;
    pa_context* own_ctx_ = nullptr;  // a recording's own connection
    bool abandoned_ = false;         // given up on while the server was making it
    // Byte positions in the stream: all written, and the stretch of the last
    // sound (from the buffer where it began to the end of the one where the
    // callback had nothing more waiting; -1 while it lasts or before any).
    int64_t written_ = 0;
    int64_t sound_from_ = -1;
    int64_t sound_until_ = 0;
    int64_t read_reported_ = -1;  // the server's read position at its last report
    Clock::time_point reported_at_;
};

class PulseDevice : public AudioDevice {
  public:
    PulseDevice(std::shared_ptr<PulseCore> core, DeviceInfo info)
        : core_(std::move(core)), info_(std::move(info)) {}
    std::string id() const override { return info_.name; }
    Flow flow() const override { return info_.flow; }
    Result<std::string> description() const override { return info_.description; }
    std::string display_text() const override { return info_.description; }
    Result<StreamConfig> default_config(Flow flow) const override {
        if (flow != info_.flow)
            return fail(flow == Flow::Render ? "not a playback device" : "not a recording device");
        StreamConfig c;
        c.channels = info_.spec.channels;
        c.rate = info_.spec.rate;
        c.format = our_format(info_.spec.format);
        const char* name = pa_sample_format_to_string(info_.spec.format);
        c.format_name = name ? name : "unknown";
        return c;
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                             OutputDataFn data,
                                                             StreamErrorFn error) override {
        return build(Flow::Render, config, std::move(data), nullptr, std::move(error));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                            InputDataFn data,
                                                            StreamErrorFn error) override {
        return build(Flow::Capture, config, nullptr, std::move(data), std::move(error));
    }

  private:
    Result<std::unique_ptr<AudioStream>> build(Flow flow, const StreamConfig& config,
                                               OutputDataFn out, InputDataFn in,
                                               StreamErrorFn error) {
        if (flow != info_.flow)
            return fail(flow == Flow::Render ? "not a playback device" : "not a recording device");
        if (!config.format) return fail("no sample format");
        size_t frame = sample_size(*config.format) * std::max<size_t>(config.channels, 1);
        auto stream =
            std::make_unique<PulseStream>(core_, flow, *config.format, frame, config.rate,
                                          std::move(out), std::move(in), std::move(error));
        Result<void> connected;
        {
            auto lk = core_->lock();
            auto ctx = core_->context();
            if (ctx && flow == Flow::Capture && core_->recording_apart())
                ctx = stream->open_own_context();
            connected = ctx ? stream->connect(*ctx, info_, config) : std::move(ctx).take_error();
        }
        // A failed stream is dropped outside the lock: its destructor takes the lock itself.
        if (!connected) return std::move(connected).take_error();
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    std::shared_ptr<PulseCore> core_;
    DeviceInfo info_;
};

class PulseBackend : public AudioBackend {
  public:
    explicit PulseBackend(std::function<std::chrono::milliseconds()> server_wait)
        : core_(std::make_shared<PulseCore>(std::move(server_wait))) {}
    std::string host_name() const override { return "pulse"; }

    Result<std::vector<EndpointEntry>> endpoints() override {
        auto list = core_->devices();
        if (!list) return std::move(list).take_error();
        std::vector<EndpointEntry> out;
        for (auto& d : *list)
            out.push_back({d.name, d.description, d.flow});
        return out;
    }

    FoundDevice default_device(Flow flow) override {
        auto name = core_->default_name(flow);
        if (!name) return std::move(name).take_error();
        if (name->empty()) return FoundDevice(nullptr);
        auto device = find_endpoint(*name);
        if (!device || !*device || (*device)->flow() == flow) return device;
        return FoundDevice(nullptr);
    }

    // Only names found in the listing are ever opened.
    FoundDevice find_endpoint(const std::string& id) override {
        auto list = core_->devices();
        if (!list) return std::move(list).take_error();
        for (auto& d : *list)
            if (d.name == id)
                return FoundDevice(std::make_shared<PulseDevice>(core_, std::move(d)));
        return FoundDevice(nullptr);
    }

  private:
    std::shared_ptr<PulseCore> core_;
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_backend(
    std::function<std::chrono::milliseconds()> server_wait) {
    return std::make_shared<PulseBackend>(std::move(server_wait));
}

}  // namespace corvane

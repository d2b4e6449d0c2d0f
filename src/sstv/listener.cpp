#include "sstv/listener.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <corvane/sstv/mode.hpp>

#include <system_error>
#include <utility>

#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "sstv/receive_loop.hpp"
#include "sstv/speaker_copy.hpp"

namespace corvane {

namespace {

// Marks the listener whose input failed, unless another took its place; its
// thread ends by itself now that its channel is closed.
void sstv_input_failed(const std::weak_ptr<SstvManager>& weak,
                       const std::weak_ptr<SstvListenState>& failed, const EventFn& sink,
                       const std::string& reason) {
    if (auto manager = weak.lock()) {
        std::lock_guard lock(manager->listener_mu);
        auto& listener = manager->listener;
        if (listener && listener->state() == failed.lock()) listener->input_failed();
    }
    sink("sstv-stopped", nlohmann::ordered_json{{"reason", reason}});
}

// Files the new listener in the slot, unless a later start or stop removed
// its consumer meanwhile (then it ends here; false). What leaves the slot is
// stopped outside the lock: its stop joins its thread.
bool file_sstv_listener(SstvManager& manager, std::unique_ptr<SstvListener> listener) {
    std::unique_ptr<SstvListener> gone;
    bool filed = false;
    {
        std::lock_guard lock(manager.listener_mu);
        filed = has_listen_consumer(*manager.inputs, listener->consumer());
        if (filed)
            gone = std::exchange(manager.listener, std::move(listener));
        else
            gone = std::move(listener);
    }
    if (gone) gone->stop();
    return filed;
}

}  // namespace

SstvListener::SstvListener(std::shared_ptr<ListenInputs> inputs, uint64_t consumer,
                           std::string source, DeviceOption input,
                           std::shared_ptr<SstvListenState> state, uint32_t rate)
    : inputs_(std::move(inputs)),
      consumer_(consumer),
      source_(std::move(source)),
      input_(std::move(input)),
      state_(std::move(state)),
      rate_(rate) {}

void SstvListener::stop() {
    // Closing its channel ends the receive loop.
    leave_listen_input(*inputs_, consumer_);
    thread_.stop();
}

Result<SstvStartOptions> read_sstv_start_options(const nlohmann::json& value) {
    using namespace jsonread;
    auto rec = Record::read_object(value, "StartOptions",
                                   {{"modesJson", true},
                                    {"lockedMode", false},
                                    {"record", false},
                                    {"inputId", false},
                                    {"inputName", false},
                                    {"viaChannel", false}});
    if (!rec) return std::move(rec).take_error();
    SstvStartOptions o;
    auto modes = rec->required<std::string>("modesJson", as_string);
    if (!modes) return std::move(modes).take_error();
    o.modes_json = std::move(*modes);
    auto text = [&](std::string_view key, std::string& out) -> Result<void> {
        auto v = rec->optional<std::string>(key, as_string);
        if (!v) return std::move(v).take_error();
        if (*v) out = std::move(**v);
        return ok();
    };
    auto flag = [&](std::string_view key, bool& out) -> Result<void> {
        auto v = rec->optional<bool>(key, as_bool);
        if (!v) return std::move(v).take_error();
        out = v->value_or(false);
        return ok();
    };
    CORVANE_TRY_VOID(text("lockedMode", o.locked_mode));
    CORVANE_TRY_VOID(flag("record", o.record));
    CORVANE_TRY_VOID(text("inputId", o.input_id));
    CORVANE_TRY_VOID(text("inputName", o.input_name));
    CORVANE_TRY_VOID(flag("viaChannel", o.via_channel));
    return o;
}

Result<void> start_sstv_listening(const std::shared_ptr<SstvManager>& manager,
                                  const SstvStartOptions& options, const EventFn& sink) {
    auto modes = sstv::parse_mode_tables(options.modes_json);
    if (!modes) return fail(modes.error());
    stop_sstv_listening(*manager);
    std::string source = options.via_channel ? "audio-channel" : "microphone";
    DeviceOption request{options.input_id, options.input_name};

    auto state = std::make_shared<SstvListenState>();
    state->set_locked_mode(options.locked_mode);
    std::weak_ptr<SstvManager> weak = manager;
    std::weak_ptr<SstvListenState> weak_state = state;
    auto joined = join_listen_input(manager->inputs, request, "sstv",
                                    [weak, weak_state, sink](const std::string& reason) {
                                        sstv_input_failed(weak, weak_state, sink, reason);
                                    });
    if (!joined) return fail("Could not listen for SSTV: " + joined.error());
    sink("sstv-note",
         nlohmann::ordered_json{
             {"text", fmt::format("SSTV listening on \"{}\" ({} Hz){}", joined->device_name,
                                  joined->rate, joined->joined ? ", shared with CW" : "")}});
    const uint32_t rate = joined->rate;
    auto listener = std::make_unique<SstvListener>(manager->inputs, joined->consumer,
                                                   std::move(source), request, state, rate);
    auto started = listener->start([blocks = std::move(joined->blocks),
                                    modes = std::move(modes.value()), folder = manager->app, state,
                                    sink, rate, record = options.record]() mutable {
        run_receive_loop(std::move(blocks), std::move(modes), folder, state, sink, rate, record);
    });
    if (!started)
        return fail("Could not listen for SSTV: could not start listening: " + started.error());
    if (file_sstv_listener(*manager, std::move(listener))) apply_speaker_settings(*manager, sink);
    return ok();
}

void set_sstv_locked_mode(SstvManager& manager, const std::string& name) {
    std::lock_guard lock(manager.listener_mu);
    if (manager.listener) manager.listener->state()->set_locked_mode(name);
}

nlohmann::ordered_json sstv_stats(SstvManager& manager) {
    std::lock_guard lock(manager.listener_mu);
    nlohmann::ordered_json out;
    const bool listening = manager.listener && manager.listener->listening();
    SstvReading reading;
    uint32_t dropped = 0;
    if (listening) {
        reading = manager.listener->state()->snapshot();
        dropped = consumer_dropped_chunks(*manager.inputs, "sstv");
    }
    const auto& reception = reading.reception;
    const float level = reading.level;
    out["listening"] = listening;
    out["source"] = listening ? manager.listener->source() : "";
    out["level"] =
        std::isfinite(level) ? nlohmann::ordered_json(level) : nlohmann::ordered_json(nullptr);
    out["receiving"] = reception.has_value();
    out["mode"] = reception ? reception->mode : "";
    out["linesDone"] = reception ? reception->lines_done : 0;
    out["height"] = reception ? reception->height : 0;
    out["inputRoute"] = 0;
    out["droppedChunks"] = dropped;
    return out;
}

}  // namespace corvane

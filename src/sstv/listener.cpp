/*
 * Reads the page's start options, starts SSTV listening on a shared input, changes the locked mode
 * and reports statistics. start_sstv_listening parses the mode tables and makes a fresh
 * SstvListenState. It then hands start_input_listener the manager's listener slot, the device
 * choice, a join report and a body that runs the receive loop on the delivered blocks. That state
 * is shared between the loop and the page-facing calls. set_sstv_locked_mode writes the lock into
 * it, and sstv_stats reads the slot's snapshot.
 */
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

Result<SstvStartOptions> read_sstv_start_options(const nlohmann::json& value) {
    using namespace jsonread;
    // Six keys are declared. Only modesJson is marked required, and the rest may be absent.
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
        // An absent text leaves the field at its default, an empty string.
        if (*v) out = std::move(**v);
        return ok();
    };
    auto flag = [&](std::string_view key, bool& out) -> Result<void> {
        auto v = rec->optional<bool>(key, as_bool);
        if (!v) return std::move(v).take_error();
        // An absent flag counts as false. A value that as_bool rejects returns its error.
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
    // Bad mode tables fail before anything is started.
    auto modes = sstv::parse_mode_tables(options.modes_json);
    if (!modes) return fail(modes.error());
    auto state = std::make_shared<SstvListenState>();
    state->set_locked_mode(options.locked_mode);
    auto filed = start_input_listener(
        std::shared_ptr<ListenerSlot<SstvListenState>>(manager, &manager->listener),
        manager->inputs, DeviceOption{options.input_id, options.input_name},
        options.via_channel ? "audio-channel" : "microphone", state, sink,
        [&](const JoinedInput& joined) {
            // The ", shared with CW" suffix appears only when joined.joined is set.
            sink("sstv-note",
                 nlohmann::ordered_json{
                     {"text", fmt::format("SSTV listening on \"{}\" ({} Hz){}", joined.device_name,
                                          joined.rate, joined.joined ? ", shared with CW" : "")}});
        },
        [modes = std::move(modes.value()), folder = manager->app, state, sink,
         record = options.record](Receiver<AudioBlock> blocks, uint32_t rate) mutable {
            run_receive_loop(std::move(blocks), std::move(modes), folder, state, sink, rate,
                             record);
        });
    if (!filed) return std::move(filed).take_error();
    // Speaker settings are applied only when start_input_listener reports the listener as filed.
    if (*filed) apply_speaker_settings(*manager, sink);
    return ok();
}

void set_sstv_locked_mode(SstvManager& manager, const std::string& name) {
    manager.listener.read([&](const auto* listener) {
        // When no listener is running the name is dropped, and a later start takes its locked mode
        // from its own options.
        if (listener) listener->state()->set_locked_mode(name);
    });
}

nlohmann::ordered_json sstv_stats(SstvManager& manager) {
    const auto seen = manager.listener.snapshot(*manager.inputs);
    const auto& reading = seen.reading;
    const auto& reception = reading.reception;
    const float level = reading.level;
    nlohmann::ordered_json out;
    out["listening"] = seen.listening;
    out["source"] = seen.source;
    // A level that is not finite becomes null, since JSON has no NaN or infinity.
    out["level"] =
        std::isfinite(level) ? nlohmann::ordered_json(level) : nlohmann::ordered_json(nullptr);
    out["receiving"] = reception.has_value();
    // Without a reception, mode is empty and the counts are 0, so the page always sees the same
    // keys.
    out["mode"] = reception ? reception->mode : "";
    out["linesDone"] = reception ? reception->lines_done : 0;
    out["height"] = reception ? reception->height : 0;
    out["inputRoute"] = 0;
    out["droppedChunks"] = seen.dropped;
    return out;
}

}  // namespace corvane

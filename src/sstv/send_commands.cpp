#include "sstv/send_commands.hpp"

#include <corvane/sstv/mode.hpp>

#include "core/base64.hpp"
#include "core/now_millis.hpp"
#include "sound/modem_record.hpp"
#include "sstv/events.hpp"
#include "sstv/folders.hpp"
#include "sstv/playing.hpp"
#include "sstv/save_copy.hpp"
#include "sstv/send_picture.hpp"
#include "sstv/send_thread.hpp"
#include "sstv/sending.hpp"
#include "sstv/speaker_copy.hpp"
#include "sstv/sstv_send.hpp"

namespace corvane {

namespace {

using sstv::SendOptions;

std::shared_ptr<SstvManager> manager_of(const Invocation& inv) {
    return inv.args.state<SstvManager>("manager");
}

sstv::PictureResolver resolver(std::filesystem::path app) {
    return [app = std::move(app)](std::string_view url) { return sstv_url_to_path(app, url); };
}

Result<ordered_json> url_of(const std::filesystem::path& app, const std::filesystem::path& file) {
    auto url = path_to_sstv_url(app, file);
    if (!url) return fail("the file is outside the SSTV folders");
    return ordered_json(*url);
}

// The speaker copy of a send, when the stored settings ask for one: every
// block is also offered to the copy, which ends (reporting "off") when the
// send's blocks are dropped.
std::function<BlockSource(BlockSource, uint32_t, const std::optional<DeviceOption>&)> speaker_tap(
    SstvManager& manager, const EventFn& emit) {
    std::optional<SpeakerSettings> settings;
    {
        std::lock_guard lock(manager.speaker_mu);
        if (manager.speaker.send) settings = manager.speaker;
    }
    if (!settings) return {};
    return [settings = *settings, emit](BlockSource blocks, uint32_t rate,
                                        const std::optional<DeviceOption>& own) -> BlockSource {
        auto started = begin_speaker_copy(settings, "send", rate, std::nullopt, own, emit);
        if (!started) return blocks;
        std::shared_ptr<SpeakerCopy> copy(started.release(), [emit](SpeakerCopy* c) {
            delete c;
            emit_speaker_state(emit, "send", "off", "");
        });
        return [blocks = std::move(blocks), copy]() -> std::optional<AudioBlock> {
            auto block = blocks();
            if (block) send_to_speaker(*copy, *block);
            return block;
        };
    };
}

void send(Invocation inv, std::shared_ptr<Reply> reply) {
    auto manager = manager_of(inv);
    auto modems = inv.args.state<ModemRegistry>("modems");
    // Read before the body runs, so that a page load meanwhile is seen.
    const uint64_t generation = manager->send_generation.load();
    auto options = inv.args.record<SendOptions>("options");
    EventSink& events = inv.app->events;
    answer_send_start(inv, std::move(reply), "sending the picture",
                      [manager, modems, options, generation, &events] {
                          sstv::SstvSendContext context{manager->inputs, sstv_send_slot(*manager)};
                          context.emit = sstv_event_sink(events);
                          context.page_generation = &manager->send_generation;
                          context.generation_seen = generation;
                          context.speaker_tap = speaker_tap(*manager, context.emit);
                          return sstv::start_sstv_send(context, options, resolver(manager->app),
                                                       *modems);
                      });
}

}  // namespace

SendJobSlot sstv_send_slot(SstvManager& manager) {
    return SendJobSlot{manager.send_mu, manager.send_job, manager.send_threads};
}

void end_sstv_send(SstvManager& manager) {
    end_send_job(sstv_send_slot(manager), manager.send_generation);
}

void register_sstv_send_commands(Router& router) {
    const auto manager = arg::state<SstvManager>("manager");
    const auto options =
        arg::record<SendOptions>("options", "SendOptions", sstv::read_send_options);

    router.add(
        task_command("sstv_send", {options}, {manager, arg::state<ModemRegistry>("modems")}, send));
    router.add(main_thread_command(
        "sstv_send_seconds", {options}, {}, [](Invocation& inv) -> Result<ordered_json> {
            const auto& o = inv.args.record<SendOptions>("options");
            auto mode = sstv::find_mode(o.modes_json, o.mode);
            if (!mode) return fail(mode.error());
            return ordered_json(sstv::send_seconds(*mode, o.cw_id, o.cw_wpm, o.cw_pitch_hz));
        }));
    router.add(main_thread_command("sstv_stop_sending", {}, {manager},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       stop_send_job(sstv_send_slot(*manager_of(inv)));
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command(
        "sstv_is_sending", {}, {manager}, [](Invocation& inv) -> Result<ordered_json> {
            return ordered_json(send_job_running(sstv_send_slot(*manager_of(inv))));
        }));

    router.add(blocking_command("sstv_keep_picture", {arg::string("png")}, {manager},
                                "keeping the picture", [](Invocation& inv) -> Result<ordered_json> {
                                    auto bytes = decode_payload(inv.args.str("png"));
                                    if (!bytes) return std::move(bytes).take_error();
                                    const auto& app = manager_of(inv)->app;
                                    const auto folder = sstv_area_folder(app, SstvArea::Send);
                                    auto name = keep_picture_file(folder, *bytes, now_millis());
                                    if (!name) return std::move(name).take_error();
                                    return url_of(app, folder / *name);
                                }));
    router.add(blocking_command("sstv_take_photo", {arg::string("path")}, {manager},
                                "reading the photo", [](Invocation& inv) -> Result<ordered_json> {
                                    const auto& app = manager_of(inv)->app;
                                    const auto folder = sstv_area_folder(app, SstvArea::Picked);
                                    auto name =
                                        take_photo_file(folder, inv.args.str("path"), now_millis());
                                    if (!name) return std::move(name).take_error();
                                    return url_of(app, folder / *name);
                                }));
    router.add(blocking_command("sstv_export_sound", {options, arg::string("name")}, {manager},
                                "making the sound", [](Invocation& inv) -> Result<ordered_json> {
                                    const auto& app = manager_of(inv)->app;
                                    const auto folder = sstv_area_folder(app, SstvArea::Export);
                                    auto sound = sstv::export_send_sound(
                                        inv.args.record<SendOptions>("options"), resolver(app),
                                        folder, inv.args.str("name"));
                                    if (!sound) return std::move(sound).take_error();
                                    auto url = url_of(app, sound->path);
                                    if (!url) return url;
                                    ordered_json answer;
                                    answer["uri"] = std::move(*url);
                                    answer["path"] = sound->path.string();
                                    return answer;
                                }));

    router.add(blocking_command(
        "sstv_save_to_photos", {arg::string("path"), arg::string("album"), arg::string("name")},
        {manager}, "saving the picture", [](Invocation& inv) -> Result<ordered_json> {
            auto source = sstv_url_to_path(manager_of(inv)->app, inv.args.str("path"));
            auto saved = save_picture_copy(source, pictures_folder(), inv.args.str("album"),
                                           inv.args.str("name"));
            if (!saved) return std::move(saved).take_error();
            return ordered_json(*saved);
        }));
    router.add(blocking_command(
        "sstv_save_recording", {arg::string("path"), arg::string("name")}, {manager},
        "saving the recording", [](Invocation& inv) -> Result<ordered_json> {
            auto source = sstv_url_to_path(manager_of(inv)->app, inv.args.str("path"));
            auto saved = save_recording_copy(source, music_folder(), inv.args.str("name"));
            if (!saved) return std::move(saved).take_error();
            return ordered_json(*saved);
        }));

    router.add(blocking_command(
        "sstv_play", {arg::string("uri")}, {manager}, "playing the recording",
        [](Invocation& inv) -> Result<ordered_json> {
            auto m = manager_of(inv);
            const auto& uri = inv.args.str("uri");
            auto played = play_recording_file(m->playback, sstv_url_to_path(m->app, uri), uri,
                                              sstv_event_sink(inv.app->events));
            if (!played) return std::move(played).take_error();
            return ordered_json(nullptr);
        }));
    router.add(main_thread_command("sstv_stop_playing", {}, {manager},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       stop_current_playback(*manager_of(inv)->playback);
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command(
        "sstv_playback_position", {}, {manager}, [](Invocation& inv) -> Result<ordered_json> {
            return ordered_json(playback_position(*manager_of(inv)->playback));
        }));
}

}  // namespace corvane

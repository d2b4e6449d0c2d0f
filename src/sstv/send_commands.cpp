#include "sstv/send_commands.hpp"

#include "router.hpp"

#include <corvane/sstv/mode.hpp>

#include "core/base64.hpp"
#include "core/now_millis.hpp"
#include "modem/modem_record.hpp"
#include "send/send_rows.hpp"
#include "sstv/events.hpp"
#include "sstv/folders.hpp"
#include "sstv/playing.hpp"
#include "sstv/save_copy.hpp"
#include "sstv/send_picture.hpp"
#include "sstv/speaker_copy.hpp"
#include "sstv/sstv_send.hpp"

namespace corvane {

namespace {

// Argument descriptors for with(...): each names one argument, and inv.args[descriptor] gives its
// parsed value; options is read through sstv::read_send_options and manager is the shared
// SstvManager state.
constexpr auto options = arg::record<"options", sstv::read_send_options>;
constexpr auto png = arg::string<"png">;
constexpr auto path = arg::string<"path">;
constexpr auto album = arg::string<"album">;
constexpr auto name = arg::string<"name">;
constexpr auto uri = arg::string<"uri">;
constexpr auto manager = arg::state<SstvManager, "manager">;

// The app path is moved into the resolver, so the resolver keeps working after the caller's
// manager reference is gone.
sstv::PictureResolver resolver(std::filesystem::path app) {
    return [app = std::move(app)](std::string_view url) { return sstv_url_to_path(app, url); };
}

// Fails for a file outside the SSTV folders, so no command answers with a URL the scheme cannot
// serve.
Result<ordered_json> url_of(const std::filesystem::path& app, const std::filesystem::path& file) {
    auto url = path_to_sstv_url(app, file);
    if (!url) return fail("the file is outside the SSTV folders");
    return ordered_json(*url);
}

// The speaker copy of a send, when the stored settings ask for one: every
// block is also offered to the copy, which ends (reporting "off") when the
// send's blocks are dropped.
SendTap speaker_tap(SstvManager& manager, const EventFn& emit) {
    // The settings are copied under speaker_mu, so a send that has already started keeps them even
    // if the speaker settings change later.
    std::optional<SpeakerSettings> settings;
    {
        std::lock_guard lock(manager.speaker_mu);
        if (manager.speaker.send) settings = manager.speaker;
    }
    // With the send copy off, the tap stays empty.
    if (!settings) return {};
    return [settings = *settings, emit](BlockSource blocks, uint32_t rate,
                                        const std::optional<DeviceOption>& own) -> BlockSource {
        auto started = begin_speaker_copy(settings, "send", rate, std::nullopt, own, emit);
        // begin_speaker_copy has already reported why it gave no copy; the send's blocks then pass
        // through untouched.
        if (!started) return blocks;
        // The deleter emits "off" after deleting, so the copy stops and reports off when the last
        // holder of the returned block source goes away.
        std::shared_ptr<SpeakerCopy> copy(started.release(), [emit](SpeakerCopy* c) {
            delete c;
            emit_speaker_state(emit, "send", "off", "");
        });
        // Each block the send pulls is offered to the speaker first; a full speaker channel drops
        // that block for the speaker only, never for the send.
        return [blocks = std::move(blocks), copy]() -> std::optional<AudioBlock> {
            auto block = blocks();
            if (block) send_to_speaker(*copy, *block);
            return block;
        };
    };
}

}  // namespace

void register_sstv_send_commands(Router& router) {
    // The fifth entry runs on a stop, so sstv_stop_sending also cancels a running export through
    // export_generation.
    const SendRows<SstvManager> rows{"sstv_send", "sstv_stop_sending", "sstv_is_sending",
                                     "sending the picture", sstv_event_sink,
                                     // An export stops like a send.
                                     [](SstvManager& m) { ++m.export_generation; }};
    add_send_rows(
        router, rows, options,
        [](SstvManager& m, SendContext context, const sstv::SendOptions& o, ModemRegistry& modems) {
            // The tap is put in the context before the send starts, so every block of the send
            // passes through it.
            context.tap = speaker_tap(m, context.emit);
            return sstv::start_sstv_send(std::move(context), o, resolver(m.app), modems);
        });
    // Finds the options' mode in modes_json and answers the send's length in seconds, with the CW
    // ID settings included; an unknown mode fails with find_mode's error.
    router.add(main_thread_command(
        "sstv_send_seconds", with(options), [](auto& inv) -> Result<ordered_json> {
            const auto& o = inv.args[options];
            auto mode = sstv::find_mode(o.modes_json, o.mode);
            if (!mode) return fail(mode.error());
            return ordered_json(sstv::send_seconds(*mode, o.cw_id, o.cw_wpm, o.cw_pitch_hz));
        }));

    // keep_picture_file empties the Send folder first, so after success only the newest kept
    // picture, stamped with now_millis, is left there.
    router.add(blocking_command("sstv_keep_picture", with(png, manager), "keeping the picture",
                                [](auto& inv) -> Result<ordered_json> {
                                    auto bytes = decode_payload(inv.args[png]);
                                    if (!bytes) return std::move(bytes).take_error();
                                    const auto& app = inv.args[manager]->app;
                                    const auto folder = sstv_area_folder(app, SstvArea::Send);
                                    auto name = keep_picture_file(folder, *bytes, now_millis());
                                    if (!name) return std::move(name).take_error();
                                    return url_of(app, folder / *name);
                                }));
    // Copies the picked file into the Picked folder, which is emptied as part of a successful
    // pick; the answer is the copy's URL.
    router.add(blocking_command("sstv_take_photo", with(path, manager), "reading the photo",
                                [](auto& inv) -> Result<ordered_json> {
                                    const auto& app = inv.args[manager]->app;
                                    const auto folder = sstv_area_folder(app, SstvArea::Picked);
                                    auto name =
                                        take_photo_file(folder, inv.args[path], now_millis());
                                    if (!name) return std::move(name).take_error();
                                    return url_of(app, folder / *name);
                                }));
    router.add(blocking_command("sstv_export_sound", with(options, name, manager),
                                "making the sound", [](auto& inv) -> Result<ordered_json> {
                                    const auto& m = inv.args[manager];
                                    const auto& app = m->app;
                                    const auto folder = sstv_area_folder(app, SstvArea::Export);
                                    // The generation is read before the export begins; the cancel
                                    // check turns true as soon as anything increments it, for
                                    // example sstv_stop_sending.
                                    const uint64_t seen = m->export_generation.load();
                                    auto sound = sstv::export_send_sound(
                                        inv.args[options], resolver(app), folder, inv.args[name],
                                        [&m, seen] { return m->export_generation.load() != seen; });
                                    if (!sound) return std::move(sound).take_error();
                                    auto url = url_of(app, sound->path);
                                    // A path outside the SSTV folders fails the command even
                                    // though the sound file was written.
                                    if (!url) return url;
                                    ordered_json answer;
                                    answer["uri"] = std::move(*url);
                                    answer["path"] = sound->path.string();
                                    return answer;
                                }));

    router.add(blocking_command("sstv_save_to_photos", with(path, album, name, manager),
                                "saving the picture", [](auto& inv) -> Result<ordered_json> {
                                    // The path argument is an sstv URL, turned back into a file
                                    // under the app folder before copying.
                                    auto source =
                                        sstv_url_to_path(inv.args[manager]->app, inv.args[path]);
                                    auto saved = save_picture_copy(source, pictures_folder(),
                                                                   inv.args[album], inv.args[name]);
                                    if (!saved) return std::move(saved).take_error();
                                    return ordered_json(*saved);
                                }));
    router.add(blocking_command("sstv_save_recording", with(path, name, manager),
                                "saving the recording", [](auto& inv) -> Result<ordered_json> {
                                    auto source =
                                        sstv_url_to_path(inv.args[manager]->app, inv.args[path]);
                                    auto saved =
                                        save_recording_copy(source, music_folder(), inv.args[name]);
                                    if (!saved) return std::move(saved).take_error();
                                    return ordered_json(*saved);
                                }));

    // Both the resolved file and the original URL text go to play_recording_file; its events go
    // out through sstv_event_sink.
    router.add(blocking_command("sstv_play", with(uri, manager), "playing the recording",
                                [](auto& inv) -> Result<ordered_json> {
                                    auto m = inv.args[manager];
                                    const auto& text = inv.args[uri];
                                    auto played = play_recording_file(
                                        m->playback, sstv_url_to_path(m->app, text), text,
                                        sstv_event_sink(inv.app->events));
                                    if (!played) return std::move(played).take_error();
                                    return ordered_json(nullptr);
                                }));
    // Stopping and the position query run on the main thread and only touch the manager's playback
    // object.
    router.add(main_thread_command("sstv_stop_playing", with(manager),
                                   [](auto& inv) -> Result<ordered_json> {
                                       stop_current_playback(*inv.args[manager]->playback);
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command(
        "sstv_playback_position", with(manager), [](auto& inv) -> Result<ordered_json> {
            return ordered_json(playback_position(*inv.args[manager]->playback));
        }));
}

}  // namespace corvane

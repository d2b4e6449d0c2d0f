/*
 * Starts a send's worker thread and ends it the same way for every kind of send. start_send_thread
 * packs the kind, context, claimed route and work into one heap object that the thread body owns.
 * start_send_job numbers the job, starts its thread and files it in the slot, then stops it if the
 * page generation moved in the meantime. The body runs a ProgressThread and plays on the route
 * through the work's maker and the context's tap; end_send_thread then frees the slot, marks the
 * job finished, drops the route and emits the end event. answer_desk_send reads the desk's
 * generation on the calling thread and runs the start on the blocking pool.
 */
#include "send/send_thread.hpp"

#include "router.hpp"

#include "core/thread_util.hpp"

namespace corvane {

namespace {

// Runs `body(stop, finished)` (movable, called once) on a thread named
// `name`, owned by a job filed in `slot`; `stop` is the job's stop token.
template <class Body>
Result<void> start_send_job(SendJobSlot slot, std::string name,
                            const std::atomic<uint64_t>* page_generation, uint64_t generation_seen,
                            Body body) {
    // Numbered before its thread runs: a next send started from this one's
    // end report comes later.
    static std::atomic<uint64_t> starts{0};
    auto job = std::make_shared<SendJob>();
    job->order = ++starts;
    // The body captures its own copy of the shared finished flag, so it can still set the flag
    // after the job has been dropped from the slot.
    auto started = job->thread.start(std::move(name),
                                     [body = std::move(body), finished = job->finished](
                                         std::stop_token stop) mutable { body(stop, *finished); });
    // When the thread fails to start nothing is filed, so the slot keeps whatever job it held.
    if (!started) return std::move(started).take_error();
    store_send_job(slot, job);
    // Checked only after filing. A page load that advanced the generation before the store may
    // have found the slot empty, so the job is stopped here. A load after the store takes the job
    // out of the slot itself.
    if (page_generation && page_generation->load() != generation_seen) job->thread.request_stop();
    return ok();
}

void end_send_thread(const SendEventFn& emit, const SendEndEvents& events,
                     const Result<bool>& played, SendSlotGuard guard, std::atomic<bool>& finished,
                     SendRoute& route, const nlohmann::ordered_json& details) {
    // send_outcome gives an empty reason for "sent" and "stopped", so only a failure emits the
    // note.
    const auto outcome = send_outcome(played);
    if (!outcome.reason.empty())
        emit(events.note,
             nlohmann::ordered_json{{"text", std::string(events.note_prefix) + outcome.reason}});
    // The slot is freed and the job marked finished before the finished event, so a send started
    // from that report finds no running job.
    release_send_slot(std::move(guard));
    finished.store(true);
    nlohmann::ordered_json f;
    f["result"] = outcome.result;
    f["reason"] = outcome.reason;
    // The route text is read here, before the route is cleared below.
    f["via"] = route_text(route);
    // Detail fields are written after the standard ones, so a detail with the same key replaces
    // that field.
    for (const auto& [key, value] : details.items())
        f[key] = value;
    // Assigning an empty DeviceOption releases the modem pointer the route may hold.
    route = DeviceOption{};
    emit(events.finished, std::move(f));
}

}  // namespace

Result<std::string> start_send_thread(const SendKind& kind, SendContext context,
                                      ClaimedSend claimed, SendWork work) {
    // Taken before `claimed` is moved into the heap object.
    std::string via = route_text(claimed.route);
    struct Thread {
        SendKind kind;
        SendContext context;
        ClaimedSend claimed;
        SendWork work;
    };
    auto s = std::make_unique<Thread>(
        Thread{kind, std::move(context), std::move(claimed), std::move(work)});
    // Moving the unique_ptr into the lambda leaves the Thread object where it is, so these
    // references stay valid whichever order the arguments below are evaluated in.
    auto& slot = s->context.slot;
    const auto* page_generation = s->context.page_generation;
    const uint64_t seen = s->context.generation_seen;
    auto started = start_send_job(
        slot, std::string(kind.thread), page_generation, seen,
        [s = std::move(s)](const std::stop_token& stop, std::atomic<bool>& finished) mutable {
            auto& c = s->context;
            auto& w = s->work;
            // Emits one report at once, then one every progress_every, until stopped.
            ProgressThread progress(s->kind.progress, c.progress_every,
                                    [&] { c.emit(s->kind.progress, w.progress()); });
            auto played = play_on_route(
                c.player, s->claimed.route, w.limit,
                [&](uint32_t rate, const std::optional<DeviceOption>& own) -> Result<BlockSource> {
                    auto blocks = w.make(rate, own);
                    // When the maker fails, or the context has no tap, the blocks go out as made.
                    if (!blocks || !c.tap) return blocks;
                    return c.tap(std::move(blocks).value(), rate, own);
                },
                stop);
            // Stopped and joined before the end, so no progress event follows the finished event.
            progress.stop();
            end_send_thread(c.emit, s->kind.end, played, std::move(s->claimed.guard), finished,
                            s->claimed.route, w.details());
        });
    if (!started) return std::move(started).take_error();
    return via;
}

void answer_desk_send(App& app, std::shared_ptr<Reply> reply, std::string what,
                      std::shared_ptr<SendDesk> desk, std::shared_ptr<ListenInputs> inputs,
                      SendEventFn emit, std::function<Result<std::string>(SendContext)> start) {
    // Read before the work is queued, so a page load while the start waits in the pool shows up as
    // a changed generation.
    const uint64_t seen = desk->generation.load();
    app.runtime.run_blocking<ordered_json>(
        std::move(what),
        [desk = std::move(desk), inputs = std::move(inputs), emit = std::move(emit),
         start = std::move(start), seen]() -> Result<ordered_json> {
            // The slot refers to the desk's own mutex and job pointer; capturing `desk` keeps them
            // alive while the start runs.
            SendContext context{inputs, desk_slot(*desk)};
            context.emit = emit;
            context.page_generation = &desk->generation;
            context.generation_seen = seen;
            return start(std::move(context));
        },
        [reply = std::move(reply)](Result<ordered_json> r) { reply->answer(r); });
}

}  // namespace corvane

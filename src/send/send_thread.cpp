#include "send/send_thread.hpp"

namespace corvane {

void end_send_thread(const SendEventFn& emit, const SendEndEvents& events,
                     const Result<bool>& played, SendSlotGuard guard, std::atomic<bool>& finished,
                     SendRoute& route, const nlohmann::ordered_json& details) {
    const auto outcome = send_outcome(played);
    if (!outcome.reason.empty())
        emit(events.note,
             nlohmann::ordered_json{{"text", std::string(events.note_prefix) + outcome.reason}});
    release_send_slot(std::move(guard));
    finished.store(true);
    nlohmann::ordered_json f;
    f["result"] = outcome.result;
    f["reason"] = outcome.reason;
    f["via"] = route_text(route);
    for (const auto& [key, value] : details.items())
        f[key] = value;
    route = DeviceOption{};
    emit(events.finished, std::move(f));
}

void answer_send_start(App& app, std::shared_ptr<Reply> reply, std::string what,
                       std::function<Result<std::string>()> start) {
    app.runtime.run_blocking<ordered_json>(
        std::move(what), [start = std::move(start)]() -> Result<ordered_json> { return start(); },
        [reply = std::move(reply)](Result<ordered_json> r) { reply->answer(r); });
}

}  // namespace corvane

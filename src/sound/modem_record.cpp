/*
 * Looks up running modems in a registry under its mutex, and builds the callback that ends one
 * modem's link. That callback flags the audio as ended, takes the modem out of the registry and
 * sets its stop flag, then notes why and reports the close.
 */
#include "sound/modem_record.hpp"

namespace corvane {

Result<std::shared_ptr<Modem>> find_modem(ModemRegistry& registry, uint32_t id) {
    std::lock_guard lock(registry.mu);
    auto it = registry.modems.find(id);
    if (it == registry.modems.end()) return fail("the audio modem is not running");
    return it->second;
}

LinkEnding modem_ending(ModemEnding state) {
    // A shared block lets every copy of the returned callback act on one state.
    auto s = std::make_shared<ModemEnding>(std::move(state));
    return [s](const std::optional<std::string>& reason) {
        if (s->audio_ended) s->audio_ended->store(true);
        if (auto registry = s->registry.lock()) {
            std::shared_ptr<Modem> removed;
            {
                std::lock_guard lock(registry->mu);
                auto it = registry->modems.find(s->id);
                if (it != registry->modems.end()) {
                    removed = std::move(it->second);
                    registry->modems.erase(it);
                    removed->stop.store(true);
                }
            }
            // The record may hold this link's handle: release it outside the lock.
            removed.reset();
        }
        if (s->note) s->note(reason ? "modem stopped: " + *reason : std::string("modem stopped"));
        s->end_signal.reset();
        if (s->closed) s->closed(s->id, reason);
        // Cleared so that a repeated call notes nothing and reports no second close.
        s->note = nullptr;
        s->closed = nullptr;
    };
}

}  // namespace corvane

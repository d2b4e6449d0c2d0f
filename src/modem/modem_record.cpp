#include "modem/modem_record.hpp"

namespace corvane {

Result<std::shared_ptr<Modem>> find_modem(ModemRegistry& registry, uint32_t id) {
    auto modem = registry.modems.find(id);
    if (!modem) return fail("the audio modem is not running");
    return std::move(*modem);
}

LinkEnding modem_ending(ModemEnding state) {
    auto s = std::make_shared<ModemEnding>(std::move(state));
    return [s](const std::optional<std::string>& reason) {
        if (s->audio_ended) s->audio_ended->store(true);
        if (auto registry = s->registry.lock()) {
            // The record may hold this link's handle: the table hands it out
            // so that it goes outside the table's lock.
            if (auto removed = registry->modems.remove(s->id)) (*removed)->mark_stopped();
        }
        if (s->note) s->note(reason ? "modem stopped: " + *reason : std::string("modem stopped"));
        if (s->closed) s->closed(s->id, reason);
        s->note = nullptr;
        s->closed = nullptr;
    };
}

}  // namespace corvane

#pragma once
// The part of the packet modem that the sound layer touches: the registry of
// running modems, each modem's shared record, and the modem's link ending.
// The modem area extends Modem with its core, transmit lock and keying.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <corvane/result.hpp>
#include "core/channel.hpp"
#include "core/link_table.hpp"
#include "sound/sound_link.hpp"

namespace corvane {

// A running modem's shared record.
struct Modem {
    virtual ~Modem() = default;
    // Sets `stop` so that every wait on the modem sees it; never waits.
    virtual void mark_stopped() { stop.store(true); }
    std::atomic<bool> stop{false};  // set once the modem is stopped; never cleared
};

// The system pieces the modem area uses (sound links, keying devices, the
// data folder, time limits); defined by the modem area, replaced by tests.
struct ModemDeps;

struct ModemRegistry {
    LinkTable<std::shared_ptr<Modem>> modems;  // the running modems by id
    std::shared_ptr<ModemDeps> deps;           // none: the system's own
};

// The running modem with this id, or "the audio modem is not running".
Result<std::shared_ptr<Modem>> find_modem(ModemRegistry& registry, uint32_t id);

struct ModemEnding {
    uint32_t id = 0;
    std::shared_ptr<std::atomic<bool>> audio_ended;
    std::weak_ptr<ModemRegistry> registry;
    std::function<void(const std::string& text)> note;  // emits "modem-note"
    std::function<void(uint32_t id, const std::optional<std::string>& error)> closed;
};

// The ending of a modem's link: marks the audio ended, removes the modem,
// notes "modem stopped[: reason]", reports it closed.
LinkEnding modem_ending(ModemEnding state);

}  // namespace corvane

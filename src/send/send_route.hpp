#pragma once
// Where an SSTV or CW send goes out, and the start every send shares: the
// send slot claimed and the route found.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <corvane/result.hpp>
#include "modem/modem_record.hpp"
#include "sound/devices.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane {

// A modem's audio channel ("audio-channel") or a sound output ("phone").
using SendRoute = std::variant<std::shared_ptr<Modem>, DeviceOption>;
std::string route_text(const SendRoute& route);

struct ClaimedSend {
    SendSlotGuard guard;
    SendRoute route;
};

// Claims the send slot for `label`, then finds the route: the running modem
// of `channel` when one is given, else `output`. Failure: the slot's or the
// modem's text, with the slot free again.
Result<ClaimedSend> claim_send(const std::shared_ptr<ListenInputs>& inputs,
                               const std::string& label, std::optional<uint32_t> channel,
                               DeviceOption output, ModemRegistry& modems);

}  // namespace corvane

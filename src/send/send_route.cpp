/*
 * Starts an SSTV or CW send by claiming the send slot first and only then finding the route, and
 * gives a route's short text.
 */
#include "send/send_route.hpp"

namespace corvane {

std::string route_text(const SendRoute& route) {
    return std::holds_alternative<DeviceOption>(route) ? "phone" : "audio-channel";
}

Result<ClaimedSend> claim_send(const std::shared_ptr<ListenInputs>& inputs,
                               const std::string& label, std::optional<uint32_t> channel,
                               DeviceOption output, ModemRegistry& modems) {
    auto guard = claim_send_slot(inputs, label);
    if (!guard) return std::move(guard).take_error();
    // The output is the route unless a channel is given, in which case that channel's modem
    // replaces it and `output` goes unused.
    SendRoute route = std::move(output);
    if (channel) {
        auto modem = find_modem(modems, *channel);
        if (!modem) return std::move(modem).take_error();  // the guard frees the slot
        route = std::move(modem).value();
    }
    return ClaimedSend{std::move(guard).value(), std::move(route)};
}

}  // namespace corvane

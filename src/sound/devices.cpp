/*
 * Turns the backend's endpoints into the page's device choices, and a stored choice back into a
 * device. The listing puts the host name and a colon before each endpoint id, skips endpoints with
 * an unreadable id or description, keeps the first of repeated ids and numbers repeated names per
 * direction. A lookup uses the system default for an empty id, otherwise the id text, then the
 * listed name as a fall-back.
 */
#include "sound/devices.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json_read.hpp"

namespace corvane {

namespace {

Flow flow_of(Direction d) {
    return d == Direction::Input ? Flow::Capture : Flow::Render;
}

// The endpoint id of an id text of this host, or none.
std::optional<std::string> parse_id_text(const AudioBackend& backend, std::string_view text) {
    // Only the first colon splits, so "pulse:a:b" gives the endpoint id "a:b". Text without a
    // colon names no endpoint.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string want = backend.host_name();
    // The host compares case-insensitively, in ASCII only, so "PULSE:x" matches the host name
    // "pulse".
    if (host.size() != want.size()) return std::nullopt;
    for (size_t i = 0; i < host.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(host[i]) != lower(want[i])) return std::nullopt;
    }
    return std::string(text.substr(colon + 1));
}

// Null when the text names no endpoint of that direction; a failure when the
// system could not be asked.
FoundDevice lookup_id_text(AudioBackend& backend, std::string_view text, Direction direction) {
    auto id = parse_id_text(backend, text);
    if (!id) return FoundDevice(nullptr);
    auto device = backend.find_endpoint(*id);
    // A failed query or a null passes through unchanged. A device of the other flow counts as
    // none, so an output's id asked for as an input gives null.
    if (!device || !*device || (*device)->flow() == flow_of(direction)) return device;
    return FoundDevice(nullptr);
}

Result<SoundDevices> list_with(AudioBackend& backend) {
    auto endpoints = backend.endpoints();
    if (!endpoints) return fail("could not list the sound devices: " + endpoints.error());
    SoundDevices out;
    std::string host = backend.host_name();
    for (const auto& e : *endpoints) {
        // An endpoint whose id or description cannot be read is skipped; the whole listing does
        // not fail.
        if (!e.id || !e.description) continue;
        DeviceOption option{host + ":" + *e.id, *e.description};
        auto add = [&](std::vector<DeviceOption>& list) {
            // The first endpoint with a given id text wins, and later ones are dropped before the
            // names are numbered.
            bool seen = std::any_of(list.begin(), list.end(),
                                    [&](const DeviceOption& o) { return o.id == option.id; });
            if (!seen) list.push_back(option);
        };
        if (e.flow == Flow::Capture) add(out.inputs);
        if (e.flow == Flow::Render) add(out.outputs);
    }
    number_duplicate_names(out.inputs);
    number_duplicate_names(out.outputs);
    return out;
}

}  // namespace

std::string_view direction_word(Direction d) {
    return d == Direction::Input ? "input" : "output";
}

Result<SoundDevices> list_sound_devices() {
    return list_with(*sound_backend());
}

// Each name is counted among the plain names before it, never the numbered ones. So A, B, A, A
// becomes A, B, A (2), A (3), and the first always keeps its plain name.
void number_duplicate_names(std::vector<DeviceOption>& list) {
    std::vector<std::string> plain;
    plain.reserve(list.size());
    for (const auto& o : list)
        plain.push_back(o.name);
    for (size_t i = 0; i < list.size(); ++i) {
        size_t earlier =
            static_cast<size_t>(std::count(plain.begin(), plain.begin() + i, plain[i]));
        if (earlier > 0) list[i].name = fmt::format("{} ({})", plain[i], earlier + 1);
    }
}

Result<std::shared_ptr<AudioDevice>> find_sound_device(const DeviceOption& request,
                                                       Direction direction) {
    auto backend = sound_backend();
    if (request.id.empty()) {
        auto def = backend->default_device(flow_of(direction));
        // A server that could not be asked has not said that there is no device.
        if (!def) return def;
        if (!*def)
            return fail(
                fmt::format("this computer has no sound {} device", direction_word(direction)));
        // Prefer the concrete endpoint that is the default right now.
        auto concrete = backend->find_endpoint((*def)->id());
        // When the concrete lookup fails or finds nothing, the default device as the server gave
        // it is used.
        if (concrete && *concrete) return concrete;
        return def;
    }
    auto device = lookup_id_text(*backend, request.id, direction);
    // A failed query or a found device ends the lookup here; only a null goes on to the name.
    if (!device || *device) return device;
    if (!request.name.empty()) {
        // The name is matched against the listed, numbered names of the same direction. So a
        // stored "Name (2)" finds the second device of that name in the order the list now has.
        auto listed = list_with(*backend);
        // A listing that fails falls through to "not connected" rather than returning its error.
        if (listed) {
            const auto& list = direction == Direction::Input ? listed->inputs : listed->outputs;
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const DeviceOption& o) { return o.name == request.name; });
            if (it != list.end()) {
                auto named = lookup_id_text(*backend, it->id, direction);
                if (!named || *named) return named;
            }
        }
    }
    // The message names the device by its stored name when there is one, else by its id text.
    return fail(fmt::format("the sound {} device \"{}\" is not connected",
                            direction_word(direction),
                            request.name.empty() ? request.id : request.name));
}

std::string sound_device_name(const AudioDevice& device) {
    auto d = device.description();
    if (d) return *d;
    return device.display_text();
}

std::string listed_device_name(const AudioDevice& device) {
    auto backend = sound_backend();
    // The device is matched by id text in a fresh listing. If the listing fails or does not hold
    // it, the plain name is used.
    if (auto listed = list_with(*backend)) {
        const std::string id = backend->host_name() + ":" + device.id();
        const auto& list = device.flow() == Flow::Capture ? listed->inputs : listed->outputs;
        for (const auto& o : list)
            if (o.id == id) return o.name;
    }
    return sound_device_name(device);
}

std::string sound_device_id_text(const AudioDevice& device) {
    return sound_backend()->host_name() + ":" + device.id();
}

void write_sound_devices(nlohmann::ordered_json& object, std::string_view key,
                         const std::vector<DeviceOption>& list) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& o : list)
        array.push_back(nlohmann::ordered_json{{"id", o.id}, {"name", o.name}});
    object[std::string(key)] = std::move(array);
}

nlohmann::ordered_json sound_devices_json(const SoundDevices& devices) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    write_sound_devices(out, "inputs", devices.inputs);
    write_sound_devices(out, "outputs", devices.outputs);
    return out;
}

Result<DeviceOption> read_device_option(const nlohmann::json& v) {
    // Both keys are optional and default to empty.
    auto record =
        jsonread::Record::read_object(v, "DeviceOption", {{"id", false}, {"name", false}});
    if (!record) return std::move(record).take_error();
    auto id = record->optional<std::string>("id", jsonread::as_string);
    if (!id) return std::move(id).take_error();
    auto name = record->optional<std::string>("name", jsonread::as_string);
    if (!name) return std::move(name).take_error();
    // Missing keys give empty strings, so {} asks for the system default with no name to fall back
    // on.
    return DeviceOption{id->value_or(""), name->value_or("")};
}

}  // namespace corvane

#pragma once
// Sound device listing and lookup: the page's device choices (DeviceOption)
// and the one way the host turns a stored choice back into a device.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "sound/backend.hpp"

namespace corvane {

// {id, name}: the id names one endpoint ("pulse:<name>"); empty means the
// system default of the direction it is used in; the name is the fall-back.
struct DeviceOption {
    std::string id;
    std::string name;
    bool operator==(const DeviceOption&) const = default;
};

enum class Direction { Input, Output };

std::string_view direction_word(Direction d);

struct SoundDevices {
    std::vector<DeviceOption> inputs;
    std::vector<DeviceOption> outputs;
};

Result<SoundDevices> list_sound_devices();
void number_duplicate_names(std::vector<DeviceOption>& list);
Result<std::shared_ptr<AudioDevice>> find_sound_device(const DeviceOption& request,
                                                       Direction direction);
// The device's plain name (never numbered); empty when it cannot be read at all.
std::string sound_device_name(const AudioDevice& device);
// The device's name as the device list shows it: numbered, "Name (2)", when
// another device of its direction has the same name.
std::string listed_device_name(const AudioDevice& device);
// The found device's id text, as a DeviceOption holds it.
std::string sound_device_id_text(const AudioDevice& device);

// Writes `key`: [{id, name}, ...] into a JSON object.
void write_sound_devices(nlohmann::ordered_json& object, std::string_view key,
                         const std::vector<DeviceOption>& list);
// modem_devices' answer: {inputs, outputs}.
nlohmann::ordered_json sound_devices_json(const SoundDevices& devices);

// A DeviceOption from the page's JSON (object or [id, name]).
Result<DeviceOption> read_device_option(const nlohmann::json& v);

}  // namespace corvane

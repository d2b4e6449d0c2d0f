/*
 * Finds, chooses, opens and drives CM108-style USB sound cards whose GPIO pins key a transmitter.
 * Devices are first filtered by vendor and product id. choose_cm108 then narrows them by the
 * requested ids, by path, and by whose product name appears in the radio's sound-device names.
 * write_report sends the four keying bytes after a report id byte, and switches for good to
 * set-output-report when a plain write fails. output_report_length walks a HID report descriptor
 * to size that buffer.
 */
#include "modem/keying/cm108.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "modem/keying/keying.hpp"

namespace corvane {
namespace {

constexpr uint16_t kCmediaVendor = 0x0d8c;
constexpr uint16_t kOpenHardwareVendor = 0x1209;
constexpr uint16_t kOpenHardwareCm108Product = 0x7388;

// Lowercases ASCII only; other bytes pass unchanged, so the name match below ignores case only for
// A-Z.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A device belongs when its trimmed, lowercased product string is a substring of either lowercased
// sound-device name, e.g. product "USB Audio Device" matches input name "usb audio device:
// analog"; an empty product never matches.
bool belongs_to_sound_device(const HidDevice& device, const SoundHints& hints) {
    const std::string product = lower(trim(device.name));
    if (product.empty()) return false;
    for (const std::string* hint : {&hints.input_name, &hints.output_name})
        if (lower(*hint).find(product) != std::string::npos) return true;
    return false;
}

// One device out of several: by path, else the one that belongs to the radio's sound device.
const HidDevice* pick(const std::vector<const HidDevice*>& among, const Cm108Request& request,
                      const SoundHints& hints) {
    // A lone candidate wins even when its path differs from the requested one or no hint matches
    // it.
    if (among.size() == 1) return among.front();
    if (!request.path.empty())
        for (const HidDevice* d : among)
            if (d->path == request.path) return d;
    const HidDevice* found = nullptr;
    for (const HidDevice* d : among) {
        if (!belongs_to_sound_device(*d, hints)) continue;
        // Two devices that both match the hints are ambiguous, so none is picked.
        if (found) return nullptr;
        found = d;
    }
    return found;
}

}  // namespace

nlohmann::ordered_json hid_device_json(const HidDevice& device) {
    nlohmann::ordered_json j;
    j["path"] = device.path;
    j["vendorId"] = device.vendor_id;
    j["productId"] = device.product_id;
    j["name"] = device.name;
    j["manufacturer"] = device.manufacturer;
    j["serialNumber"] = device.serial_number;
    j["accessible"] = device.accessible;
    j["soundCard"] = device.sound_card;
    return j;
}

bool is_cm108_style(const HidDevice& device) {
    return device.vendor_id == kCmediaVendor || (device.vendor_id == kOpenHardwareVendor &&
                                                 device.product_id == kOpenHardwareCm108Product);
}

std::string display_name(const HidDevice& device) {
    return fmt::format("{} ({:04x}:{:04x})", device.name.empty() ? "USB sound card" : device.name,
                       device.vendor_id, device.product_id);
}

Result<std::vector<HidDevice>> list_hid_devices(HidSource& source) {
    return source.list();
}

Result<HidDevice> choose_cm108(const std::vector<HidDevice>& devices, const Cm108Request& request,
                               const SoundHints& hints) {
    std::vector<const HidDevice*> candidates;
    for (const auto& d : devices)
        if (is_cm108_style(d)) candidates.push_back(&d);

    // Vendor id zero means no particular device was requested, so any CM108-style card may serve.
    if (request.vendor_id == 0) {
        if (candidates.empty())
            return fail("no CM108-style USB sound card is plugged in to key the transmitter");
        if (const HidDevice* d = pick(candidates, request, hints)) return *d;
        return fail(
            "several CM108-style USB sound cards are plugged in: choose the one that keys this "
            "radio");
    }

    std::vector<const HidDevice*> matches;
    for (const HidDevice* d : candidates)
        if (d->vendor_id == request.vendor_id && d->product_id == request.product_id)
            matches.push_back(d);
    // The refusal names the device by the requested name, else by its ids as four hex digits each.
    if (matches.empty()) {
        const std::string shown =
            request.name.empty()
                ? fmt::format("{:04x}:{:04x}", request.vendor_id, request.product_id)
                : request.name;
        return fail(fmt::format(
            "the CM108 device chosen to key the transmitter ({}) is not plugged in", shown));
    }
    // When path and hints cannot decide among several devices with the requested ids, the first
    // listed match is used instead of a refusal.
    if (const HidDevice* d = pick(matches, request, hints)) return *d;
    return *matches.front();
}

Cm108Opened open_cm108(HidSource& source, const HidDevice& device) {
    return source.open(device);
}

std::string open_failure_text(const Cm108OpenFailure& failure, const HidDevice& device) {
    if (failure.kind == Cm108OpenFailure::Kind::AccessDenied) {
        // Linux grants hidraw nodes through udev: name the rule that does it.
        return fmt::format(
            "this computer does not let Corvane use {} to key the transmitter ({}). {} If it "
            "keeps happening, install the udev rule 70-corvane-cm108.rules that gives the "
            "logged-in user these devices (see the README).",
            display_name(device), failure.error,
            "Another program may be using it: close any other radio software and try again.");
    }
    return fmt::format("could not open {} to key the transmitter: {}", display_name(device),
                       failure.error);
}

std::array<uint8_t, 4> cm108_report(uint8_t pin, bool on) {
    // Pin 1 maps to bit 0, so pin 3 gives mask 0x04: keyed 00 04 04 00, unkeyed 00 00 04 00. The
    // mask sits in the third byte either way. The pin must be 1 to 4, because the shift is pin -
    // 1.
    const auto mask = static_cast<uint8_t>(1u << (pin - 1));
    return {0, static_cast<uint8_t>(on ? mask : 0), mask, 0};
}

std::vector<uint8_t> report_buffer(size_t output_report_length,
                                   const std::array<uint8_t, 4>& report) {
    // Gives at least five bytes: a zero report id byte, then the four report bytes, zero-padded to
    // the device's length. For example, length 7 and pin 3 keyed give 00 00 04 04 00 00 00.
    std::vector<uint8_t> buffer(std::max<size_t>(5, output_report_length), 0);
    std::copy(report.begin(), report.end(), buffer.begin() + 1);
    return buffer;
}

Result<void> write_report(Cm108Handle& handle, const std::array<uint8_t, 4>& report) {
    const auto buffer = report_buffer(handle.output_report_length, report);
    // Once set-output-report has worked, the plain write is never tried again. Until then a failed
    // write falls through to it, and only that failure is returned.
    if (!handle.use_set_output_report && handle.channel->write(buffer)) return ok();
    CORVANE_TRY_VOID(handle.channel->set_output_report(buffer));
    handle.use_set_output_report = true;
    return ok();
}

Result<size_t> output_report_length(std::span<const uint8_t> d) {
    // Tracks only the global items that size output reports; Push and Pop save and restore them.
    struct Globals {
        uint64_t report_size = 0;
        uint64_t report_count = 0;
        uint32_t report_id = 0;
    };
    constexpr size_t kMaxPushDepth = 64;
    constexpr uint64_t kMaxBits = uint64_t{1} << 40;  // far beyond any device; keeps sums exact
    Globals g;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> output_bits;  // by report id

    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        // A 0xfe prefix opens a long item: the next byte is its data length and a tag byte
        // follows, so the item spans 3 + length bytes and is skipped whole.
        if (prefix == 0xfe) {  // long item: size, tag, data
            if (i + 2 >= d.size()) return fail("the report descriptor ends inside an item");
            const size_t next = i + 3 + d[i + 1];
            if (next > d.size()) return fail("the report descriptor ends inside an item");
            i = next;
            continue;
        }
        // The low two bits give the data size, where 3 means four bytes. For example, prefix 0x95
        // has size 1, type 1 (global) and tag 9 (Report Count). Data bytes are read little-endian.
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) return fail("the report descriptor ends inside an item");
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k)
            value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        if (type == 1) {  // global
            switch (tag) {
                case 7:
                    g.report_size = value;
                    break;
                case 8:
                    g.report_id = value;
                    break;
                case 9:
                    g.report_count = value;
                    break;
                case 10:
                    if (stack.size() >= kMaxPushDepth)
                        return fail("the report descriptor pushes too deep");
                    stack.push_back(g);
                    break;
                case 11:
                    if (stack.empty()) return fail("the report descriptor pops an empty stack");
                    g = stack.back();
                    stack.pop_back();
                    break;
                default:
                    break;
            }
        } else if (type == 0 && tag == 9) {  // main: Output
            // Each Output item adds size times count bits to the total for the current report id.
            // Both the product and the sum are clamped at kMaxBits, so the total cannot wrap.
            uint64_t& bits = output_bits[g.report_id];
            bits = std::min(kMaxBits, bits + std::min(kMaxBits, g.report_size * g.report_count));
        }
        i += 1 + size;
    }
    // Report ids are totalled separately, and only the longest one counts.
    uint64_t longest = 0;
    for (const auto& [id, bits] : output_bits)
        longest = std::max(longest, bits);
    // With no Output item the result is 0. Otherwise, for example, report size 8 and count 4 give
    // 32 bits, so (32 + 7) / 8 + 1 = 5 bytes.
    if (longest == 0) return size_t{0};
    // As the HID capabilities count it: the report id byte is always included.
    return static_cast<size_t>((longest + 7) / 8 + 1);
}

}  // namespace corvane

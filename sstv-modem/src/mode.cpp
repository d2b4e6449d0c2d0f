/*
 * Reads SSTV mode tables from JSON text into SstvMode values and reports the first problem as a
 * message. parse_unwrapped parses the text, then read_mode checks each object: read_segment
 * handles every layout element and read_whole every required number. The element and member
 * helpers return null for absent entries, so a malformed table gives a Fail message instead of an
 * exception. Once all modes are read, their names and VIS codes must each be unique.
 * parse_mode_tables adds kWrapper to failures, and find_mode parses the whole text again on every
 * call and picks one mode.
 */
#include "corvane/sstv/mode.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "corvane/numeric.hpp"

namespace corvane::sstv {
namespace {

using nlohmann::json;

// A message for one failing element, or nothing when it read well.
using Fail = std::optional<std::string>;

// How a JSON value appears inside a message: strings bare, absent values as null.
std::string shown(const json* value) {
    // A null pointer and a JSON null both print as null, so a segment with no kind reads "unknown
    // segment null".
    if (value == nullptr || value->is_null()) return "null";
    if (value->is_string()) return value->get<std::string>();
    // Lists and objects are dumped compactly; the replace handler substitutes invalid UTF-8 inside
    // them instead of throwing.
    return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns null past the end, so a short segment such as ["sync"] fails with a message instead of
// indexing out of range.
const json* element(const json& list, std::size_t index) {
    return index < list.size() ? &list[index] : nullptr;
}

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Fail not_a_number(const std::string& context) {
    return context + " is not a number";
}

// A segment is [kind, length in ms, third]. The third is the frequency for tone, the channel name
// for pixels, and is ignored for sync. The length is checked before the kind, so a bad kind with
// no numeric length reports the length.
Fail read_segment(const json& value, const std::string& name, ScanSegment& out) {
    if (!value.is_array()) return name + ": a segment is not a list";
    const json* length = element(value, 1);
    if (length == nullptr || !length->is_number()) return not_a_number(name + ": segment length");
    out.ms = length->get<double>();
    const json* kind = element(value, 0);
    std::string kind_text = kind != nullptr && kind->is_string() ? kind->get<std::string>() : "";
    if (kind_text == "sync") {
        out.kind = SegmentKind::Sync;
    } else if (kind_text == "tone") {
        out.kind = SegmentKind::Tone;
        const json* hz = element(value, 2);
        if (hz == nullptr || !hz->is_number()) return not_a_number(name + ": tone frequency");
        out.hz = hz->get<double>();
    } else if (kind_text == "pixels") {
        out.kind = SegmentKind::Pixels;
        // A name's position here becomes its PixelChannel value, so this order must match the
        // enum.
        static constexpr const char* kNames[kChannelCount] = {"R", "G", "B", "Y", "Y2", "U", "V"};
        const json* channel = element(value, 2);
        bool found = false;
        if (channel != nullptr && channel->is_string()) {
            const auto& text = channel->get_ref<const std::string&>();
            for (int i = 0; i < kChannelCount; ++i) {
                if (text == kNames[i]) {
                    out.channel = static_cast<PixelChannel>(i);
                    found = true;
                    break;
                }
            }
        }
        // For example, ["pixels", 100, "Q"] fails with "unknown channel Q".
        if (!found) return name + ": unknown channel " + shown(channel);
    } else {
        return name + ": unknown segment " + shown(kind);
    }
    return std::nullopt;
}

// Sets out only on success; the key must be present and numeric, and fractions are allowed at this
// stage.
Fail read_whole(const json& object, const char* key, const std::string& name, double& out) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_number()) return not_a_number(name + ": " + key);
    out = value->get<double>();
    return std::nullopt;
}

// Checks run in a fixed order and stop at the first failure, which can leave mode partly filled.
Fail read_mode(const json& value, SstvMode& mode) {
    if (!value.is_object()) return "not an object";
    const json* name = member(value, "name");
    if (name == nullptr || !name->is_string()) return "no name";
    mode.name = name->get<std::string>();
    const std::string& n = mode.name;

    const json* layouts = member(value, "layouts");
    if (layouts == nullptr || !layouts->is_array()) return n + ": no layouts";
    for (const json& layout : *layouts) {
        if (!layout.is_array()) return n + ": a layout is not a list";
        Layout segments;
        for (const json& segment : layout) {
            ScanSegment s;
            if (auto f = read_segment(segment, n, s)) return f;
            segments.push_back(s);
        }
        mode.layouts.push_back(std::move(segments));
    }

    double vis = 0, width = 0, height = 0, lines = 0;
    if (auto f = read_whole(value, "vis", n, vis)) return f;
    if (auto f = read_whole(value, "width", n, width)) return f;
    if (auto f = read_whole(value, "height", n, height)) return f;
    if (auto f = read_whole(value, "linesPerScan", n, lines)) return f;

    const json* colour = member(value, "colour");
    std::string colour_text =
        colour != nullptr && colour->is_string() ? colour->get<std::string>() : "";
    if (colour_text == "rgb") {
        mode.colour = Colour::rgb;
    } else if (colour_text == "yuv") {
        mode.colour = Colour::yuv;
    } else {
        return n + ": colour is not rgb or yuv";
    }

    // The range checks below test these converted integers, not the raw JSON numbers.
    const std::int64_t vis_code = saturating_cast<std::int64_t>(vis);
    mode.width = saturating_cast<std::int64_t>(width);
    mode.height = saturating_cast<std::int64_t>(height);
    mode.lines_per_scan = saturating_cast<std::int64_t>(lines);

    const json* lead_in = member(value, "leadInMs");
    // leadInMs is optional; if it is absent or not a number it becomes 0 without an error.
    mode.lead_in_ms = lead_in != nullptr && lead_in->is_number() ? lead_in->get<double>() : 0.0;

    auto in = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
    if (!in(mode.width, 16, 2048) || !in(mode.height, 16, 2048)) {
        return n + ": size " + std::to_string(mode.width) + "x" + std::to_string(mode.height);
    }
    if (mode.lines_per_scan != 1 && mode.lines_per_scan != 2) {
        return n + ": " + std::to_string(mode.lines_per_scan) + " lines per scan";
    }
    // lines_per_scan is already 1 or 2 here, so this never divides by zero. Height 257 with 2
    // lines per scan fails; 256 gives 128 scans.
    if (mode.height % mode.lines_per_scan != 0)
        return n + ": height is not a whole number of scans";
    if (!in(vis_code, 0, 127)) return n + ": VIS code " + std::to_string(vis_code);
    mode.vis = static_cast<std::uint8_t>(vis_code);

    // An empty layouts list passes the loop above and is caught here, before layouts[0] is read.
    if (mode.layouts.empty()) return n + ": no layout";
    double scan_ms = 0;
    for (const ScanSegment& s : mode.layouts[0])
        scan_ms += s.ms;
    for (const Layout& layout : mode.layouts) {
        double sum = 0;
        for (const ScanSegment& s : layout)
            sum += s.ms;
        // Each layout must last as long as the first, to within 1e-6 ms. For example, [sync 9,
        // pixels 100] matches [tone 4, sync 5, pixels 100], since both total 109. The negated test
        // also rejects NaN totals.
        if (!(std::fabs(sum - scan_ms) < 1e-6)) return n + ": layouts differ in length";
        for (const ScanSegment& s : layout) {
            // The negated test rejects zero, negative and NaN lengths.
            if (!(s.ms > 0)) return n + ": a segment has no length";
        }
    }
    mode.scan_ms = scan_ms;
    double offset = 0;
    // Only the first layout places the sync. For [tone 4, sync 5, pixels 100], sync_offset_ms is 4
    // and sync_ms is 5.
    for (const ScanSegment& s : mode.layouts[0]) {
        if (s.kind == SegmentKind::Sync) {
            mode.sync_offset_ms = offset;
            mode.sync_ms = s.ms;
            return std::nullopt;
        }
        offset += s.ms;
    }
    return n + ": a scan has no sync pulse";
}

Result<std::vector<SstvMode>> parse_unwrapped(std::string_view text) {
    json root;
    // The JSON reader takes a NUL byte for the end of its input: refuse it
    // rather than silently reading only the text before it.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The reported byte is 1-based, so a NUL as the first byte reports byte 1.
        return fail("SSTV mode tables: parse error at byte " + std::to_string(nul + 1) +
                    ": a NUL character is not JSON");
    }
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(std::string("SSTV mode tables: ") + e.what());
    }
    if (!root.is_array()) return fail("SSTV mode tables are not a list");
    std::vector<SstvMode> modes;
    modes.reserve(root.size());
    // The table number in a message is the zero-based position in the list.
    for (std::size_t i = 0; i < root.size(); ++i) {
        SstvMode mode;
        if (auto f = read_mode(root[i], mode)) {
            return fail("SSTV mode table " + std::to_string(i) + ": " + *f);
        }
        modes.push_back(std::move(mode));
    }
    // An empty list parses but is refused.
    if (modes.empty()) return fail("no SSTV modes");
    std::set<std::string> names;
    for (const SstvMode& m : modes) {
        if (!names.insert(m.name).second) return fail("two SSTV modes share a name");
    }
    std::set<int> codes;
    for (const SstvMode& m : modes) {
        // VIS codes are compared after the 0 to 127 range check, so each code fits one byte.
        if (!codes.insert(m.vis).second) return fail("two SSTV modes share a VIS code");
    }
    return modes;
}

constexpr const char* kWrapper = "The SSTV mode tables could not be read: ";

}  // namespace

Result<std::vector<SstvMode>> parse_mode_tables(std::string_view text) {
    auto parsed = parse_unwrapped(text);
    // The wrapper is added once here, so failures from parse_unwrapped carry it exactly once.
    if (!parsed) return fail(kWrapper + parsed.error());
    return parsed;
}

Result<SstvMode> find_mode(std::string_view text, std::string_view name) {
    auto parsed = parse_mode_tables(text);
    // A parse failure already starts with kWrapper, so it is passed on unchanged; the not-found
    // case adds the wrapper itself. Every failure therefore starts with the same text.
    if (!parsed) return fail(parsed.error());
    for (SstvMode& mode : parsed.value()) {
        // Names are unique, so at most one mode matches; it is moved out of the parsed list.
        if (mode.name == name) return std::move(mode);
    }
    return fail(std::string(kWrapper) + "no mode called " + std::string(name));
}

}  // namespace corvane::sstv

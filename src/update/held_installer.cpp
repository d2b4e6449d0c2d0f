/*
 * Converts the held installer's manifest between HeldManifest and JSON, and manages its files in a
 * folder. Writing goes through held_manifest_json and replace_file_synced; reading goes through
 * parse_held_manifest, which reads the hand-over with read_hand_over and its method with read_by.
 * record_hand_over ties them together by reading the manifest, checking the version, setting the
 * hand-over and writing it back, while remove_held_files clears the manifest, the installer and
 * their .part files.
 */
#include "update/held_installer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"

namespace corvane {

namespace {

namespace jr = jsonread;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kByExpected = "one of `start`, `restart`, `quit`";

Result<HandOverBy> by_name(const std::string& s) {
    if (s == "start") return HandOverBy::Start;
    if (s == "restart") return HandOverBy::Restart;
    if (s == "quit") return HandOverBy::Quit;
    return fail(fmt::format("unknown variant `{}`, expected {}", s, kByExpected));
}

// A variant name, or an object with the name as its only key and a null value.
Result<HandOverBy> read_by(const json& v) {
    // Example: "quit" and {"quit": null} both give Quit; {"quit": 1} is a type error and "stop" an
    // unknown variant.
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
        return by_name(v.begin().key());
    return fail(jr::invalid_type(v, "enum HandOverBy"));
}

Result<HandOver> read_hand_over(const json& v) {
    // Both keys are required; at must read as an unsigned 64-bit number.
    auto rec = jr::Record::read(v, "HandOver", {{"at", true}, {"by", true}});
    if (!rec) return std::move(rec).take_error();
    auto at = rec->required<uint64_t>("at", jr::as_u64);
    if (!at) return std::move(at).take_error();
    auto by = rec->required<HandOverBy>("by", read_by);
    if (!by) return std::move(by).take_error();
    return HandOver{*at, *by};
}

}  // namespace

// None has no name and maps to the empty string; held_manifest_json never writes it.
std::string_view hand_over_name(HandOverBy by) {
    switch (by) {
        case HandOverBy::Start:
            return "start";
        case HandOverBy::Restart:
            return "restart";
        case HandOverBy::Quit:
            return "quit";
        case HandOverBy::None:
            break;
    }
    return "";
}

std::string held_manifest_json(const HeldManifest& m) {
    ojson out = ojson::object();
    out["version"] = m.version;
    out["signature"] = m.signature;
    out["size"] = m.size;
    out["heldAt"] = m.held_at;
    out["feed"] = m.feed ? ojson(*m.feed) : ojson(nullptr);
    // A hand-over whose method is None is written as null, the same as no hand-over at all.
    if (m.handed_over && m.handed_over->by != HandOverBy::None) {
        ojson h = ojson::object();
        h["at"] = m.handed_over->at;
        h["by"] = hand_over_name(m.handed_over->by);
        out["handedOver"] = std::move(h);
    } else {
        out["handedOver"] = nullptr;
    }
    return out.dump();
}

Result<HeldManifest> parse_held_manifest(std::string_view text) {
    auto parsed = jr::parse_strict(text);
    if (!parsed) return std::move(parsed).take_error();
    // version, signature, size and heldAt are required; feed and handedOver may be missing and
    // then stay absent.
    auto rec = jr::Record::read(*parsed, "HeldManifest",
                                {{"version", true},
                                 {"signature", true},
                                 {"size", true},
                                 {"heldAt", true},
                                 {"feed", false},
                                 {"handedOver", false}});
    if (!rec) return std::move(rec).take_error();
    HeldManifest m;
    auto version = rec->required<std::string>("version", jr::as_string);
    if (!version) return std::move(version).take_error();
    auto signature = rec->required<std::string>("signature", jr::as_string);
    if (!signature) return std::move(signature).take_error();
    auto size = rec->required<uint64_t>("size", jr::as_u64);
    if (!size) return std::move(size).take_error();
    auto held_at = rec->required<uint64_t>("heldAt", jr::as_u64);
    if (!held_at) return std::move(held_at).take_error();
    auto feed = rec->optional<std::string>("feed", jr::as_string);
    if (!feed) return std::move(feed).take_error();
    auto handed = rec->optional<HandOver>("handedOver", read_hand_over);
    if (!handed) return std::move(handed).take_error();
    m.version = std::move(*version);
    m.signature = std::move(*signature);
    m.size = *size;
    m.held_at = *held_at;
    m.feed = std::move(*feed);
    m.handed_over = *handed;
    return m;
}

Result<std::optional<HeldManifest>> read_held_manifest(const std::filesystem::path& folder) {
    int err = 0;
    auto text = read_whole_file(folder / kHeldRecordFile, &err);
    if (!text) {
        // A missing file, or a path part that is not a folder, means nothing is held; other read
        // failures and a bad manifest are errors.
        if (err == ENOENT || err == ENOTDIR) return std::optional<HeldManifest>{};
        return std::move(text).take_error();
    }
    auto m = parse_held_manifest(*text);
    if (!m) return std::move(m).take_error();
    return std::optional<HeldManifest>{std::move(m).value()};
}

Result<void> write_held_manifest(const std::filesystem::path& folder, const HeldManifest& m) {
    const auto text = held_manifest_json(m);
    return replace_file_synced(folder / kHeldRecordFile, bytes_of(text));
}

void remove_held_files(const std::filesystem::path& folder) {
    // Leftover .part files go too; unlink failures, such as an absent file, are ignored.
    for (std::string name :
         {std::string(kHeldRecordFile), std::string(kHeldRecordFile) + ".part",
          std::string(kHeldInstallerFile), std::string(kHeldInstallerFile) + ".part"})
        (void)::unlink((folder / name).c_str());
}

Result<void> record_hand_over(const std::filesystem::path& folder, std::string_view version,
                              HandOverBy by, uint64_t at) {
    auto held = read_held_manifest(folder);
    if (!held) return std::move(held).take_error();
    // With nothing held, no hand-over can be recorded.
    if (!*held) return fail("nothing is held on disk");
    auto m = std::move(**held);
    // The hand-over must name the version on disk; a mismatch fails before anything is written.
    if (m.version != version) return fail(fmt::format("the copy on disk is {}", m.version));
    // Any earlier hand-over is replaced.
    m.handed_over = HandOver{at, by};
    return write_held_manifest(folder, m);
}

}  // namespace corvane

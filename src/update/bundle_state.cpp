/*
 * Converts the bundle record between BundleState and the compact JSON of state.json, and keeps the
 * bundles folder in line with it. put_record and record_json write a record with the same keys
 * whether it sits at top level or inside a downloaded waiting entry; read_record,
 * read_optional_record and read_waiting read it back and return the first field error.
 * read_bundle_state reports a bad file, while load_bundle_state deletes it and every archive and
 * carries on with the empty state. Pruning also reads the manager's download in progress under
 * offer_lock.
 */
#include "update/bundle_state.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "update/journal.hpp"

namespace corvane {

namespace {

using ojson = nlohmann::ordered_json;
namespace jr = jsonread;

constexpr char kStateFile[] = "state.json";

// Writes the keys in this fixed order into an ordered object; absent notes become an explicit
// null, not a missing key.
void put_record(ojson& out, const BundleRecord& r) {
    out["id"] = r.id;
    out["fingerprint"] = r.fingerprint;
    out["built"] = r.built;
    out["signature"] = r.signature;
    out["size"] = r.size;
    out["notes"] = r.notes ? ojson(*r.notes) : ojson(nullptr);
    out["feed"] = r.feed;
    out["confirmed"] = r.confirmed;
    out["tries"] = r.tries;
}

// An absent record is written as null, so bundle_state_json always emits both the current and the
// previous key.
ojson record_json(const std::optional<BundleRecord>& r) {
    if (!r) return nullptr;
    ojson out = ojson::object();
    put_record(out, *r);
    return out;
}

// The first five keys are required and the last four optional; every field is read and checked
// before any is stored, so an error returns without a partly filled record.
Result<BundleRecord> read_record(const json& v) {
    auto rec = jr::Record::read(v, "Record",
                                {{"id", true},
                                 {"fingerprint", true},
                                 {"built", true},
                                 {"signature", true},
                                 {"size", true},
                                 {"notes", false},
                                 {"feed", false},
                                 {"confirmed", false},
                                 {"tries", false}});
    if (!rec) return std::move(rec).take_error();
    BundleRecord r;
    auto id = rec->required<std::string>("id", jr::as_string);
    if (!id) return std::move(id).take_error();
    auto fingerprint = rec->required<std::string>("fingerprint", jr::as_string);
    if (!fingerprint) return std::move(fingerprint).take_error();
    auto built = rec->required<uint64_t>("built", jr::as_u64);
    if (!built) return std::move(built).take_error();
    auto signature = rec->required<std::string>("signature", jr::as_string);
    if (!signature) return std::move(signature).take_error();
    auto size = rec->required<uint64_t>("size", jr::as_u64);
    if (!size) return std::move(size).take_error();
    auto notes = rec->optional<std::string>("notes", jr::as_string);
    if (!notes) return std::move(notes).take_error();
    auto feed = rec->optional<std::string>("feed", jr::as_string);
    if (!feed) return std::move(feed).take_error();
    auto confirmed = rec->optional<bool>("confirmed", jr::as_bool);
    if (!confirmed) return std::move(confirmed).take_error();
    auto tries = rec->optional<uint32_t>("tries", jr::as_u32);
    if (!tries) return std::move(tries).take_error();
    r.id = std::move(*id);
    r.fingerprint = std::move(*fingerprint);
    r.built = *built;
    r.signature = std::move(*signature);
    r.size = *size;
    r.notes = std::move(*notes);
    // Missing optional keys take defaults: feed "", confirmed false, tries 0; notes stays absent.
    r.feed = feed->value_or("");
    r.confirmed = confirmed->value_or(false);
    r.tries = tries->value_or(0);
    return r;
}

// A missing key is an absent record, not an error; a present value must read as a full record.
Result<std::optional<BundleRecord>> read_optional_record(const json* v) {
    if (!v) return std::optional<BundleRecord>{};
    auto r = read_record(*v);
    if (!r) return std::move(r).take_error();
    return std::optional<BundleRecord>{std::move(r).value()};
}

// A downloaded waiting bundle is stored flat, its record fields beside the kind tag, so only kind
// is read first and the same object is then read again as a record.
Result<Waiting> read_waiting(const json& v) {
    auto tag = jr::Record::read(v, "Waiting", {{"kind", true}});
    if (!tag) return std::move(tag).take_error();
    auto kind = tag->required<std::string>("kind", jr::as_string);
    if (!kind) return std::move(kind).take_error();
    if (*kind == "builtIn") return Waiting::builtin();
    if (*kind != "bundle")
        return fail(fmt::format("unknown variant `{}`, expected `bundle` or `builtIn`", *kind));
    auto r = read_record(v);
    if (!r) return std::move(r).take_error();
    return Waiting::bundle(std::move(r).value());
}

}  // namespace

// Only lowercase hex passes: a 64-character id containing 'A' is rejected, as is any 63- or
// 65-character one.
bool is_bundle_id(std::string_view id) {
    if (id.size() != 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string short_id(std::string_view id) {
    if (id.size() <= 12) return std::string(id);
    // When the 13th byte is a UTF-8 continuation byte, cutting at 12 would split a character, so
    // the whole text is returned; a valid 64-digit hex id always yields its first 12 digits.
    if ((static_cast<unsigned char>(id[12]) & 0xc0) == 0x80) return std::string(id);
    return std::string(id.substr(0, 12));
}

std::filesystem::path bundle_archive_path(const std::filesystem::path& folder,
                                          std::string_view id) {
    return folder / (std::string(id) + ".zip");
}

std::string bundle_state_json(const BundleState& s) {
    ojson out = ojson::object();
    out["current"] = record_json(s.current);
    out["previous"] = record_json(s.previous);
    // The waiting entry takes three shapes: null, {"kind":"builtIn"}, or kind "bundle" followed by
    // the record's fields; read_waiting accepts the last two.
    if (!s.waiting) {
        out["waiting"] = nullptr;
    } else if (s.waiting->built_in) {
        out["waiting"] = ojson{{"kind", "builtIn"}};
    } else {
        ojson w = ojson::object();
        w["kind"] = "bundle";
        put_record(w, s.waiting->record);
        out["waiting"] = std::move(w);
    }
    out["failed"] = s.failed;
    // Compact output; bytes that are not valid UTF-8 are replaced rather than making dump throw.
    return out.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<BundleState> parse_bundle_state(std::string_view text) {
    auto parsed = jr::parse_strict(text);
    if (!parsed) return std::move(parsed).take_error();
    auto rec = jr::Record::read(
        *parsed, "BundleState",
        {{"current", false}, {"previous", false}, {"waiting", false}, {"failed", false}});
    if (!rec) return std::move(rec).take_error();
    BundleState s;
    auto current = read_optional_record(rec->get("current"));
    if (!current) return std::move(current).take_error();
    auto previous = read_optional_record(rec->get("previous"));
    if (!previous) return std::move(previous).take_error();
    s.current = std::move(*current);
    s.previous = std::move(*previous);
    if (const json* w = rec->get("waiting")) {
        auto waiting = read_waiting(*w);
        if (!waiting) return std::move(waiting).take_error();
        s.waiting = std::move(*waiting);
    }
    auto failed = rec->optional<std::vector<std::string>>("failed", jr::as_strings);
    if (!failed) return std::move(failed).take_error();
    s.failed = failed->value_or(std::vector<std::string>{});
    return s;
}

Result<BundleState> read_bundle_state(const std::filesystem::path& folder) {
    int err = 0;
    auto text = read_whole_file(folder / kStateFile, &err);
    if (!text) {
        // No file is the normal first run and gives the empty state; any other read failure, and
        // any parse failure, reaches the caller.
        if (err == ENOENT) return BundleState{};
        return std::move(text).take_error();
    }
    return parse_bundle_state(*text);
}

BundleState load_bundle_state(BundleManager& manager) {
    auto state = read_bundle_state(manager.bundles_folder);
    if (state) return std::move(state).value();
    // The unreadable file goes first, then pruning with the empty state deletes every archive
    // except one still being downloaded, so the folder and the next load agree.
    std::error_code ec;
    std::filesystem::remove(manager.bundles_folder / kStateFile, ec);
    prune_bundle_files(manager, BundleState{});
    journal_note(manager.update_folder,
                 fmt::format("removed every downloaded bundle: their record could not be read ({})",
                             state.error()));
    return BundleState{};
}

void save_bundle_state(BundleManager& manager, const BundleState& state) {
    // Every failure ends as a journal note; the caller gets no result either way.
    auto failed = [&](const std::string& why) {
        journal_note(manager.update_folder,
                     fmt::format("could not record the bundles on disk: {}", why));
    };
    if (auto made = make_folders(manager.bundles_folder); !made) return failed(made.error());
    auto written = replace_file_synced(manager.bundles_folder / kStateFile,
                                       bytes_of(bundle_state_json(state)));
    if (!written) return failed(written.error());
}

void prune_bundle_files(BundleManager& manager, const BundleState& state) {
    // state.json itself and the archive of each named record are kept; a built-in waiting entry
    // names no archive.
    std::set<std::string> keep = {kStateFile};
    if (state.current) keep.insert(state.current->id + ".zip");
    if (state.previous) keep.insert(state.previous->id + ".zip");
    if (state.waiting && !state.waiting->built_in) keep.insert(state.waiting->record.id + ".zip");
    // Held through the deletions: a download that marks its archive after the
    // mark was read here must not start writing it while this prune still deletes.
    std::lock_guard lock(manager.offer_lock);
    // Both the finished name and the .part file of the archive being stored are kept.
    if (manager.storing) {
        keep.insert(*manager.storing + ".zip");
        keep.insert(*manager.storing + ".zip.part");
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(manager.bundles_folder, ec), end;
    // A folder that cannot be listed, or a listing error part way, ends the prune quietly, keeping
    // whatever deletions already happened.
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        // Names are compared after lossy UTF-8 conversion, so a file whose name is not valid UTF-8
        // never matches a kept name and is deleted.
        auto name = utf8_lossy(it->path().filename().native());
        // unlink leaves sub-folders alone.
        if (!keep.count(name)) ::unlink(it->path().c_str());
    }
}

}  // namespace corvane

/*
 * Checks and serves signed web bundles held in memory. check_bundle_archive verifies the
 * signature, then opens the bytes as a ZipBundle, which indexes entry names once and keeps a small
 * pool of libzip handles so that concurrent reads never share one. It then bounds every entry's
 * recorded size, reads and validates bundle.json, and confirms that index.html opens. The
 * resulting ArchiveBundle serves entries through ZipBundle::read, and store_bundle_archive writes
 * the checked bytes to disk.
 */
#include "update/bundle_archive.hpp"

#include <zip.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "update/bundle_download.hpp"
#include "update/bundle_state.hpp"
#include "update/signature.hpp"

namespace corvane {

namespace {

// A claimed size reserves at most this much; the rest grows as it arrives.
constexpr uint64_t kReserveCap = 8u << 20;
// Handles kept for reuse; more concurrent readers open their own and close them after.
constexpr size_t kPoolSize = 8;

std::string zip_text(zip_error_t* error) {
    return zip_error_strerror(error);
}

// The file's own error is preferred when a file handle exists, since the archive-level error would
// not describe a failed read; a CRC mismatch always becomes the fixed text "Invalid checksum".
std::string entry_error(zip_t* zip, zip_file_t* file) {
    zip_error_t* e = file ? zip_file_get_error(file) : zip_get_error(zip);
    if (zip_error_code_zip(e) == ZIP_ER_CRC) return "Invalid checksum";
    return zip_text(e);
}

}  // namespace

// One archive's bytes and central directory, with a pool of libzip handles
// over the same bytes: a handle is never used by two threads at once.
class ZipBundle {
  public:
    // The handle opened to build the name index becomes the pool's first member, so the first read
    // does not parse the central directory again.
    static Result<std::unique_ptr<ZipBundle>> open(std::shared_ptr<const Bytes> bytes) {
        std::unique_ptr<ZipBundle> zip(new ZipBundle(std::move(bytes)));
        auto first = zip->open_handle();
        if (!first) return std::move(first).take_error();
        zip_int64_t n = zip_get_num_entries(*first, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* name = zip_get_name(*first, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            // An entry whose name libzip cannot return is left out of the index, so no read by
            // name can ever reach it.
            if (!name) continue;
            std::string text(name);
            // Two entries of one name would make "the entry named N" ambiguous.
            if (!zip->names_.emplace(text, static_cast<zip_uint64_t>(i)).second) {
                zip_discard(*first);
                return fail(fmt::format("two entries are named {}", text));
            }
        }
        // The handle goes to the pool only on success; on the duplicate-name path it was discarded
        // above.
        zip->pool_.push_back(*first);
        return zip;
    }

    ~ZipBundle() {
        for (zip_t* z : pool_)
            zip_discard(z);
    }

    // The entry's bytes: nothing when there is no such entry; an error text
    // when it cannot be opened (`opened` false) or read.
    Result<std::optional<std::string>> read(std::string_view name, bool& opened) const {
        // opened is reset first so that a missing entry or a failed handle reports false;
        // check_bundle_archive uses it to tell an entry that could not be opened from one that
        // opened but failed to read.
        opened = false;
        auto it = names_.find(std::string(name));
        if (it == names_.end()) return std::optional<std::string>{};
        auto handle = take();
        if (!handle) return std::move(handle).take_error();
        // The handle is given back whether or not the read succeeded.
        auto r = read_entry(*handle, it->second, opened);
        give_back(*handle);
        return r;
    }

    // The name of an entry that says it inflates to more than `limit` bytes, if any.
    std::optional<std::string> entry_larger_than(uint64_t limit) const {
        auto handle = take();
        // When no handle can be opened, no entry is reported as oversized.
        if (!handle) return std::nullopt;
        std::optional<std::string> found;
        for (const auto& [name, index] : names_) {
            zip_stat_t st;
            zip_stat_init(&st);
            // An entry whose size libzip cannot state is skipped here; read_entry then takes its
            // recorded size as 0, so any bytes it holds fail the read.
            if (zip_stat_index(*handle, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
                continue;
            if (st.size > limit) {
                found = name;
                break;
            }
        }
        give_back(*handle);
        return found;
    }

    // True when the entry exists and can be opened for reading.
    bool openable(std::string_view name) const {
        auto it = names_.find(std::string(name));
        if (it == names_.end()) return false;
        auto handle = take();
        if (!handle) return false;
        zip_file_t* file = nullptr;
        // Only entries that supported accepts are opened, which matches what read_entry will later
        // agree to inflate.
        if (supported(*handle, it->second)) file = zip_fopen_index(*handle, it->second, 0);
        if (file) zip_fclose(file);
        give_back(*handle);
        return file != nullptr;
    }

  private:
    explicit ZipBundle(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}

    // Each handle is a separate libzip archive over the same shared bytes; with freep 0 libzip
    // does not free the buffer, and bytes_ outlives every handle because the destructor discards
    // the pool before the members go.
    Result<zip_t*> open_handle() const {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_buffer_create(bytes_->data(), bytes_->size(), 0, &error);
        if (!src) {
            auto text = zip_text(&error);
            zip_error_fini(&error);
            return fail(text);
        }
        zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &error);
        if (!zip) {
            auto text = zip_text(&error);
            // When opening fails, the source is still owned here and must be freed; on success the
            // archive owns it and zip_discard releases it.
            zip_source_free(src);
            zip_error_fini(&error);
            return fail(text);
        }
        zip_error_fini(&error);
        return zip;
    }

    // The pop happens under the lock, but a fresh handle is opened outside it, so a slow open does
    // not block other readers.
    Result<zip_t*> take() const {
        {
            std::lock_guard lock(mu_);
            if (!pool_.empty()) {
                zip_t* z = pool_.back();
                pool_.pop_back();
                return z;
            }
        }
        return open_handle();
    }

    // At most kPoolSize handles are kept. For example, with 10 concurrent reads the pool holds 8
    // once they all finish, and the other 2 handles are discarded.
    void give_back(zip_t* z) const {
        {
            std::lock_guard lock(mu_);
            if (pool_.size() < kPoolSize) {
                pool_.push_back(z);
                return;
            }
        }
        zip_discard(z);
    }

    // Stored or deflated, and not encrypted.
    static bool supported(zip_t* zip, zip_uint64_t index) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) != 0) return false;
        if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
            (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
            return false;
        // An entry that states no encryption method is treated as unencrypted.
        return !(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE;
    }

    // Reads the whole entry in 64 KiB chunks, never letting it grow past the size the entry
    // records.
    static Result<std::optional<std::string>> read_entry(zip_t* zip, zip_uint64_t index,
                                                         bool& opened) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) != 0) return fail(entry_error(zip, nullptr));
        if (!supported(zip, index)) return fail("Compression method not supported");
        zip_file_t* file = zip_fopen_index(zip, index, 0);
        if (!file) return fail(entry_error(zip, nullptr));
        opened = true;
        uint64_t recorded = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        std::string out;
        // The reservation is capped: an entry that claims 100 MiB reserves 8 MiB up front and
        // grows as bytes arrive.
        out.reserve(static_cast<size_t>(std::min(recorded, kReserveCap)));
        char buf[1 << 16];
        for (;;) {
            zip_int64_t n = zip_fread(file, buf, sizeof buf);
            if (n < 0) {
                auto text = entry_error(zip, file);
                zip_fclose(file);
                return fail(text);
            }
            if (n == 0) break;
            // Inflating stops past the recorded size: the data lies about itself.
            if (out.size() + static_cast<uint64_t>(n) > recorded) {
                zip_fclose(file);
                return fail("the entry holds more than its recorded size");
            }
            out.append(buf, static_cast<size_t>(n));
        }
        // A checksum mismatch can also surface when the file is closed; it is mapped to the same
        // text that entry_error uses.
        int closed = zip_fclose(file);
        if (closed == ZIP_ER_CRC) return fail("Invalid checksum");
        if (closed != 0) return fail(zip_strerror(zip));
        return std::optional<std::string>{std::move(out)};
    }

    std::shared_ptr<const Bytes> bytes_;
    std::unordered_map<std::string, zip_uint64_t> names_;
    mutable std::mutex mu_;
    mutable std::vector<zip_t*> pool_;
};

ArchiveBundle::ArchiveBundle(BundleManifest manifest, std::unique_ptr<ZipBundle> zip)
    : manifest_(std::move(manifest)), zip_(std::move(zip)) {}

ArchiveBundle::~ArchiveBundle() = default;

// A name ending in a slash or backslash is a folder and is answered as "no entry" without a
// lookup.
Result<std::optional<std::string>> ArchiveBundle::read(std::string_view entry) const {
    if (!entry.empty() && (entry.back() == '/' || entry.back() == '\\'))
        return std::optional<std::string>{};
    bool opened = false;
    return zip_->read(entry, opened);
}

// id, fingerprint and built are required, while commit and version are optional. The first field
// that fails to read returns its error unchanged.
Result<BundleManifest> parse_bundle_manifest(std::string_view text) {
    namespace jr = jsonread;
    auto parsed = jr::parse_strict(text);
    if (!parsed) return std::move(parsed).take_error();
    auto rec = jr::Record::read(*parsed, "BundleManifest",
                                {{"id", true},
                                 {"fingerprint", true},
                                 {"built", true},
                                 {"commit", false},
                                 {"version", false}});
    if (!rec) return std::move(rec).take_error();
    auto id = rec->required<std::string>("id", jr::as_string);
    if (!id) return std::move(id).take_error();
    auto fingerprint = rec->required<std::string>("fingerprint", jr::as_string);
    if (!fingerprint) return std::move(fingerprint).take_error();
    auto built = rec->required<uint64_t>("built", jr::as_u64);
    if (!built) return std::move(built).take_error();
    auto commit = rec->optional<std::string>("commit", jr::as_string);
    if (!commit) return std::move(commit).take_error();
    auto version = rec->optional<std::string>("version", jr::as_string);
    if (!version) return std::move(version).take_error();
    return BundleManifest{std::move(*id), std::move(*fingerprint), *built, std::move(*commit),
                          std::move(*version)};
}

Result<std::shared_ptr<const ArchiveBundle>> check_bundle_archive(Bytes bytes,
                                                                  std::string_view signature,
                                                                  std::string_view public_key) {
    // The signature first: nothing unsigned reaches the ZIP reader.
    auto checked = verify_signature(bytes, signature, public_key, "bundle");
    if (!checked) return std::move(checked).take_error();
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    // The ZipBundle shares ownership of the bytes, so the returned ArchiveBundle keeps them alive
    // for every later read.
    auto zip = ZipBundle::open(shared);
    if (!zip) return fail("it is not a zip archive: " + zip.error());
    // Every read stops at the size an entry records, so bounding the sizes
    // bounds what serving any entry can take.
    if (auto big = (*zip)->entry_larger_than(kMaxBundleBytes))
        return fail(fmt::format("its entry {} is larger than a bundle may be", shown_text(*big)));
    bool opened = false;
    auto manifest_bytes = (*zip)->read("bundle.json", opened);
    // A missing name comes back as an empty result and is caught below. An error with opened false
    // means the entry could not be opened and is reported the same way as a missing one, while
    // opened true means it opened but failed partway.
    if (!manifest_bytes && !opened) return fail("it holds no bundle.json");
    if (!manifest_bytes)
        return fail("its bundle.json could not be read: " + manifest_bytes.error());
    if (!*manifest_bytes) return fail("it holds no bundle.json");
    auto manifest = parse_bundle_manifest(**manifest_bytes);
    if (!manifest) return fail("its bundle.json does not parse: " + manifest.error());
    // A build stamp of 0 is refused, as is any id or fingerprint that is_bundle_id rejects.
    if (!is_bundle_id(manifest->id) || !is_bundle_id(manifest->fingerprint) || manifest->built == 0)
        return fail("its bundle.json is incomplete");
    // index.html is only opened, not read, so it is not inflated during the check.
    if (!(*zip)->openable("index.html")) return fail("it holds no index.html");
    return std::shared_ptr<const ArchiveBundle>(
        new ArchiveBundle(std::move(manifest).value(), std::move(zip).value()));
}

Result<void> store_bundle_archive(const std::filesystem::path& folder, std::string_view id,
                                  std::span<const uint8_t> bytes) {
    // The id is checked before it becomes part of a file path; the folder is then created before
    // the file is replaced.
    if (!is_bundle_id(id)) return fail(fmt::format("not a bundle id: {}", id));
    CORVANE_TRY_VOID(make_folders(folder));
    return replace_file_synced(bundle_archive_path(folder, id), bytes);
}

}  // namespace corvane

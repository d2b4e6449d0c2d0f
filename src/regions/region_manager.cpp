/*
 * Does the manager's folder-side work: importing a local file, shutting down, and keeping the
 * file-name claims it shares with downloads. An import checks the source and claims the
 * destination name. It then copies into a synced ".part" file, renames it into place and rereads
 * it as a region entry. A scope guard releases the claim on every return. shut_down sets closing_
 * under mu_ and raises importing_stop_ for a running copy. It then stops the download loop outside
 * the lock.
 */
#include "regions/region_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace corvane::regions {

namespace fs = std::filesystem;

std::string busy_text(const std::string& file_name) {
    return fmt::format("another download or import of {} is running", file_name);
}

namespace {

// Reads the first bytes of the source; true when they make a region header.
bool source_has_header(const fs::path& source) {
    // A file shorter than the header leaves got below 127, and the check fails.
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[kHeaderBytes];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == sizeof buf && is_region_header(std::string_view(buf, got));
}

// Closes the descriptor on each early return of copy_synced.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Copies piece by piece, stopping when `stop` is raised, then syncs the copy,
// so a file renamed into place is whole on disk.
Result<void> copy_synced(const fs::path& from, const fs::path& to, const std::atomic<bool>& stop) {
    Fd in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail(last_os_error());
    Fd out{open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) return fail(last_os_error());
    // The copy moves 1 MiB per read. stop is checked before each read, so a raised flag ends the
    // copy within one piece.
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        if (stop) return fail("canceled");
        ssize_t n = read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) break;
        CORVANE_TRY_VOID(write_all(out.fd, {buf.data(), static_cast<size_t>(n)}));
    }
    if (fsync(out.fd) != 0) return fail(last_os_error());
    // Exchanging to -1 keeps Fd's destructor from closing the descriptor a second time. A failed
    // close is still reported.
    if (close(std::exchange(out.fd, -1)) != 0) return fail(last_os_error());
    return ok();
}

}  // namespace

RegionManager::RegionManager(fs::path folder, DownloadLimits limits, std::string ca_file)
    : folder_(std::move(folder)), limits_(limits), ca_file_(std::move(ca_file)) {}

RegionManager::~RegionManager() {
    shut_down();
}

void RegionManager::shut_down() {
    // stop() is called after the lock is dropped, because each ending download's callback takes
    // mu_ again in unfile and release_name.
    http::CurlLoop* loop;
    {
        std::lock_guard lock(mu_);
        closing_ = true;  // from here on no loop is made
        loop = loop_.get();
    }
    importing_stop_ = true;
    // Every running download ends as canceled, its answer given, before this returns.
    if (loop) loop->stop();
}

Result<RegionEntry> RegionManager::import(const std::string& source_path) {
    fs::path source(source_path);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail(fmt::format("no file at {}", source_path));
    std::string base = source.filename().string();
    if (base.empty() || !is_utf8(base))
        return fail(fmt::format("{} has no usable file name", source_path));
    auto name = region_file_name(base);
    if (!name) return std::move(name).take_error();
    fs::path dest = folder_ / name->file_name;
    // These checks come before the claim, so a refused import holds no name.
    if (fs::exists(fs::symlink_status(dest, ec))) return fail("exists");
    if (!source_has_header(source)) return fail("invalid");
    CORVANE_TRY_VOID(ensure_regions_folder(folder_));
    if (!claim_name(name->file_name)) return fail(busy_text(name->file_name));
    // The guard releases the claim on every return after it, whether the import fails or succeeds.
    struct Release {
        RegionManager* m;
        std::string n;
        ~Release() { m->release_name(n); }
    } release{this, name->file_name};
    // The copy lives under another name until it is whole: a failed copy never
    // leaves a truncated file that passes the header check.
    fs::path part = dest;
    part += ".part";
    auto copied = copy_synced(source, part, importing_stop_);
    if (copied) {
        fs::rename(part, dest, ec);
        // A failed rename counts as a failed copy, so the part file is removed below.
        if (ec) copied = fail(os_error_text(ec.value()));
    }
    if (!copied) {
        fs::remove(part, ec);
        return fail(
            fmt::format("failed to copy {} to {}: {}", source_path, dest.string(), copied.error()));
    }
    // The file is reread with the link and name checks. A file that fails them is deleted, not
    // left in the folder.
    auto entry = read_region_entry(dest);
    if (!entry) {
        fs::remove(dest, ec);
        return fail("invalid");
    }
    return std::move(*entry);
}

bool RegionManager::is_filed(const std::string& id) const {
    std::lock_guard lock(mu_);
    return downloads_.count(id) != 0;
}

bool RegionManager::claim_name(const std::string& file_name) {
    std::lock_guard lock(mu_);
    // insert's second is false when the name is already held, so a second claim of "alps.pmtiles"
    // fails until release_name runs.
    return busy_names_.insert(file_name).second;
}

void RegionManager::release_name(const std::string& file_name) {
    std::lock_guard lock(mu_);
    busy_names_.erase(file_name);
}

}  // namespace corvane::regions

#include "db/database_key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/os_error.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes a ".part" file unless it was moved into place.
struct PartFile {
    fs::path path;
    bool armed = false;
    ~PartFile() {
        if (armed) ::unlink(path.c_str());
    }
};

// The whole file; ENOENT is reported as an empty optional.
Result<std::optional<Bytes>> read_whole(const fs::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT) return std::optional<Bytes>{};
        return fail(last_os_error());
    }
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    wipe(buf, sizeof buf);
    return std::optional<Bytes>{std::move(out)};
}

void sync_folder(const fs::path& folder) {
    Fd d{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
}

// Moves `from` to `to` unless `to` exists; file systems without the
// no-replace rename get a hard link and an unlink instead.
int move_into_place(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

Result<void> write_new_file(const fs::path& path, std::span<const uint8_t> bytes, unsigned mode) {
    PartFile part{fs::path(path) += ".part"};
    // A ".part" left by a crash is stale: start afresh with our own mode.
    ::unlink(part.path.c_str());
    Fd f{::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
    if (f.fd < 0) return fail(last_os_error());
    part.armed = true;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) return fail(last_os_error());
    int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return fail(last_os_error());
    if (int err = move_into_place(part.path, path)) return fail(os_error_text(err));
    part.armed = false;
    sync_folder(path.parent_path());
    return ok();
}

SecretText hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    SecretText text;
    std::string& s = text.text();
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return text;
}

Result<SecretBytes> load_database_key(const fs::path& app_local_data, KeyProtector& protector) {
    const fs::path path = app_local_data / kKeyFileName;
    auto read = read_whole(path);
    if (!read) return fail(fmt::format("failed to read {}: {}", path.string(), read.error()));

    if (read->has_value()) {
        // An existing file is only ever read: a bad one stops start-up until
        // someone removes it, rather than being replaced by a new key.
        auto key = protector.unprotect(**read);
        if (!key) return fail("unprotecting the database key failed: " + key.error());
        if (key->size() != kDatabaseKeySize) {
            return fail(fmt::format("the stored database key is {} bytes, expected {}", key->size(),
                                    kDatabaseKeySize));
        }
        return std::move(key).value();
    }

    if (sodium_init() < 0) return fail("protecting the database key failed: no random source");
    SecretBytes key(kDatabaseKeySize);
    randombytes_buf(key.data(), key.size());
    auto blob = protector.protect(key.span());
    if (!blob) return fail("protecting the database key failed: " + blob.error());
    // On disk before any database is keyed with it, or a crash would leave
    // databases that no key opens.
    auto written = write_new_file(path, *blob);
    if (!written)
        return fail(fmt::format("failed to write {}: {}", path.string(), written.error()));
    return key;
}

}  // namespace corvane

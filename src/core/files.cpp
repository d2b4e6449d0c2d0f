/*
 * Wraps POSIX descriptor calls into whole-file reads and writes that return a Result with the
 * system's error text; write_file_synced builds on write_all, and replace_file_synced builds on
 * write_file_synced.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/os_error.hpp"

namespace corvane {

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // A short write advances the span by what went through: 10 bytes written 4 at a time leave
        // 6, then 2.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return ok();
}

Result<void> write_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    auto failed = [fd](std::string text) {
        ::close(fd);
        return fail(std::move(text));
    };
    if (auto written = write_all(fd, bytes); !written) return failed(written.error());
    if (::fsync(fd) != 0) return failed(last_os_error());
    // Reported directly, not through `failed`, which would close the descriptor again.
    if (::close(fd) != 0) return fail(last_os_error());
    return ok();
}

Result<void> replace_file_synced(const std::filesystem::path& path,
                                 std::span<const uint8_t> bytes) {
    auto part = path;
    // The suffix extends the whole name, so "a.json" is written as "a.json.part", which a failure
    // before the rename leaves behind.
    part += ".part";
    CORVANE_TRY_VOID(write_file_synced(part, bytes));
    if (::rename(part.c_str(), path.c_str()) != 0) return fail(last_os_error());
    return ok();
}

Result<std::string> read_whole_file(const std::filesystem::path& path, int* err) {
    auto failed = [err](int fd) {
        // errno is saved before close can overwrite it.
        int e = errno;
        if (err) *err = e;
        if (fd >= 0) ::close(fd);
        return fail(os_error_text(e));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(fd);
    std::string out;
    struct stat st {};
    // The size only reserves capacity; reading stops at a zero-byte read, so a wrong reported size
    // still reads the whole file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(fd);
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> make_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return ok();
}

void remove_part_files(const std::filesystem::path& folder) {
    std::error_code ec;
    // A missing folder sets ec, so the loop never runs; an error while advancing ends it quietly.
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (!path.native().ends_with(".part")) continue;
        std::error_code type_ec;
        // symlink_status does not follow links, so a link to a folder is unlinked as a link.
        if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
        ::unlink(path.c_str());
    }
}

}  // namespace corvane

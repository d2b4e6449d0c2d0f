/*
 * Writes a whole file with POSIX calls, retrying interrupted writes and continuing short ones,
 * then fsyncs before closing.
 */
#include "update/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace corvane {

Result<void> write_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    auto failed = [fd] {
        // The error text is taken before close, which could change errno.
        auto text = last_os_error();
        ::close(fd);
        return fail(std::move(text));
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        // A short write advances the span and loops for the rest.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return failed();
    if (::close(fd) != 0) return fail(last_os_error());
    return ok();
}

}  // namespace corvane

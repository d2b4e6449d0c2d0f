/*
 * Backs InstallerFile with an anonymous memory file: create opens it, append writes chunks and
 * counts them in size_, seal fixes the mode and forbids any further change, and write_to copies it
 * to disk through a ".part" file. copy_of fills a new one from another descriptor by the same
 * append path. The counted size_, not the file's own length, bounds head and write_to, so bytes
 * must reach the file only through append.
 */
#include "update/installer_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/os_error.hpp"

namespace corvane {

Result<std::unique_ptr<InstallerFile>> InstallerFile::create() {
    int fd = ::memfd_create("held-setup", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    return std::unique_ptr<InstallerFile>(new InstallerFile(fd));
}

// Each read asks for no more than the limit leaves, so the size never passes it: with a limit of
// 100000 it reads up to 65536, then up to 34464, then stops; end of input, or a limit of 0,
// returns the bytes so far.
Result<std::unique_ptr<InstallerFile>> InstallerFile::copy_of(int from, uint64_t limit) {
    auto file = create();
    if (!file) return file;
    uint8_t chunk[1 << 16];
    for (;;) {
        const uint64_t left = limit - (*file)->size();
        if (left == 0) return file;
        ssize_t n =
            ::read(from, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) return file;
        CORVANE_TRY_VOID((*file)->append({chunk, static_cast<size_t>(n)}));
    }
}

InstallerFile::~InstallerFile() {
    ::close(fd_);
}

Result<void> InstallerFile::append(std::span<const uint8_t> chunk) {
    CORVANE_TRY_VOID(write_all(fd_, chunk));
    size_ += chunk.size();
    return ok();
}

Result<void> InstallerFile::seal() {
    // Executable for fexecve, readable for an interpreter of a "#!" script.
    if (::fchmod(fd_, 0700) != 0 ||
        ::fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return fail(last_os_error());
    return ok();
}

// A read error or an early end stops the loop and the result is cut to the bytes got; nothing
// signals the shortfall.
Bytes InstallerFile::head(size_t n) const {
    Bytes out(static_cast<size_t>(std::min<uint64_t>(n, size_)));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

Result<void> InstallerFile::write_to(const std::filesystem::path& path, mode_t mode) const {
    auto part = path;
    part += ".part";
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) return fail(last_os_error());
    auto failed = [&](int e) {
        ::close(out);
        ::unlink(part.c_str());
        return fail(os_error_text(e));
    };
    // The kernel copies: nothing passes through this process's memory.
    off_t at = 0;
    while (static_cast<uint64_t>(at) < size_) {
        // sendfile advances `at` itself and may copy less than asked, hence the loop; a return of
        // 0 before size_ is reached means the source ended short, reported as EIO.
        ssize_t n = ::sendfile(out, fd_, &at, static_cast<size_t>(size_ - at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) return failed(EIO);
    }
    // open() applies the umask; the mode asked for is the mode wanted.
    if (::fchmod(out, mode) != 0 || ::fsync(out) != 0) return failed(errno);
    if (::close(out) != 0) {
        int e = errno;
        ::unlink(part.c_str());
        return fail(os_error_text(e));
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(part.c_str());
        return fail(os_error_text(e));
    }
    return ok();
}

}  // namespace corvane

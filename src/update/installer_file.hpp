#pragma once
// An installer's bytes in a private memory file: written piece by piece as
// the download arrives, sealed before its signature is checked, and run from
// there. What runs is what was checked, and the host's own memory stays flat
// however large the installer is.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include <corvane/result.hpp>
#include "core/base64.hpp"

namespace corvane {

class InstallerFile {
  public:
    static Result<std::unique_ptr<InstallerFile>> create();
    // A copy of at most `limit` bytes of the file open at `fd`, read from
    // where it stands, not yet sealed.
    static Result<std::unique_ptr<InstallerFile>> copy_of(int fd, uint64_t limit);
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Only before seal().
    Result<void> append(std::span<const uint8_t> chunk);
    // From here on nobody, this process included, can change the bytes.
    Result<void> seal();

    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    // Up to `n` bytes from the start.
    Bytes head(size_t n) const;

    // Every byte into `path` + ".part" with `mode`, flushed to the disk and
    // renamed over `path`; the ".part" file goes again on a failure.
    Result<void> write_to(const std::filesystem::path& path, mode_t mode) const;

  private:
    explicit InstallerFile(int fd) : fd_(fd) {}
    int fd_;
    uint64_t size_ = 0;
};

}  // namespace corvane

#include "db/open_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace corvane {

namespace {

using OpenFn = int (*)(const char*, int, int);

OpenFn real_open = nullptr;
thread_local OpenGuard* t_guard = nullptr;

int guarded_open(const char* path, int flags, int mode) {
    const int fd = real_open(path, flags, mode);
    if (fd < 0 || !t_guard) return fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && t_guard->refuses(st)) {
        // Closing drops this process's record locks on that file, also the
        // host connection's; only one instance runs, so none of them guards
        // against another process.
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

bool install_open_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The cipher library stacks its VFS on the system's: the system's
        // open is the one every database, journal and WAL file goes through.
        sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) {
            fmt::print(stderr, "db: SQLite has no unix file layer to guard\n");
            return;
        }
        real_open = reinterpret_cast<OpenFn>(vfs->xGetSystemCall(vfs, "open"));
        if (!real_open ||
            vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(guarded_open)) !=
                SQLITE_OK) {
            real_open = nullptr;
            fmt::print(stderr, "db: SQLite's file opens cannot be guarded\n");
        }
    });
    return real_open != nullptr;
}

OpenGuard::OpenGuard(Refuse refuse) : refuse_(std::move(refuse)), outer_(t_guard) {
    t_guard = this;
}

OpenGuard::~OpenGuard() {
    t_guard = outer_;
}

bool OpenGuard::refuses(const struct stat& st) {
    if (!refuse_(st)) return false;
    refused_one_ = true;
    return true;
}

}  // namespace corvane

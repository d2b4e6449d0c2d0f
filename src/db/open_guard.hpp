#pragma once
// Checks every file SQLite opens, by the descriptor it got: a name checked
// before the open can be swapped for a link to another file while SQLite
// opens it, the descriptor cannot.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

#include <vector>

namespace corvane {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// Routes SQLite's own opens through the guard below, once, before the first
// connection (open_database calls it). False when SQLite's file layer cannot
// be guarded: then no guard refuses anything.
bool install_open_guard();

// While alive, every regular file SQLite opens on this thread that `refuse`
// names is closed again and the open fails (EACCES). A guard made inside
// another stands in for it until it goes; then the outer one guards again.
class OpenGuard {
  public:
    using Refuse = std::function<bool(const struct stat&)>;
    explicit OpenGuard(Refuse refuse);
    ~OpenGuard();
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

    // Whether an open was refused since the guard was made.
    bool refused_one() const { return refused_one_; }

    // For the open wrapper.
    bool refuses(const struct stat& st);

  private:
    Refuse refuse_;
    OpenGuard* outer_;
    bool refused_one_ = false;
};

}  // namespace corvane

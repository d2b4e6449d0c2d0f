/*
 * Keeps process-wide restart state behind one mutex. The shell registers a quit callback, and
 * ask_and_wait marks the restart as asked, calls that callback outside the lock and blocks until
 * loop_ended signals. run_again then replaces the process with execv on the stored program path.
 */
#include "core/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/os_error.hpp"

namespace corvane::restart {
namespace {

struct State {
    std::mutex lock;
    std::condition_variable ended_cv;
    std::function<void()> quit;
    bool ended = false;
    bool asked = false;
    // On Linux this path names the running executable, so the default re-runs this binary.
    std::string program = "/proc/self/exe";
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void set_quit(std::function<void()> quit) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.quit = std::move(quit);
    // A new loop clears ended, so it can be asked to restart again.
    s.ended = false;
}

void loop_ended() {
    auto& s = state();
    {
        std::lock_guard lock(s.lock);
        s.ended = true;
        s.quit = nullptr;
    }
    s.ended_cv.notify_all();
}

bool ask_and_wait() {
    auto& s = state();
    std::function<void()> quit;
    {
        std::lock_guard lock(s.lock);
        if (!s.quit || s.ended) return false;
        s.asked = true;
        quit = s.quit;
    }
    // quit runs without the lock because it may end the loop on this thread, and loop_ended takes
    // the same non-recursive mutex.
    quit();
    std::unique_lock lock(s.lock);
    s.ended_cv.wait(lock, [&] { return s.ended; });
    return true;
}

bool asked() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return s.asked;
}

void set_program(std::string path) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.program = std::move(path);
}

std::string run_again(std::vector<std::string> args) {
    // An empty list still gets an argv[0].
    if (args.empty()) args.push_back("corvane");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string program;
    {
        auto& s = state();
        std::lock_guard lock(s.lock);
        program = s.program;
    }
    ::execv(program.c_str(), argv.data());
    // execv returns only on failure, with errno set.
    return os_error_text(errno);
}

}  // namespace corvane::restart

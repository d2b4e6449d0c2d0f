#pragma once
// Single instance: a lock file in the app data folder tells whether another
// instance runs, from its start until everything of it is down, and a socket
// beside it carries a second launch's arguments to it where no session bus
// does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace corvane {

using SecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

class InstanceLock {
  public:
    enum class Role { Primary, Secondary };

    // Takes the lock in `folder` (created when missing). Primary: this process
    // holds it and listens for later launches; Secondary: another one does.
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& folder, Role& role);
    // Waits until `deadline` for the instance that holds the lock (one that
    // is ending) to let it go, and takes it; nullptr when the deadline came
    // first, the lock file cannot be opened, or `hand_over` gave true. Another
    // launch that waited too may take it first: each time the lock or the
    // socket changes hands, `hand_over` is asked to hand this launch to the
    // one that took it (forward below).
    static std::unique_ptr<InstanceLock> acquire_waiting(
        const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline,
        const std::function<bool()>& hand_over);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Calls `on_launch` on the main thread for every later launch.
    void listen(SecondLaunch on_launch);
    // An instance that is ending takes no more launches: they cannot hand
    // over to it, and wait for the lock instead.
    void stop_listening();

    // Hands this launch's arguments to the primary instance; false when it cannot.
    static bool forward(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        const std::string& cwd);

  private:
    InstanceLock(int fd, std::filesystem::path socket_path);
    int fd_;
    std::filesystem::path socket_path_;
    GSocketService* service_ = nullptr;
    SecondLaunch on_launch_;
};

}  // namespace corvane

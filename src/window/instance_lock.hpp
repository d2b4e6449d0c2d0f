#pragma once
// Single instance without a session bus: a lock file in the app data folder
// tells whether another instance runs, and a socket beside it carries a
// second launch's arguments to it.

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
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Calls `on_launch` on the main thread for every later launch.
    void listen(SecondLaunch on_launch);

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

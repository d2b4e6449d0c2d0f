#pragma once
// The system bus as BlueZ's clients see it. One thread ("ble-dbus") runs a
// private GLib main context with GIO's object manager client for org.bluez:
// it keeps BlueZ's objects and their properties, and its signals become
// adapter events and notification values here. The objects are read only on
// that thread (`read`); method calls are made synchronously from the calling
// thread on the same connection.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "ble/backend.hpp"
#include "ble/bluez_variant.hpp"

namespace corvane::bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

// BlueZ's objects as the object manager holds them; only on the bus thread.
class Objects {
  public:
    explicit Objects(GDBusObjectManager* manager) : manager_(manager) {}
    bool has(const std::string& path, const char* iface) const;
    // The cached property, or nothing when the object, interface or property is missing.
    Var prop(const std::string& path, const char* iface, const char* key) const;
    // The paths of every object that has `iface`, in path order.
    std::vector<std::string> with(const char* iface) const;

  private:
    GDBusObjectManager* manager_;
};

class Bus {
  public:
    // Connects to the system bus and starts the thread; the last share of
    // the answer stops the thread and joins it.
    static Result<std::shared_ptr<Bus>> open();

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // Runs `f` on the bus thread with the objects and answers what it gives.
    template <class F>
    auto read(F&& f) {
        using R = decltype(f(std::declval<const Objects&>()));
        std::optional<R> out;
        run_on_bus([&](const Objects& objects) { out.emplace(f(objects)); });
        return std::move(*out);
    }

    // Waits until `ready` holds for the objects or the deadline passes.
    template <class F>
    bool wait_until(std::chrono::steady_clock::time_point deadline, F&& ready) {
        for (;;) {
            uint64_t seen = changes();
            if (read(ready)) return true;
            std::unique_lock lock(change_mu_);
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; }))
                return false;
        }
    }

    // Every signal BlueZ sent before this call has been applied when it answers.
    Result<void> settle();

    // A method call; `timed_out` tells a time-out from other failures.
    Result<Var> call(const std::string& path, const char* iface, const char* method,
                     GVariant* params, std::chrono::milliseconds timeout,
                     bool* timed_out = nullptr);

    // The adapter's events until the adapter or the bus goes away.
    Receiver<BleEvent> watch(const std::string& adapter_path);

    uint64_t listen(const std::string& device_path, std::function<void(BleNotification)> on_value);
    void unlisten(uint64_t id);
    void mark_notifying(const std::string& char_path);

  private:
    struct Thread;
    Bus() = default;

    void run_on_bus(const std::function<void(const Objects&)>& f);
    uint64_t changes() {
        std::lock_guard lock(change_mu_);
        return changes_;
    }
    void note_change();

    // The thread's body: connects, answers `started`, runs the loop until quit.
    void run(std::function<void(Result<void>)> started);
    void quit();

    // Signal handlers, on the bus thread.
    void on_added(GDBusObject* object, GDBusInterface* iface);
    void on_removed(GDBusObject* object, GDBusInterface* iface);
    void on_changed(GDBusObject* object, GDBusProxy* iface, GVariant* changed);
    void device_event(GDBusProxy* device, BleEventKind kind);
    void send_event(const std::string& adapter, const BleEvent& event);
    void notify(const std::string& char_path, GDBusProxy* characteristic, const Var& value);
    void forget_notifying(const std::string& device_path);
    void end_all_streams();

    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    GDBusObjectManager* manager_ = nullptr;
    gulong closed_handler_ = 0;
    std::unique_ptr<Thread> thread_;

    std::mutex change_mu_;
    std::condition_variable changed_;
    uint64_t changes_ = 0;

    std::mutex watch_mu_;
    bool closed_ = false;
    std::map<std::string, std::vector<Sender<BleEvent>>> watchers_;

    std::mutex listen_mu_;
    uint64_t next_listener_ = 1;
    std::map<uint64_t, std::pair<std::string, std::function<void(BleNotification)>>> listeners_;
    std::set<std::string> notifying_;
};

}  // namespace corvane::bluez

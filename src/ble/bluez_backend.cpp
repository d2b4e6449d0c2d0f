// BlueZ over GDBus. One thread ("ble-dbus") runs a private GLib main context:
// it receives every signal, keeps the cache of BlueZ objects and turns
// changes into adapter events and notification values. Method calls are made
// synchronously from the calling thread on the same connection. The thread
// holds a share of the bus it drives; the last handle of the bus stops the
// thread and joins it.

#include "ble/bluez_backend.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ble/bluez_variant.hpp"
#include "ble/uuid.hpp"
#include "core/thread_group.hpp"

namespace corvane {

namespace {

using namespace bluez;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr uint16_t kDefaultMtu = 23;

std::string timed_out_text(std::chrono::milliseconds timeout) {
    return fmt::format("Timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

std::string uuid_text(const std::string& raw) {
    auto parsed = parse_ble_uuid(raw);
    if (parsed) return *parsed;
    std::string lower = raw;
    for (char& c : lower)
        c = static_cast<char>(g_ascii_tolower(c));
    return lower;
}

uint8_t flag_bits(const std::vector<std::string>& flags) {
    static const std::pair<const char*, uint8_t> kBits[] = {
        {"broadcast", 0x01},
        {"read", 0x02},
        {"write-without-response", 0x04},
        {"write", 0x08},
        {"notify", 0x10},
        {"indicate", 0x20},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    };
    uint8_t bits = 0;
    for (const auto& f : flags)
        for (const auto& [name, bit] : kBits)
            if (f == name) bits |= bit;
    return bits;
}

class BluezBus;

class BluezListener : public BleListener {
  public:
    BluezListener(std::weak_ptr<BluezBus> bus, uint64_t id) : bus_(std::move(bus)), id_(id) {}

    ~BluezListener() override { abort(); }
    void abort() override;

  private:
    std::weak_ptr<BluezBus> bus_;
    uint64_t id_;
};

class BluezBus {
  public:
    BluezBus() = default;
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    // Only once the thread is done with it.
    ~BluezBus() {
        if (loop_) g_main_loop_unref(loop_);
        if (ctx_) g_main_context_unref(ctx_);
    }

    // Ends the loop from inside it, so a quit before the loop runs is not lost.
    void quit() {
        if (!loop_) return;
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(idle, ctx_);
        g_source_unref(idle);
    }

    // Reads every BlueZ object into the cache. The answer is applied on the
    // bus thread, in order with the signals around it.
    Result<void> refresh() {
        auto done = std::make_shared<std::promise<Result<void>>>();
        auto answered = done->get_future();
        struct Job {
            BluezBus* bus;
            std::shared_ptr<std::promise<Result<void>>> done;
        };
        auto* job = new Job{this, done};
        g_main_context_invoke(
            ctx_,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                g_dbus_connection_call(
                    job->bus->conn_, kBluez, "/", "org.freedesktop.DBus.ObjectManager",
                    "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
                    [](GObject* source, GAsyncResult* res, gpointer data) {
                        auto* job = static_cast<Job*>(data);
                        GErrorPtr error;
                        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                                        res, out_arg(error)));
                        if (!reply) {
                            // No BlueZ on the bus is a machine without Bluetooth; a
                            // call that may not start it finds no owner for the name.
                            const std::string name = remote_error_name(error.get());
                            bool absent = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                          name == "org.freedesktop.DBus.Error.NameHasNoOwner";
                            if (absent) {
                                job->bus->replace_cache({});
                                job->done->set_value(ok());
                            } else {
                                job->done->set_value(fail(error_text(error.get())));
                            }
                        } else {
                            job->bus->apply_managed_objects(reply.get());
                            job->done->set_value(ok());
                        }
                        delete job;
                    },
                    job);
                return G_SOURCE_REMOVE;
            },
            job);
        return answered.get();
    }

    // A method call; `timed_out` tells a time-out from other failures.
    Result<Var> call(const std::string& path, const char* iface, const char* method,
                     GVariant* params, std::chrono::milliseconds timeout,
                     bool* timed_out = nullptr) {
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            conn_, kBluez, path.c_str(), iface, method, params, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr,
            out_arg(error)));
        if (reply) return Var(reply.get());  // holds a reference of its own
        if (timed_out) *timed_out = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        if (remote_error_name(error.get()) == "org.bluez.Error.AlreadyConnected")
            return Var(g_variant_new("()"));
        return fail(error_text(error.get()));
    }

    // Cache reads, under the cache lock.
    template <class F>
    auto with_cache(F&& f) {
        std::lock_guard lock(mu_);
        return f(objects_);
    }

    // Waits until `ready` holds for the cache or the deadline passes.
    template <class F>
    bool wait_cache(std::chrono::steady_clock::time_point deadline, F&& ready) {
        std::unique_lock lock(mu_);
        return changed_.wait_until(lock, deadline, [&] { return ready(objects_); });
    }

    Receiver<BleEvent> watch(const std::string& adapter_path) {
        auto [tx, rx] = make_channel<BleEvent>(4096);
        std::lock_guard lock(watch_mu_);
        if (!closed_) watchers_[adapter_path].push_back(std::move(tx));
        return std::move(rx);
    }

    uint64_t listen(const std::string& device_path, std::function<void(BleNotification)> on_value) {
        std::lock_guard lock(listen_mu_);
        uint64_t id = next_listener_++;
        listeners_[id] = {device_path, std::move(on_value)};
        return id;
    }

    void unlisten(uint64_t id) {
        std::lock_guard lock(listen_mu_);
        listeners_.erase(id);
    }

    void mark_notifying(const std::string& char_path) {
        std::lock_guard lock(listen_mu_);
        notifying_.insert(char_path);
    }

    // The thread's body: connects, answers `started`, runs the loop until quit.
    void run(std::promise<Result<void>>& started) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GErrorPtr error;
        GCharPtr address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, out_arg(error)));
        if (address) {
            conn_ = g_dbus_connection_new_for_address_sync(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, out_arg(error));
        }
        if (!conn_) {
            g_main_context_pop_thread_default(ctx_);
            started.set_value(fail(error_text(error.get())));
            return;
        }
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        subscription_ = g_dbus_connection_signal_subscribe(
            conn_, kBluez, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
               const gchar* member, GVariant* params, gpointer self) {
                static_cast<BluezBus*>(self)->on_signal(path, iface, member, params);
            },
            this, nullptr);
        // bluetoothd going away takes every object with it; when it comes back
        // it announces them again.
        owner_subscription_ = g_dbus_connection_signal_subscribe(
            conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kBluez, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer self) {
                const char* name;
                const char* old_owner;
                const char* new_owner;
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
                g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
                if (*new_owner == '\0') static_cast<BluezBus*>(self)->replace_cache({});
            },
            this, nullptr);
        closed_handler_ = g_signal_connect(
            conn_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                static_cast<BluezBus*>(self)->end_all_streams();
            }),
            this);
        loop_ = g_main_loop_new(ctx_, FALSE);
        started.set_value(ok());
        g_main_loop_run(loop_);

        g_dbus_connection_signal_unsubscribe(conn_, subscription_);
        g_dbus_connection_signal_unsubscribe(conn_, owner_subscription_);
        g_signal_handler_disconnect(conn_, closed_handler_);
        end_all_streams();
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        conn_ = nullptr;
        // Let pending callbacks of the closed connection run before the context goes.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
    }

  private:
    void replace_cache(std::map<std::string, Interfaces> objects) {
        {
            std::lock_guard lock(mu_);
            objects_ = std::move(objects);
        }
        changed_.notify_all();
    }

    void apply_managed_objects(GVariant* reply) {
        std::map<std::string, Interfaces> objects;
        GVariantPtr all(g_variant_get_child_value(reply, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, all.get());
        const char* path;
        GVariant* ifaces;
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
            GVariantPtr owned(ifaces);
            objects[path] = read_interfaces(ifaces);
        }
        replace_cache(std::move(objects));
    }

    static Interfaces read_interfaces(GVariant* ifaces) {
        Interfaces out;
        GVariantIter iter;
        g_variant_iter_init(&iter, ifaces);
        const char* name;
        GVariant* props;
        while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
            GVariantPtr owned(props);
            out[name] = read_props(props);
        }
        return out;
    }

    void on_signal(const char* path, const char* iface, const char* member, GVariant* params) {
        std::string_view i(iface), m(member);
        if (i == "org.freedesktop.DBus.ObjectManager" && m == "InterfacesAdded" &&
            g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})")))
            on_added(params);
        else if (i == "org.freedesktop.DBus.ObjectManager" && m == "InterfacesRemoved" &&
                 g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)")))
            on_removed(params);
        else if (i == "org.freedesktop.DBus.Properties" && m == "PropertiesChanged" &&
                 g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
            on_changed(path, params);
    }

    void on_added(GVariant* params) {
        const char* path;
        GVariant* ifaces;
        g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
        Interfaces added = read_interfaces(GVariantPtr(ifaces).get());
        bool device = added.count(kDeviceIface) > 0;
        {
            std::lock_guard lock(mu_);
            for (auto& [name, props] : added) {
                auto& slot = objects_[path][name];
                for (auto& [k, v] : props)
                    slot[k] = std::move(v);
            }
        }
        changed_.notify_all();
        if (device) device_event(path, BleEventKind::Discovered);
    }

    void on_removed(GVariant* params) {
        const char* path;
        GVariant* names;
        g_variant_get(params, "(&o@as)", &path, &names);
        std::vector<std::string> gone = var_strings(Var(GVariantPtr(names).get()));
        bool device = std::find(gone.begin(), gone.end(), kDeviceIface) != gone.end();
        bool adapter = std::find(gone.begin(), gone.end(), kAdapterIface) != gone.end();
        if (device) device_event(path, BleEventKind::Disconnected);
        {
            std::lock_guard lock(mu_);
            auto it = objects_.find(path);
            if (it != objects_.end()) {
                for (const auto& name : gone)
                    it->second.erase(name);
                if (it->second.empty()) objects_.erase(it);
            }
        }
        changed_.notify_all();
        if (adapter) {
            std::lock_guard lock(watch_mu_);
            watchers_.erase(path);  // the adapter's event streams end here
        }
    }

    void on_changed(const char* path, GVariant* params) {
        const char* iface;
        GVariant* changed;
        GVariant* invalidated;
        g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, &invalidated);
        GVariantPtr owned_changed(changed);
        GVariantPtr owned_invalidated(invalidated);
        Props props = read_props(changed);
        std::vector<std::string> dropped = var_strings(Var(invalidated));
        {
            std::lock_guard lock(mu_);
            auto it = objects_.find(path);
            if (it != objects_.end() && it->second.count(iface)) {
                auto& slot = it->second[iface];
                for (const auto& [k, v] : props)
                    slot[k] = v;
                for (const auto& k : dropped)
                    slot.erase(k);
            }
        }
        changed_.notify_all();

        std::string_view i(iface);
        if (i == kDeviceIface) {
            if (auto c = props.find("Connected"); c != props.end()) {
                bool up = var_bool(c->second).value_or(false);
                if (!up) forget_notifying(path);
                device_event(path, up ? BleEventKind::Connected : BleEventKind::Disconnected);
            }
            if (props.count("RSSI"))
                device_event(path, BleEventKind::Rssi);
            else if (props.count("UUIDs"))
                device_event(path, BleEventKind::Services);
            else if (props.count("ManufacturerData"))
                device_event(path, BleEventKind::ManufacturerData);
            else if (props.count("ServiceData"))
                device_event(path, BleEventKind::ServiceData);
            else if (!props.count("Connected") && !props.count("ServicesResolved"))
                device_event(path, BleEventKind::Updated);
        } else if (i == kAdapterIface) {
            if (props.count("Powered") || props.count("PowerState")) adapter_event(path);
        } else if (i == kCharIface) {
            if (auto v = props.find("Value"); v != props.end()) notify(path, v->second);
        }
    }

    void device_event(const std::string& path, BleEventKind kind) {
        std::optional<std::string> address_text;
        std::string adapter;
        {
            std::lock_guard lock(mu_);
            auto it = objects_.find(path);
            if (it == objects_.end() || !it->second.count(kDeviceIface)) return;
            const auto& props = it->second[kDeviceIface];
            if (auto a = props.find("Address"); a != props.end())
                address_text = var_string(a->second);
            if (auto a = props.find("Adapter"); a != props.end())
                adapter = var_string(a->second).value_or("");
        }
        if (!address_text) return;
        auto address = parse_bt_address(*address_text);
        if (!address) return;
        if (adapter.empty()) adapter = path.substr(0, path.rfind('/'));
        send_event(adapter, BleEvent{kind, *address});
    }

    void adapter_event(const std::string& path) {
        send_event(path, BleEvent{BleEventKind::AdapterState, {}});
    }

    void send_event(const std::string& adapter, const BleEvent& event) {
        std::lock_guard lock(watch_mu_);
        auto it = watchers_.find(adapter);
        if (it == watchers_.end()) return;
        auto& senders = it->second;
        // A full queue drops the event: the loop's tick looks at the links anyway.
        std::erase_if(senders, [&](Sender<BleEvent>& tx) {
            return tx.try_send(event) == SendStatus::Closed;
        });
    }

    void notify(const std::string& char_path, const Var& value) {
        std::string uuid;
        std::string device;
        {
            std::lock_guard lock(mu_);
            auto it = objects_.find(char_path);
            if (it == objects_.end()) return;
            uuid = uuid_text(var_string(it->second[kCharIface]["UUID"]).value_or(""));
            for (std::string p = char_path;
                 p.rfind('/') != 0 && p.rfind('/') != std::string::npos;) {
                p = p.substr(0, p.rfind('/'));
                auto d = objects_.find(p);
                if (d != objects_.end() && d->second.count(kDeviceIface)) {
                    device = p;
                    break;
                }
            }
        }
        if (device.empty()) return;
        Bytes bytes = var_bytes(value);
        std::lock_guard lock(listen_mu_);
        if (!notifying_.count(char_path)) return;
        for (auto& [id, listener] : listeners_)
            if (listener.first == device) listener.second(BleNotification{uuid, bytes});
    }

    void forget_notifying(const std::string& device_path) {
        std::lock_guard lock(listen_mu_);
        std::erase_if(notifying_, [&](const std::string& p) { return under(p, device_path); });
    }

    void end_all_streams() {
        std::lock_guard lock(watch_mu_);
        closed_ = true;
        watchers_.clear();
    }

    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    guint subscription_ = 0;
    guint owner_subscription_ = 0;
    gulong closed_handler_ = 0;

    std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, Interfaces> objects_;

    std::mutex watch_mu_;
    bool closed_ = false;
    std::map<std::string, std::vector<Sender<BleEvent>>> watchers_;

    std::mutex listen_mu_;
    uint64_t next_listener_ = 1;
    std::map<uint64_t, std::pair<std::string, std::function<void(BleNotification)>>> listeners_;
    std::set<std::string> notifying_;
};

// The bus with the thread that drives it. What the adapters and peripherals
// share is a pointer to the bus that owns the handle: the last of them to go
// ends the loop and joins the thread.
class BusHandle {
  public:
    static Result<std::shared_ptr<BluezBus>> open() {
        auto handle = std::shared_ptr<BusHandle>(new BusHandle());
        std::promise<Result<void>> started;
        auto ready = started.get_future();
        auto thread = handle->thread_.start("ble-dbus",
                                            [bus = handle->bus_, &started] { bus->run(started); });
        if (!thread) return fail(thread.error());
        auto r = ready.get();
        if (!r) return std::move(r).take_error();  // the thread has ended; the group joins it
        BluezBus* bus = handle->bus_.get();
        return std::shared_ptr<BluezBus>(std::move(handle), bus);
    }
    BusHandle(const BusHandle&) = delete;
    BusHandle& operator=(const BusHandle&) = delete;
    ~BusHandle() {
        bus_->quit();
        thread_.join_all();
    }

  private:
    BusHandle() = default;
    std::shared_ptr<BluezBus> bus_ = std::make_shared<BluezBus>();
    ThreadGroup thread_;  // after the bus: joined before the handle's share of it goes
};

void BluezListener::abort() {
    if (auto bus = bus_.lock()) bus->unlisten(id_);
    bus_.reset();
}

class BluezPeripheral : public BlePeripheral {
  public:
    BluezPeripheral(std::shared_ptr<BluezBus> bus, std::string path, BtAddress address)
        : bus_(std::move(bus)), path_(std::move(path)), address_(address) {}

    BtAddress address() const override { return address_; }

    Result<std::optional<PeripheralProps>> properties() override {
        return bus_->with_cache([&](const auto& objects) -> std::optional<PeripheralProps> {
            auto o = objects.find(path_);
            if (o == objects.end() || !o->second.count(kDeviceIface)) return std::nullopt;
            const Props& p = o->second.at(kDeviceIface);
            auto get = [&](const char* key) -> Var {
                auto it = p.find(key);
                return it == p.end() ? Var() : it->second;
            };
            PeripheralProps props;
            props.address = address_;
            if (auto type = var_string(get("AddressType"))) props.random = *type == "random";
            props.name = var_string(get("Name"));
            Var rssi = get("RSSI");
            if (rssi && g_variant_is_of_type(rssi.get(), G_VARIANT_TYPE_INT16))
                props.rssi = g_variant_get_int16(rssi.get());
            props.services = var_strings(get("UUIDs"));
            return props;
        });
    }

    Result<bool> is_connected() override {
        return bus_->with_cache([&](const auto& objects) {
            const Var* v = find_prop(objects, path_, kDeviceIface, "Connected");
            return v && var_bool(*v).value_or(false);
        });
    }

    Result<void> connect(std::chrono::milliseconds timeout) override {
        bool timed_out = false;
        auto r = bus_->call(path_, kDeviceIface, "Connect", nullptr, timeout, &timed_out);
        if (!r) return fail(timed_out ? timed_out_text(timeout) : r.error());
        // The answer can overtake the signals before it; a fresh read brings
        // the cache up to the connected state.
        return bus_->refresh();
    }

    Result<void> discover_services(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        bool down = false;
        bool resolved = bus_->wait_cache(deadline, [&](const auto& objects) {
            const Var* c = find_prop(objects, path_, kDeviceIface, "Connected");
            if (!c || !var_bool(*c).value_or(false)) {
                down = true;
                return true;
            }
            const Var* v = find_prop(objects, path_, kDeviceIface, "ServicesResolved");
            return v && var_bool(*v).value_or(false);
        });
        if (down) return fail("the device disconnected");
        if (!resolved) return fail(timed_out_text(timeout));
        return bus_->refresh();
    }

    std::vector<GattCharacteristic> characteristics() override {
        auto list = bus_->with_cache([&](const auto& objects) {
            std::vector<GattCharacteristic> out;
            for (const auto& [path, ifaces] : objects) {
                if (!under(path, path_) || !ifaces.count(kCharIface)) continue;
                const Props& p = ifaces.at(kCharIface);
                GattCharacteristic c;
                c.handle = path;
                if (auto u = p.find("UUID"); u != p.end())
                    c.uuid = uuid_text(var_string(u->second).value_or(""));
                if (auto f = p.find("Flags"); f != p.end())
                    c.properties = flag_bits(var_strings(f->second));
                std::string service = path.substr(0, path.rfind('/'));
                if (auto s = p.find("Service"); s != p.end())
                    service = var_string(s->second).value_or(service);
                if (const Var* su = find_prop(objects, service, kServiceIface, "UUID"))
                    c.service = uuid_text(var_string(*su).value_or(""));
                out.push_back(std::move(c));
            }
            return out;
        });
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return std::tie(a.uuid, a.service, a.handle) < std::tie(b.uuid, b.service, b.handle);
        });
        return list;
    }

    uint16_t mtu() override {
        return bus_->with_cache([&](const auto& objects) {
            uint16_t mtu = 0;
            for (const auto& [path, ifaces] : objects) {
                if (!under(path, path_) || !ifaces.count(kCharIface)) continue;
                const Var* v = find_prop(objects, path, kCharIface, "MTU");
                if (v && g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT16))
                    mtu = std::max<uint16_t>(mtu, g_variant_get_uint16(v->get()));
            }
            return mtu ? mtu : kDefaultMtu;
        });
    }

    BleCall write(const GattCharacteristic& c, const Bytes& value, bool with_response,
                  std::chrono::milliseconds timeout) override {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type",
                              g_variant_new_string(with_response ? "request" : "command"));
        GVariant* params =
            g_variant_new("(@ay@a{sv})", bytes_variant(value), g_variant_builder_end(&options));
        bool timed_out = false;
        auto r = bus_->call(c.handle, kCharIface, "WriteValue", params, timeout, &timed_out);
        return finish(r, timed_out);
    }

    BleCall subscribe(const GattCharacteristic& c, std::chrono::milliseconds timeout) override {
        // Marked first, so a value that comes right after the answer is not lost.
        bus_->mark_notifying(c.handle);
        bool timed_out = false;
        auto r = bus_->call(c.handle, kCharIface, "StartNotify", nullptr, timeout, &timed_out);
        return finish(r, timed_out);
    }

    Result<std::unique_ptr<BleListener>> notifications(
        std::function<void(BleNotification)> on_value) override {
        uint64_t id = bus_->listen(path_, std::move(on_value));
        return std::unique_ptr<BleListener>(std::make_unique<BluezListener>(bus_, id));
    }

    Result<void> disconnect() override {
        auto r = bus_->call(path_, kDeviceIface, "Disconnect", nullptr, std::chrono::seconds(10));
        if (!r) return std::move(r).take_error();
        return ok();
    }

  private:
    static BleCall finish(const Result<Var>& r, bool timed_out) {
        if (r) return {};
        return BleCall{false, timed_out, r.error()};
    }

    std::shared_ptr<BluezBus> bus_;
    std::string path_;
    BtAddress address_;
};

class BluezAdapter : public BleAdapter {
  public:
    BluezAdapter(std::shared_ptr<BluezBus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}

    Result<AdapterPower> power() override {
        return bus_->with_cache([&](const auto& objects) -> Result<AdapterPower> {
            auto o = objects.find(path_);
            if (o == objects.end() || !o->second.count(kAdapterIface))
                return fail("the Bluetooth adapter was removed");
            if (const Var* s = find_prop(objects, path_, kAdapterIface, "PowerState")) {
                auto state = var_string(*s).value_or("");
                if (state == "on") return AdapterPower::On;
                if (state == "off") return AdapterPower::Off;
                return AdapterPower::Other;
            }
            const Var* p = find_prop(objects, path_, kAdapterIface, "Powered");
            if (!p) return AdapterPower::Other;
            return var_bool(*p).value_or(false) ? AdapterPower::On : AdapterPower::Off;
        });
    }

    Result<void> start_scan() override {
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
        auto r =
            bus_->call(path_, kAdapterIface, "SetDiscoveryFilter",
                       g_variant_new("(@a{sv})", g_variant_builder_end(&filter)), kCallTimeout);
        if (!r) return std::move(r).take_error();
        auto s = bus_->call(path_, kAdapterIface, "StartDiscovery", nullptr, kCallTimeout);
        if (!s) return std::move(s).take_error();
        return ok();
    }

    Result<void> stop_scan() override {
        auto r = bus_->call(path_, kAdapterIface, "StopDiscovery", nullptr, kCallTimeout);
        if (!r) return std::move(r).take_error();
        return ok();
    }

    Result<std::shared_ptr<BlePeripheral>> peripheral(const BtAddress& address) override {
        const std::string wanted = bt_address_text(address);
        auto path = bus_->with_cache([&](const auto& objects) -> std::optional<std::string> {
            for (const auto& [path, ifaces] : objects) {
                if (!under(path, path_)) continue;
                const Var* a = find_prop(objects, path, kDeviceIface, "Address");
                auto text = a ? var_string(*a) : std::nullopt;
                if (text && g_ascii_strcasecmp(text->c_str(), wanted.c_str()) == 0) return path;
            }
            return std::nullopt;
        });
        if (!path) return fail(fmt::format("no device {} is known", wanted));
        return std::shared_ptr<BlePeripheral>(
            std::make_shared<BluezPeripheral>(bus_, *path, address));
    }

    Result<Receiver<BleEvent>> events() override {
        bool present = bus_->with_cache([&](const auto& objects) {
            auto o = objects.find(path_);
            return o != objects.end() && o->second.count(kAdapterIface) > 0;
        });
        if (!present) return fail("the Bluetooth adapter was removed");
        return bus_->watch(path_);
    }

  private:
    static constexpr std::chrono::milliseconds kCallTimeout{10000};
    std::shared_ptr<BluezBus> bus_;
    std::string path_;
};

class BluezBackend : public BleBackend {
  public:
    Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override {
        std::lock_guard lock(mu_);
        if (!bus_) {
            auto bus = BusHandle::open();
            if (!bus) return std::move(bus).take_error();
            bus_ = std::move(bus).value();
        }
        CORVANE_TRY_VOID(bus_->refresh());
        auto paths = bus_->with_cache([](const auto& objects) {
            std::vector<std::string> out;
            for (const auto& [path, ifaces] : objects)
                if (ifaces.count(kAdapterIface)) out.push_back(path);
            return out;
        });
        std::vector<std::shared_ptr<BleAdapter>> out;
        for (auto& p : paths)
            out.push_back(std::make_shared<BluezAdapter>(bus_, std::move(p)));
        return out;
    }

  private:
    std::mutex mu_;
    std::shared_ptr<BluezBus> bus_;
};

}  // namespace

std::shared_ptr<BleBackend> make_bluez_backend() {
    return std::make_shared<BluezBackend>();
}

}  // namespace corvane

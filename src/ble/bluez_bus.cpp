/*
 * Runs the GDBus object manager client for org.bluez on its own thread with a private GLib main
 * context and gives other threads access to it. Reads move onto that thread through run_on_bus,
 * which blocks the caller until the job has run. Signal handlers on the same thread turn object
 * and property changes into per-adapter BleEvent streams and characteristic values into listener
 * callbacks. They also bump a change counter that wait_until sleeps on. Method calls skip the loop
 * and block the calling thread on the shared connection. ctx_, conn_ and manager_ are set by run
 * on the bus thread, so nothing else may be used before open returns.
 */
#include "ble/bluez_bus.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "core/thread_util.hpp"
#include "core/worker.hpp"

namespace corvane::bluez {

namespace {

// g_dbus_object_manager_get_interface returns a new reference or null, and the GObjectPtr is given
// that reference.
GObjectPtr<GDBusProxy> proxy_of(GDBusObjectManager* manager, const std::string& path,
                                const char* iface) {
    return GObjectPtr<GDBusProxy>(reinterpret_cast<GDBusProxy*>(
        g_dbus_object_manager_get_interface(manager, path.c_str(), iface)));
}

// A null proxy (missing object or interface) gives an empty Var, and so does a property that is
// not in the proxy's cache.
Var cached(GDBusProxy* proxy, const char* key) {
    if (!proxy) return {};
    GVariantPtr value(g_dbus_proxy_get_cached_property(proxy, key));  // a reference of ours
    return Var(value.get());  // holds a reference of its own
}

// The first "/"-separated ancestor of `path` that is a device.
std::string device_above(GDBusObjectManager* manager, std::string path) {
    // Cuts one path segment per step and stops at the first ancestor with Device1. For example,
    // /org/bluez/hci0/dev_X/service0010/char0012 tries .../service0010 and then .../dev_X. The
    // search gives up with an empty string once no slash is left past the first character.
    for (auto cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/')) {
        path.resize(cut);
        if (proxy_of(manager, path, kDeviceIface)) return path;
    }
    return {};
}

}  // namespace

bool Objects::has(const std::string& path, const char* iface) const {
    return static_cast<bool>(proxy_of(manager_, path, iface));
}

Var Objects::prop(const std::string& path, const char* iface, const char* key) const {
    return cached(proxy_of(manager_, path, iface).get(), key);
}

std::vector<std::string> Objects::with(const char* iface) const {
    std::vector<std::string> out;
    // The list and each object in it are references of ours, released together by
    // g_list_free_full. The sort makes callers' "first match" choices deterministic.
    GList* objects = g_dbus_object_manager_get_objects(manager_);
    for (GList* l = objects; l; l = l->next) {
        auto* object = G_DBUS_OBJECT(l->data);
        GObjectPtr<GDBusInterface> found(g_dbus_object_get_interface(object, iface));
        if (found) out.emplace_back(g_dbus_object_get_object_path(object));
    }
    g_list_free_full(objects, g_object_unref);
    std::sort(out.begin(), out.end());
    return out;
}

struct Bus::Thread {
    Worker thread;
};

Result<std::shared_ptr<Bus>> Bus::open() {
    // The Bus exists before the thread so the thread can work through its raw pointer. started
    // lives on this frame and stays valid, because open blocks on ready until run or the catch has
    // set it.
    std::shared_ptr<Bus> bus(new Bus());
    std::promise<Result<void>> started;
    auto ready = started.get_future();
    bus->thread_ = std::make_unique<Thread>();
    auto thread_started =
        bus->thread_->thread.start("ble-dbus", [b = bus.get(), &started](std::stop_token) {
            // Keeps the catch from setting the promise a second time when run throws after it has
            // already reported success.
            bool answered = false;
            try {
                b->run([&](Result<void> r) {
                    answered = true;
                    started.set_value(std::move(r));
                });
            } catch (...) {
                note_caught("the bus loop ended on an exception");
                if (!answered) started.set_value(fail(caught_text()));
            }
        });
    if (!thread_started) {
        // thread_ is cleared when the worker never started, so ~Bus does not try to stop it.
        bus->thread_.reset();
        return std::move(thread_started).take_error();
    }
    CORVANE_TRY_VOID(ready.get());  // a failed start has ended the thread; the bus joins it
    return bus;
}

// quit makes g_main_loop_run return so run can tear down the manager and connection. The thread is
// stopped before the loop and context are unreferenced, because run uses both until it returns.
Bus::~Bus() {
    quit();
    if (thread_) thread_->thread.stop();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
}

// Ends the loop from inside it, so a quit before the loop runs is not lost.
void Bus::quit() {
    // loop_ stays null when run failed before creating it, and then there is no loop to end.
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

// job and f live on this frame; done.wait keeps them alive until the callback has finished with
// them. When called on the bus thread, which owns ctx_, g_main_context_invoke runs the callback at
// once instead of queuing it.
void Bus::run_on_bus(const std::function<void(const Objects&)>& f) {
    struct Job {
        Bus* bus;
        const std::function<void(const Objects&)>* f;
        std::promise<void> done;
    } job{this, &f, {}};
    auto done = job.done.get_future();
    g_main_context_invoke(
        ctx_,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            (*job->f)(Objects(job->bus->manager_));
            job->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
}

// wait_until compares the counter with the value it saw before its read, so a change that lands
// between the read and the wait still wakes it.
void Bus::note_change() {
    {
        std::lock_guard lock(change_mu_);
        ++changes_;
    }
    changed_.notify_all();
}

Result<void> Bus::settle() {
    // A round trip to bluetoothd made from the bus thread: its answer comes
    // after every signal that left bluetoothd before it.
    struct Job {
        Bus* bus;
        std::promise<Result<void>> done;
    } job{this, {}};
    auto answered = job.done.get_future();
    g_main_context_invoke(
        ctx_,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            // The call is started without blocking the bus thread. Signals queued on the
            // connection ahead of the reply are dispatched before this callback runs, while the
            // caller blocks on answered for up to 10000 ms.
            g_dbus_connection_call(
                job->bus->conn_, kBluez, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
                [](GObject* source, GAsyncResult* res, gpointer data) {
                    auto* job = static_cast<Job*>(data);
                    GErrorPtr error;
                    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res,
                                                                    out_arg(error)));
                    if (reply) return job->done.set_value(ok());
                    // No BlueZ on the bus is a machine without Bluetooth; a call
                    // that may not start it finds no owner for the name.
                    const std::string name = remote_error_name(error.get());
                    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
                        return job->done.set_value(ok());
                    job->done.set_value(fail(error_text(error.get())));
                },
                job);
            return G_SOURCE_REMOVE;
        },
        &job);
    return answered.get();
}

// Runs on the calling thread, so the bus thread keeps dispatching signals while this waits.
// BlueZ's AlreadyConnected error is turned into success with an empty tuple, so connecting a
// connected device succeeds. timed_out is written only when no reply came, so callers must set it
// first.
Result<Var> Bus::call(const std::string& path, const char* iface, const char* method,
                      GVariant* params, std::chrono::milliseconds timeout, bool* timed_out) {
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(conn_, kBluez, path.c_str(), iface, method,
                                                  params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(timeout.count()), nullptr,
                                                  out_arg(error)));
    if (reply) return Var(reply.get());  // holds a reference of its own
    if (timed_out) *timed_out = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (remote_error_name(error.get()) == "org.bluez.Error.AlreadyConnected")
        return Var(g_variant_new("()"));
    return fail(error_text(error.get()));
}

// Each call makes a new channel bounded at 4096 events, and one adapter may have many watchers.
// Once closed_ is set, the sender is not kept, so nothing is ever sent to the returned receiver.
Receiver<BleEvent> Bus::watch(const std::string& adapter_path) {
    auto [tx, rx] = make_channel<BleEvent>(4096);
    std::lock_guard lock(watch_mu_);
    if (!closed_) watchers_[adapter_path].push_back(std::move(tx));
    return std::move(rx);
}

uint64_t Bus::listen(const std::string& device_path,
                     std::function<void(BleNotification)> on_value) {
    std::lock_guard lock(listen_mu_);
    // Ids start at 1 and only grow, so an id freed by unlisten is never handed out again.
    uint64_t id = next_listener_++;
    listeners_[id] = {device_path, std::move(on_value)};
    return id;
}

void Bus::unlisten(uint64_t id) {
    std::lock_guard lock(listen_mu_);
    listeners_.erase(id);
}

// A characteristic's Value changes reach listeners only after it is marked here. forget_notifying
// clears the marks when the device disconnects.
void Bus::mark_notifying(const std::string& char_path) {
    std::lock_guard lock(listen_mu_);
    notifying_.insert(char_path);
}

void Bus::run(std::function<void(Result<void>)> started) {
    // The context becomes this thread's default before the connection and manager are built, so
    // their signals and async callbacks are dispatched by this loop.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GErrorPtr error;
    // Connecting by address yields a connection owned by this Bus, which teardown closes without
    // touching any other user of the system bus.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, out_arg(error)));
    if (address) {
        conn_ = g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, out_arg(error));
    }
    if (conn_) {
        // Keeps a closed connection from exiting the process; the closed handler ends the event
        // streams instead.
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        // Made on this thread, so its signals come to this thread's context.
        // bluetoothd going away takes every object with it; when it comes back
        // the client reads them again.
        manager_ = g_dbus_object_manager_client_new_sync(
            conn_, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START, kBluez, "/", nullptr,
            nullptr, nullptr, nullptr, out_arg(error));
    }
    // A failed address lookup, connection or manager leaves error set by the step that failed.
    // started gets that error and the thread ends without ever creating loop_.
    if (!manager_) {
        if (conn_) g_object_unref(conn_);
        conn_ = nullptr;
        g_main_context_pop_thread_default(ctx_);
        started(fail(error_text(error.get())));
        return;
    }
    // Every handler gets this Bus as user data, which is how teardown disconnects them all before
    // the manager is released.
    g_signal_connect(manager_, "object-added",
                     G_CALLBACK(+[](GDBusObjectManager*, GDBusObject* object, gpointer self) {
                         static_cast<Bus*>(self)->on_added(object, nullptr);
                     }),
                     this);
    g_signal_connect(
        manager_, "interface-added",
        G_CALLBACK(+[](GDBusObjectManager*, GDBusObject* object, GDBusInterface* iface,
                       gpointer self) { static_cast<Bus*>(self)->on_added(object, iface); }),
        this);
    g_signal_connect(manager_, "object-removed",
                     G_CALLBACK(+[](GDBusObjectManager*, GDBusObject* object, gpointer self) {
                         static_cast<Bus*>(self)->on_removed(object, nullptr);
                     }),
                     this);
    g_signal_connect(
        manager_, "interface-removed",
        G_CALLBACK(+[](GDBusObjectManager*, GDBusObject* object, GDBusInterface* iface,
                       gpointer self) { static_cast<Bus*>(self)->on_removed(object, iface); }),
        this);
    g_signal_connect(
        manager_, "interface-proxy-properties-changed",
        G_CALLBACK(+[](GDBusObjectManagerClient*, GDBusObjectProxy* object, GDBusProxy* iface,
                       GVariant* changed, const gchar* const*, gpointer self) {
            static_cast<Bus*>(self)->on_changed(G_DBUS_OBJECT(object), iface, changed);
        }),
        this);
    closed_handler_ = g_signal_connect(
        conn_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
            static_cast<Bus*>(self)->end_all_streams();
        }),
        this);
    // loop_ exists before started reports success, so a quit issued right after open returns finds
    // it. The idle source then waits in ctx_ until the loop runs.
    loop_ = g_main_loop_new(ctx_, FALSE);
    started(ok());
    g_main_loop_run(loop_);

    // Handlers go before the manager, and the closed handler goes before close_sync, so closing
    // does not call end_all_streams again through the signal.
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
    manager_ = nullptr;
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

// A whole object (`iface` null) or one interface of it came or went.
void Bus::on_added(GDBusObject* object, GDBusInterface* iface) {
    // For a whole new object, Device1 is looked up on it. For a new interface, it counts only if
    // its name is Device1. Either way a new device sends Discovered, while adapter and GATT
    // objects only bump the counter.
    note_change();
    GObjectPtr<GDBusInterface> device(iface ? G_DBUS_INTERFACE(g_object_ref(iface))
                                            : g_dbus_object_get_interface(object, kDeviceIface));
    if (device &&
        g_str_equal(g_dbus_proxy_get_interface_name(G_DBUS_PROXY(device.get())), kDeviceIface))
        device_event(G_DBUS_PROXY(device.get()), BleEventKind::Discovered);
}

void Bus::on_removed(GDBusObject* object, GDBusInterface* iface) {
    note_change();
    // For a removed object, the named interface is looked up on that object. For a removed
    // interface, it is returned only when its name matches, with a reference of ours either way.
    auto gone = [&](const char* name) -> GObjectPtr<GDBusInterface> {
        if (!iface) return GObjectPtr<GDBusInterface>(g_dbus_object_get_interface(object, name));
        if (!g_str_equal(g_dbus_proxy_get_interface_name(G_DBUS_PROXY(iface)), name)) return {};
        return GObjectPtr<GDBusInterface>(G_DBUS_INTERFACE(g_object_ref(iface)));
    };
    if (auto device = gone(kDeviceIface))
        device_event(G_DBUS_PROXY(device.get()), BleEventKind::Disconnected);
    // Dropping every sender for this path ends each stream that watch handed out for the adapter.
    if (gone(kAdapterIface)) {
        std::lock_guard lock(watch_mu_);
        watchers_.erase(g_dbus_object_get_object_path(object));  // its event streams end here
    }
}

void Bus::on_changed(GDBusObject* object, GDBusProxy* iface, GVariant* changed) {
    // The first key present, in the order RSSI, UUIDs, ManufacturerData, ServiceData, picks a
    // single extra event: a change of both RSSI and ManufacturerData sends only Rssi. A change
    // carrying only Connected or ServicesResolved sends no Updated.
    note_change();
    const std::string path = g_dbus_object_get_object_path(object);
    std::string_view i = g_dbus_proxy_get_interface_name(iface);
    Props props = read_props(changed);
    if (i == kDeviceIface) {
        if (auto c = props.find("Connected"); c != props.end()) {
            bool up = var_bool(c->second).value_or(false);
            // Clearing the marks means that after a reconnect, values flow again only once
            // subscribe marks the characteristics anew.
            if (!up) forget_notifying(path);
            device_event(iface, up ? BleEventKind::Connected : BleEventKind::Disconnected);
        }
        if (props.count("RSSI"))
            device_event(iface, BleEventKind::Rssi);
        else if (props.count("UUIDs"))
            device_event(iface, BleEventKind::Services);
        else if (props.count("ManufacturerData"))
            device_event(iface, BleEventKind::ManufacturerData);
        else if (props.count("ServiceData"))
            device_event(iface, BleEventKind::ServiceData);
        else if (!props.count("Connected") && !props.count("ServicesResolved"))
            device_event(iface, BleEventKind::Updated);
    } else if (i == kAdapterIface) {
        if (props.count("Powered") || props.count("PowerState"))
            send_event(path, BleEvent{BleEventKind::AdapterState, {}});
    } else if (i == kCharIface) {
        if (auto v = props.find("Value"); v != props.end()) notify(path, iface, v->second);
    }
}

// Events are keyed by adapter path: the device's Adapter property, or else the device path with
// its last segment cut, so /org/bluez/hci0/dev_X gives /org/bluez/hci0. A missing or unparseable
// Address sends nothing.
void Bus::device_event(GDBusProxy* device, BleEventKind kind) {
    auto address_text = var_string(cached(device, "Address"));
    if (!address_text) return;
    auto address = parse_bt_address(*address_text);
    if (!address) return;
    std::string adapter = var_string(cached(device, "Adapter")).value_or("");
    if (adapter.empty()) {
        std::string path = g_dbus_proxy_get_object_path(device);
        adapter = path.substr(0, path.rfind('/'));
    }
    send_event(adapter, BleEvent{kind, *address});
}

// Events for an adapter nobody watches are discarded. A sender whose receiver reports Closed is
// removed during the same pass.
void Bus::send_event(const std::string& adapter, const BleEvent& event) {
    std::lock_guard lock(watch_mu_);
    auto it = watchers_.find(adapter);
    if (it == watchers_.end()) return;
    // A full queue drops the event: the loop's tick looks at the links anyway.
    std::erase_if(it->second,
                  [&](Sender<BleEvent>& tx) { return tx.try_send(event) == SendStatus::Closed; });
}

void Bus::notify(const std::string& char_path, GDBusProxy* characteristic, const Var& value) {
    // The device is found by walking up the characteristic path. Listener callbacks run on the bus
    // thread with listen_mu_ held, and each listener on that device gets the UUID and the bytes.
    const std::string device = device_above(manager_, char_path);
    if (device.empty()) return;
    const std::string uuid = uuid_text(var_string(cached(characteristic, "UUID")).value_or(""));
    Bytes bytes = var_bytes(value);
    std::lock_guard lock(listen_mu_);
    if (!notifying_.count(char_path)) return;
    for (auto& [id, listener] : listeners_)
        if (listener.first == device) listener.second(BleNotification{uuid, bytes});
}

void Bus::forget_notifying(const std::string& device_path) {
    std::lock_guard lock(listen_mu_);
    // Uses the same under() prefix test as the lookups, so every characteristic of the device
    // loses its mark.
    std::erase_if(notifying_, [&](const std::string& p) { return under(p, device_path); });
}

// Called both by the connection's closed signal and at teardown. Both calls leave the same state:
// no watchers, and closed_ set so later watch calls keep no sender.
void Bus::end_all_streams() {
    std::lock_guard lock(watch_mu_);
    closed_ = true;
    watchers_.clear();
}

}  // namespace corvane::bluez

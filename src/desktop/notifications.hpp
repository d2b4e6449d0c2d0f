#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session
// bus (GDBus). A click on a shown notification (its "default" action) shows the
// main window and emits "notification-clicked" {data}. The click arrives on the
// default main context, which is the shell's main thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace corvane {

struct Notification {
    std::string title;
    std::string body;
    std::optional<std::string> data;
};

class Notifier {
  public:
    // `show_main_window` runs on the main thread before the event is emitted.
    explicit Notifier(std::function<void()> show_main_window);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Blocking. Tries with the app id as the desktop entry, then once without it.
    Result<void> show(const Notification& n, EventSink& events);

    // What a signal subscription points at: emptied before the notifier goes, so
    // a signal still queued on the main context finds nobody.
    struct SignalTarget {
        std::mutex mu;
        Notifier* notifier = nullptr;
    };

  private:
    struct Pending {
        std::optional<std::string> data;
        EventSink* events;
    };

    Result<GDBusConnection*> connection();
    bool reads_markup(GDBusConnection* bus);
    Result<uint32_t> send(const Notification& n, bool with_app_id);
    static void on_bus_signal(GDBusConnection*, const char*, const char*, const char*,
                              const char* signal, GVariant* params, void* target);
    void on_signal(std::string_view signal, GVariant* params);
    void clicked(uint32_t id);
    void closed(uint32_t id);

    std::function<void()> show_main_window_;
    std::mutex mu_;
    GDBusConnection* bus_ = nullptr;
    std::optional<bool> markup_;  // the server reads the body as markup
    unsigned subscription_ = 0;
    std::shared_ptr<SignalTarget> target_;
    std::map<uint32_t, Pending> shown_;
};

}  // namespace corvane

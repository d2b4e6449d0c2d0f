#pragma once
// Events to the page: any thread emits without blocking; one main-thread
// drain hands every queued event, in order, to the page in one script.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace corvane {

class PageEventQueue : public EventSink {
  public:
    // Runs a function later on the main thread (never waits for it).
    using Schedule = std::function<void(std::function<void()>)>;
    // Delivers one batch script on the main thread.
    using Deliver = std::function<void(const std::string& script)>;

    PageEventQueue(Schedule schedule, Deliver deliver);

    void emit(std::string_view name, nlohmann::ordered_json payload) override;

    // Stops delivering; events emitted later are dropped.
    void close();

  private:
    struct Shared {
        std::mutex mu;
        std::vector<std::string> pending;  // "[name,payload]" texts
        bool scheduled = false;
        bool closed = false;
        Deliver deliver;
    };
    static void drain(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    Schedule schedule_;
};

// The script that hands a batch of "[name,payload]" texts to the page.
std::string event_batch_script(const std::vector<std::string>& events);

}  // namespace corvane

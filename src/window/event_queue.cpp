#include "window/event_queue.hpp"

#include "window/bridge_protocol.hpp"

namespace corvane {

PageEventQueue::PageEventQueue(Schedule schedule, Deliver deliver)
    : shared_(std::make_shared<Shared>()), schedule_(std::move(schedule)) {
    shared_->deliver = std::move(deliver);
}

void PageEventQueue::emit(std::string_view name, nlohmann::ordered_json payload) {
    // Serialised here, on the emitting thread, to keep the main thread's share small.
    std::string item = "[" + safe_dump(nlohmann::json(name)) + "," + safe_dump(payload) + "]";
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->closed) return;
        shared_->pending.push_back(std::move(item));
        if (shared_->scheduled) return;
        shared_->scheduled = true;
    }
    schedule_([shared = shared_] { drain(shared); });
}

void PageEventQueue::close() {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->pending.clear();
}

void PageEventQueue::drain(const std::shared_ptr<Shared>& shared) {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(shared->mu);
        batch.swap(shared->pending);
        shared->scheduled = false;
        if (shared->closed) return;
    }
    if (!batch.empty()) shared->deliver(event_batch_script(batch));
}

std::string event_batch_script(const std::vector<std::string>& events) {
    std::string script = "window.__corvaneEvents && window.__corvaneEvents([";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i) script += ',';
        script += events[i];
    }
    script += "]);";
    return script;
}

}  // namespace corvane

#include "window/event_queue.hpp"

#include "window/bridge_protocol.hpp"

namespace corvane {

PageEventQueue::PageEventQueue(Schedule schedule, Deliver deliver)
    : shared_(std::make_shared<Shared>()), schedule_(std::move(schedule)) {
    shared_->deliver = std::move(deliver);
}

void PageEventQueue::emit(std::string_view name, nlohmann::ordered_json payload) {
    // Serialised here, on the emitting thread, to keep the main thread's share
    // small; a large payload's text is copied once more, into the item.
    const std::string body = safe_dump(payload);
    std::string item;
    item.reserve(name.size() + body.size() + 8);
    item += '[';
    item += safe_dump(nlohmann::json(name));
    item += ',';
    item += body;
    item += ']';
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
    constexpr std::string_view head = "window.__corvaneEvents && window.__corvaneEvents([";
    constexpr std::string_view tail = "]);";
    // Sized first: a batch of large events is copied once, on the main thread.
    size_t size = head.size() + tail.size() + events.size();
    for (const auto& e : events)
        size += e.size();
    std::string script;
    script.reserve(size);
    script += head;
    for (size_t i = 0; i < events.size(); ++i) {
        if (i) script += ',';
        script += events[i];
    }
    script += tail;
    return script;
}

}  // namespace corvane

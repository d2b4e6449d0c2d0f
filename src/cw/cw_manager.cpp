#include "cw/cw_manager.hpp"

#include "send/sending.hpp"

namespace corvane {

CwListener::CwListener(std::shared_ptr<ListenInputs> inputs, std::string source,
                       std::shared_ptr<CwStatus> status, std::jthread thread)
    : inputs_(std::move(inputs)),
      source_(std::move(source)),
      status_(std::move(status)),
      thread_(std::move(thread)) {}

void CwListener::stop() {
    // Closing its channel ends the thread, with the over's final event.
    remove_listen_consumer(*inputs_, "cw");
    if (thread_.joinable()) thread_.join();
}

CwManager::~CwManager() {
    stop_cw_listening(*this);
}

void stop_cw_listening(CwManager& manager) {
    std::unique_ptr<CwListener> listener;
    {
        std::lock_guard lock(manager.listener_mu);
        listener.swap(manager.listener);
    }
    // The consumer goes even when the slot is empty: a start that failed
    // after joining must not leave it behind.
    remove_listen_consumer(*manager.inputs, "cw");
    if (listener) listener->stop();
}

void stop_cw_for_page_load(CwManager& manager) {
    end_desk_send(manager.send);
    stop_cw_listening(manager);
}

void shut_down_cw(CwManager& manager) {
    stop_cw_for_page_load(manager);
}

}  // namespace corvane

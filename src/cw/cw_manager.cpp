#include "cw/cw_manager.hpp"

#include "cw/send_commands.hpp"

namespace corvane {

CwManager::~CwManager() {
    stop_cw_listening(*this);
}

void stop_cw_listening(CwManager& manager) {
    std::optional<CwListener> listener;
    {
        std::lock_guard lock(manager.listener_mu);
        listener.swap(manager.listener);
    }
    manager.retired.join_all();
    // The consumer goes even when the slot is empty: a start that failed
    // after joining must not leave it behind.
    remove_listen_consumer(*manager.inputs, "cw");
    if (listener && listener->thread.joinable()) listener->thread.join();
}

void stop_cw_for_page_load(CwManager& manager) {
    end_cw_send(manager);
    stop_cw_listening(manager);
}

}  // namespace corvane

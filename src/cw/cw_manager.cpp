#include "cw/cw_manager.hpp"

#include "cw/listener.hpp"
#include "send/sending.hpp"

namespace corvane {

CwManager::CwManager(std::shared_ptr<ListenInputs> listen_inputs)
    : inputs(std::move(listen_inputs)) {}

CwManager::~CwManager() {
    stop_cw_listening(*this);
}

void stop_cw_listening(CwManager& manager) {
    // Dropped here, once the slot's lock is free: the drop joins its thread.
    manager.listener.stop(*manager.inputs).reset();
}

void stop_cw_for_page_load(CwManager& manager) {
    end_desk_send(manager.send);
    stop_cw_listening(manager);
}

void shut_down_cw(CwManager& manager) {
    stop_cw_for_page_load(manager);
}

}  // namespace corvane

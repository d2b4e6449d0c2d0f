/*
 * Keeps what each area's install function adds, in install order, and replays it. Command rows run
 * in order; `start` runs only the steps of the given stage and stops at the first failure.
 * Page-load closing runs in two phases, and shutdown runs the steps in reverse order.
 */
#include "area.hpp"

#include <fmt/format.h>

#include "router.hpp"

namespace corvane {

std::string counted_item(size_t n, const char* one, const char* many) {
    // With n == 1 the `one` text stands alone with no number; counted_item(3, "TCP socket", "TCP
    // sockets") gives "3 TCP sockets", and 0 gives "0 TCP sockets".
    return n == 1 ? std::string(one) : fmt::format("{} {}", n, many);
}

void Host::add_commands(Commands rows) {
    commands_.push_back(std::move(rows));
}

void Host::add_facility_commands(Commands rows) {
    facility_commands_.push_back(std::move(rows));
}

void Host::add_start_step(StartStage stage, StartStep step) {
    start_steps_.emplace_back(stage, std::move(step));
}

void Host::add_page_load_closer(PageLoadCloser closer) {
    closers_.push_back(std::move(closer));
}

void Host::add_shutdown_step(ShutdownStep step) {
    shutdown_steps_.push_back(std::move(step));
}

void Host::add_scheme(std::string name, SchemeFactory factory) {
    schemes_.emplace_back(std::move(name), std::move(factory));
}

void Host::set_new_window(NewWindowFactory factory) {
    // A later call replaces the earlier factory.
    new_window_ = std::move(factory);
}

void Host::register_commands(Router& router) const {
    for (const auto& rows : commands_)
        rows(router);
}

void Host::register_facility_commands(Router& router) const {
    for (const auto& rows : facility_commands_)
        rows(router);
}

Result<void> Host::start(StartStage stage, StartContext& context) const {
    // All stages share one list that is filtered by stage, so steps of a stage run in install
    // order and an error skips the rest.
    for (const auto& [at, step] : start_steps_)
        if (at == stage) CORVANE_TRY_VOID(step(context));
    return ok();
}

std::vector<std::string> Host::close_for_page_load(const ManagedState& state) const {
    // StopWork closers always run, and their item lists are discarded.
    for (const auto& closer : closers_)
        if (closer.stage == PageLoadStage::StopWork) closer.close(state);
    for (const auto& closer : closers_)
        if (closer.stage == PageLoadStage::CloseLinks && !closer.ready(state)) return {};
    std::vector<std::string> items;
    for (const auto& closer : closers_) {
        if (closer.stage != PageLoadStage::CloseLinks) continue;
        // Items are appended in closer order, giving the note's order.
        auto closed = closer.close(state);
        items.insert(items.end(), closed.begin(), closed.end());
    }
    return items;
}

void Host::shut_down(ManagedState& state) const {
    // Reverse order, so the last installed area shuts down first.
    for (auto it = shutdown_steps_.rbegin(); it != shutdown_steps_.rend(); ++it)
        (*it)(state);
}

Host::LinkHandler Host::new_window(const ManagedState& state) const {
    // Without a factory, an empty handler is returned.
    return new_window_ ? new_window_(state) : LinkHandler{};
}

}  // namespace corvane

/*
 * Adds the audio modem to the host: its commands, and a registry built and managed in the Register
 * start stage. A page-load closer and a shutdown step both stop modems through the same call, and
 * the closer turns the count it stops into note items.
 */
#include "modem/install.hpp"

#include "core/app_folder.hpp"
#include "modem/commands.hpp"
#include "modem/modem.hpp"

namespace corvane {

std::vector<std::string> modem_note_items(size_t stopped) {
    std::vector<std::string> items;
    // A count of zero gives an empty list, so the note gets no modem item.
    if (stopped > 0) items.push_back(counted_item(stopped, "the audio modem", "audio modems"));
    return items;
}

PageLoadCloser modem_page_load_closer() {
    return links_closer<ModemRegistry>(
        [](ModemRegistry& r) { return modem_note_items(stop_modems_for_page_load(r)); });
}

void install_modem_area(Host& host) {
    host.add_commands([](Router& router) { register_modem_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        auto registry = std::make_shared<ModemRegistry>();
        auto deps = std::make_shared<ModemDeps>(system_modem_deps());
        deps->data_folder = app_local_data_folder;
        registry->deps = std::move(deps);
        c.state.manage(registry);
        return ok();
    });
    host.add_page_load_closer(modem_page_load_closer());
    host.add_shutdown_step([](ManagedState& s) {
        auto registry = s.get<ModemRegistry>();
        if (!registry) return;
        // What outlives the stop's bound (a sound server slow to close) is
        // the finisher's, which quit waits for once, bounded, at its end.
        stop_modems_for_page_load(*registry);
    });
}

}  // namespace corvane

#include "update/commands.hpp"

#include "update/journal.hpp"
#include "update/update_manager.hpp"

namespace corvane {

namespace {

Result<json> update_journal_take(Invocation& inv) {
    auto manager = inv.args.state<UpdateManager>("manager");
    json entries = json::array();
    for (auto& e : take_journal(manager->folder))
        entries.push_back(json{{"at", e.at}, {"text", std::move(e.text)}});
    return entries;
}

}  // namespace

void register_update_commands(Router& router) {
    router.add(main_thread_command("update_journal_take", {},
                                   {arg::state<UpdateManager>("manager")}, update_journal_take));
}

}  // namespace corvane

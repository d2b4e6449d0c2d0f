/*
 * Wires the database area into the host: it registers the db commands, adds two start steps and
 * adds a page-load closer. The OpenState step opens the state store and passes its key-value
 * pairs, its key-store name and a reader for later loads on to the start context. The Register
 * step then hands the store and the DbManager to managed state. Both steps share one StateStore
 * through a shared pointer, so Register relies on OpenState having filled it.
 */
#include "db/install.hpp"

#include <fmt/format.h>

#include "db/commands.hpp"
#include "db/state_store.hpp"

namespace corvane {
namespace {

// Taken node by node: the store's texts are moved, never held twice.
KvPairs pairs_of(KvMap&& map) {
    // Map keys are const, so extracting each node is what lets the key text be moved rather than
    // copied; the map ends empty.
    KvPairs pairs;
    pairs.reserve(map.size());
    while (!map.empty()) {
        auto node = map.extract(map.begin());
        pairs.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    return pairs;
}

Result<KvPairs> read_kv(const ManagedState& state) {
    auto store = state.get<KvStore>();
    if (!store) return fail("the key-value store is not open");
    auto pairs = load_kv(*store);
    if (!pairs) return std::move(pairs).take_error();
    return pairs_of(std::move(*pairs));
}

}  // namespace

std::vector<std::string> database_note_items(const std::vector<ClosedDatabase>& closed) {
    std::vector<std::string> items;
    for (const auto& db : closed)
        items.push_back(db.rolled_back
                            ? fmt::format("the database {} (in a transaction that page never "
                                          "finished, which was rolled back)",
                                          db.name)
                            : fmt::format("the database {}", db.name));
    return items;
}

PageLoadCloser db_page_load_closer() {
    return links_closer<DbManager>([](DbManager& m) { return database_note_items(m.close_all()); });
}

void install_db_area(Host& host) {
    host.add_commands([](Router& router) { register_db_commands(router); });
    // Opened before any managed object, registered first of all (KvStore, then DbManager).
    auto opened = std::make_shared<StateStore>();
    host.add_start_step(StartStage::OpenState, [opened](StartContext& c) -> Result<void> {
        auto store = open_state_store(c.folders.app);
        if (!store) return std::move(store).take_error();
        *opened = std::move(*store);
        // Handed on, not kept: the step lives as long as the program.
        c.pairs = pairs_of(std::move(opened->pairs));
        c.key_store = opened->key_store;
        c.load_kv = read_kv;
        return ok();
    });
    host.add_start_step(StartStage::Register, [opened](StartContext& c) -> Result<void> {
        // std::exchange leaves nulls behind, so the shared StateStore no longer points at what the
        // state now manages.
        c.state.manage(std::exchange(opened->store, nullptr));
        c.state.manage(std::exchange(opened->manager, nullptr));
        return ok();
    });
    host.add_page_load_closer(db_page_load_closer());
}

}  // namespace corvane

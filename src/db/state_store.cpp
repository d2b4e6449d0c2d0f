/*
 * Opens the encrypted state database at start-up. The database key is loaded through a key
 * protector and turned into lower-case hex text, which opens state.db. The kv table is then
 * created and its readable pairs are loaded. The hex key text finally moves into the DbManager.
 */
#include "db/state_store.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "db/database_key.hpp"

namespace corvane {

Result<StateStore> open_state_store(const std::filesystem::path& app_local_data) {
    // The platform protector lives only for this call; the result keeps only its key_store name.
    auto protector = make_platform_key_protector(app_local_data);
    return open_state_store(app_local_data, *protector);
}

Result<StateStore> open_state_store(const std::filesystem::path& app_local_data,
                                    KeyProtector& protector) {
    SecretText key_text;
    {
        auto key = load_database_key(app_local_data, protector);
        if (!key) return std::move(key).take_error();
        key_text = hex_lower(key->span());
    }
    auto conn = open_database(app_local_data / kStateDbName, key_text);
    if (!conn) return std::move(conn).take_error();
    auto created = run_with_texts(*conn, kCreateKvTable, {});
    if (!created) {
        (void)conn->close();
        return fail("failed to create kv table: " + created.error());
    }
    auto store = std::make_shared<KvStore>(std::move(conn).value());
    // A row the page wrote through its own SQL in a form the store cannot
    // read must not keep the program from starting.
    std::vector<std::string> skipped;
    auto pairs = load_kv_readable(*store, skipped);
    if (!pairs) return std::move(pairs).take_error();
    for (const auto& line : skipped)
        fmt::print(stderr, "kv: {} skipped {}\n", kStateDbName, line);
    auto manager = std::make_shared<DbManager>(app_local_data, std::move(key_text));
    return StateStore{std::move(store), std::move(manager), std::move(pairs).value(),
                      protector.key_store()};
}

}  // namespace corvane

/*
 * Registers the database and key-value commands, all on the main thread. The db_ commands pass a
 * database name, SQL text and a JSON array of parameters to the DbManager. db_execute and db_query
 * return a WrittenAnswer, while db_open and db_close return JSON. The kv_ commands act on the
 * KvStore state; kv_set and kv_delete return null on success, and kv_all returns the store's
 * result.
 */
#include "db/commands.hpp"

#include "router.hpp"

#include "db/db_manager.hpp"
#include "db/kv_store.hpp"

namespace corvane {

namespace {

constexpr auto name = arg::string<"name">;
constexpr auto sql = arg::string<"sql">;
constexpr auto params = arg::json_array<"params">;
constexpr auto key = arg::string<"key">;
constexpr auto value = arg::string<"value">;
// State arguments hand each handler the managed object, which the handler dereferences.
constexpr auto manager = arg::state<DbManager, "manager">;
constexpr auto store = arg::state<KvStore, "store">;

}  // namespace

void register_db_commands(Router& router) {
    router.add(main_thread_command("db_open", with(name, manager), [](auto& inv) -> Result<json> {
        return inv.args[manager]->open(inv.args[name]);
    }));
    // Answers written straight from the statement: rows are never built as values.
    router.add(main_thread_command(
        "db_execute", with(name, sql, params, manager), [](auto& inv) -> Result<WrittenAnswer> {
            return inv.args[manager]->execute(inv.args[name], inv.args[sql], inv.args[params]);
        }));
    router.add(main_thread_command(
        "db_query", with(name, sql, params, manager), [](auto& inv) -> Result<WrittenAnswer> {
            return inv.args[manager]->query(inv.args[name], inv.args[sql], inv.args[params]);
        }));
    router.add(main_thread_command("db_close", with(name, manager), [](auto& inv) -> Result<json> {
        return inv.args[manager]->close(inv.args[name]);
    }));

    router.add(
        main_thread_command("kv_set", with(key, value, store), [](auto& inv) -> Result<json> {
            // A failure from kv_set or kv_delete is returned as the command's error.
            CORVANE_TRY_VOID(kv_set(*inv.args[store], inv.args[key], inv.args[value]));
            return json(nullptr);
        }));
    router.add(main_thread_command("kv_delete", with(key, store), [](auto& inv) -> Result<json> {
        CORVANE_TRY_VOID(kv_delete(*inv.args[store], inv.args[key]));
        return json(nullptr);
    }));
    router.add(main_thread_command(
        "kv_all", with(store), [](auto& inv) -> Result<json> { return kv_all(*inv.args[store]); }));
}

}  // namespace corvane

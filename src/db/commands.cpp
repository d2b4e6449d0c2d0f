#include "db/commands.hpp"

#include "db/db_manager.hpp"
#include "db/kv_store.hpp"

namespace corvane {

namespace {

constexpr auto name = arg::string<"name">;
// The database calls find an open database by a view of the call's name.
constexpr auto db_name = arg::string_text<"name">;
constexpr auto sql = arg::string_text<"sql">;
// Read in place from the call's text where it came as text.
constexpr auto params = arg::json_array_text<"params">;
constexpr auto key = arg::string<"key">;
constexpr auto value = arg::string<"value">;
constexpr auto manager = arg::state<DbManager, "manager">;
constexpr auto store = arg::state<KvStore, "store">;

}  // namespace

void register_db_commands(Router& router) {
    router.add(main_thread_command("db_open", with(name, manager), [](auto& inv) -> Result<json> {
        return inv.args[manager]->open(inv.args[name]);
    }));
    // Answers written straight from the statement: rows are never built as values.
    router.add(main_thread_command("db_execute", with(db_name, sql, params, manager),
                                   [](auto& inv) -> Result<BodyAnswer> {
                                       return inv.args[manager]->execute_answer(
                                           inv.args[db_name], inv.args[sql], inv.args[params]);
                                   }));
    router.add(main_thread_command("db_query", with(db_name, sql, params, manager),
                                   [](auto& inv) -> Result<BodyAnswer> {
                                       return inv.args[manager]->query_answer(
                                           inv.args[db_name], inv.args[sql], inv.args[params]);
                                   }));
    router.add(main_thread_command("db_close", with(name, manager), [](auto& inv) -> Result<json> {
        return inv.args[manager]->close(inv.args[name]);
    }));

    router.add(
        main_thread_command("kv_set", with(key, value, store), [](auto& inv) -> Result<json> {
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

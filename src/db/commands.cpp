#include "db/commands.hpp"

#include "db/db_manager.hpp"
#include "db/kv_store.hpp"

namespace corvane {

void register_db_commands(Router& router) {
    auto manager = [](Invocation& inv) { return inv.args.state<DbManager>("manager"); };
    auto store = [](Invocation& inv) { return inv.args.state<KvStore>("store"); };

    router.add(main_thread_command("db_open", {arg::string("name")},
                                   {arg::state<DbManager>("manager")},
                                   [manager](Invocation& inv) -> Result<json> {
                                       return manager(inv)->open(inv.args.str("name"));
                                   }));
    router.add(main_thread_command(
        "db_execute", {arg::string("name"), arg::string("sql"), arg::json_array("params")},
        {arg::state<DbManager>("manager")}, [manager](Invocation& inv) -> Result<ordered_json> {
            return manager(inv)->execute(inv.args.str("name"), inv.args.str("sql"),
                                         inv.args.value("params"));
        }));
    router.add(main_thread_command(
        "db_query", {arg::string("name"), arg::string("sql"), arg::json_array("params")},
        {arg::state<DbManager>("manager")}, [manager](Invocation& inv) -> Result<ordered_json> {
            return manager(inv)->query(inv.args.str("name"), inv.args.str("sql"),
                                       inv.args.value("params"));
        }));
    router.add(main_thread_command("db_close", {arg::string("name")},
                                   {arg::state<DbManager>("manager")},
                                   [manager](Invocation& inv) -> Result<json> {
                                       return manager(inv)->close(inv.args.str("name"));
                                   }));

    router.add(main_thread_command(
        "kv_set", {arg::string("key"), arg::string("value")}, {arg::state<KvStore>("store")},
        [store](Invocation& inv) -> Result<json> {
            CORVANE_TRY_VOID(kv_set(*store(inv), inv.args.str("key"), inv.args.str("value")));
            return json(nullptr);
        }));
    router.add(
        main_thread_command("kv_delete", {arg::string("key")}, {arg::state<KvStore>("store")},
                            [store](Invocation& inv) -> Result<json> {
                                CORVANE_TRY_VOID(kv_delete(*store(inv), inv.args.str("key")));
                                return json(nullptr);
                            }));
    router.add(main_thread_command(
        "kv_all", {}, {arg::state<KvStore>("store")},
        [store](Invocation& inv) -> Result<json> { return kv_all(*store(inv)); }));
}

}  // namespace corvane

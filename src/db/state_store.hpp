#pragma once
// Start-up's use of the database layer (after the bundle selection): load the
// database key, open `state.db`, create the kv table and read its pairs.
//
//   auto opened = open_state_store(app_local_data);
//   if (!opened) return the failure text;        // start-up stops with it
//   state.manage(opened->store);                 // KvStore first,
//   state.manage(opened->manager);               // then DbManager
//   // DesktopInfo: opened->pairs as `state`, opened->key_store as `keyStore`

#include <filesystem>
#include <memory>
#include <string>

#include "db/db_manager.hpp"
#include "db/key_protector.hpp"
#include "db/kv_store.hpp"

namespace corvane {

inline constexpr const char* kStateDbName = "state.db";

struct StateStore {
    std::shared_ptr<KvStore> store;
    std::shared_ptr<DbManager> manager;
    KvMap pairs;            // the kv table as it was at start
    std::string key_store;  // "secret-service" or "file"
};

// With the platform's key protector (Secret Service, or the file fallback).
// Failure texts: those of load_database_key and open_database,
// "failed to create kv table: {}", and load_kv's; rows that do not read
// as two texts are left out, each named on standard error.
Result<StateStore> open_state_store(const std::filesystem::path& app_local_data);

// The same with a given protector (tests use a double).
Result<StateStore> open_state_store(const std::filesystem::path& app_local_data,
                                    KeyProtector& protector);

}  // namespace corvane

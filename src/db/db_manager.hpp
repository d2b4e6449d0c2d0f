#pragma once
// The page databases: files in the app local data folder, opened under the
// name the page gives and kept by that name until closed or the page goes.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.hpp"

namespace corvane {

// One database closed because the page that opened it went away.
struct ClosedDatabase {
    std::string name;
    bool rolled_back = false;  // it was inside a transaction, which was rolled back
};

class DbManager {
  public:
    // `key` is the database key as 64 lowercase hex digits.
    DbManager(std::filesystem::path folder, SecretText key)
        : folder_(std::move(folder)), key_(std::move(key)) {}

    // db_open: null, or an opening text. A name already open is left as it is.
    // The file must lie in the folder once links are followed and be none of
    // the host's own (state.db, the update and region folders...); its SQL
    // may attach no other file (nor vacuum into one) and change no key or cipher.
    Result<json> open(const std::string& name);
    // db_execute: {"changes", "lastInsertRowId"}.
    Result<ordered_json> execute(const std::string& name, std::string_view sql, const json& params);
    // db_query: the rows as an array of objects.
    Result<ordered_json> query(const std::string& name, std::string_view sql, const json& params);
    // The same two, answering the text the page gets: what the commands use.
    Result<WrittenAnswer> execute_written(std::string_view name, std::string_view sql,
                                          const json& params) {
        return execute_written(name, sql, JsonArg{&params, {}});
    }
    Result<WrittenAnswer> query_written(std::string_view name, std::string_view sql,
                                        const json& params) {
        return query_written(name, sql, JsonArg{&params, {}});
    }
    // The params as the router hands them: the array's checked text or its value.
    Result<WrittenAnswer> execute_written(std::string_view name, std::string_view sql,
                                          const JsonArg& params);
    Result<WrittenAnswer> query_written(std::string_view name, std::string_view sql,
                                        const JsonArg& params);
    // The same two as the commands answer: written into a body's answer in place.
    Result<BodyAnswer> execute_answer(std::string_view name, std::string_view sql,
                                      const JsonArg& params);
    Result<BodyAnswer> query_answer(std::string_view name, std::string_view sql,
                                    const JsonArg& params);
    // db_close: null, also for a name that is not open.
    json close(const std::string& name);

    // For the page-load cleanup: under the lock, takes every open database
    // out, rolls back an unfinished transaction, closes it, and answers the
    // records sorted by name.
    std::vector<ClosedDatabase> close_all();

    const std::filesystem::path& folder() const { return folder_; }

  private:
    // Runs `run` on the open database of that name, under the lock.
    template <class J, class Run>
    Result<J> with_open(std::string_view name, Run run);

    std::filesystem::path folder_;
    SecretText key_;
    std::mutex mu_;
    std::map<std::string, Connection, std::less<>> open_;
    // The database the last call found; a page mostly calls one in a row.
    std::map<std::string, Connection, std::less<>>::iterator last_ = open_.end();
};

// Rolls back (when a transaction is open) and closes each connection, in the
// given order; problems go to standard error.
std::vector<ClosedDatabase> close_left_databases(
    std::vector<std::pair<std::string, Connection>> entries);

}  // namespace corvane

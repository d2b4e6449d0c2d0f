#pragma once
// The page databases: files in the app local data folder, opened under the
// name the page gives and kept by that name until closed or the page goes.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/open_guard.hpp"

namespace corvane {

// A file of the host's, by number and by the name it had when listed.
struct HostFile {
    FileId id;
    std::filesystem::path path;
};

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
    // db_execute: {"changes", "lastInsertRowId"}, and db_query: the rows as
    // an array of objects; both written as the page gets them.
    Result<WrittenAnswer> execute(std::string_view name, std::string_view sql, const json& params);
    Result<WrittenAnswer> query(std::string_view name, std::string_view sql, const json& params);
    // db_close: null, also for a name that is not open.
    json close(const std::string& name);

    // For the page-load cleanup: under the lock, takes every open database
    // out, rolls back an unfinished transaction, closes it, and answers the
    // records sorted by name.
    std::vector<ClosedDatabase> close_all();

    const std::filesystem::path& folder() const { return folder_; }

    // Called by open after the name's checks, just before SQLite opens the
    // file: tests swap the name there.
    void set_before_open(std::function<void()> hook) { before_open_ = std::move(hook); }

  private:
    // Writes the answer with the open database of that name, under the lock.
    using Write = std::function<Result<void>(Connection&, WrittenAnswer&)>;
    Result<WrittenAnswer> with_open(std::string_view name, const Write& write);
    // Under the lock: whether a file SQLite opened for a page is one of the
    // host's as the files stand now.
    bool is_host_file(const struct stat& st);

    std::filesystem::path folder_;
    SecretText key_;
    std::mutex mu_;
    std::map<std::string, Connection, std::less<>> open_;
    // The host's own files as the last look found them; no page SQL opens
    // one. A number is checked against the listed name at each open.
    std::vector<HostFile> host_files_;
    std::function<void()> before_open_;
};

// Rolls back (when a transaction is open) and closes each connection, in the
// given order; problems go to standard error.
std::vector<ClosedDatabase> close_left_databases(
    std::vector<std::pair<std::string, Connection>> entries);

}  // namespace corvane

#pragma once
// One encrypted SQLite3 Multiple Ciphers database handle, and the routines
// that open it and run the page's statements on it. A connection is used by
// one thread at a time, under its holder's lock.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "db/secret.hpp"
#include "router.hpp"

struct sqlite3;

namespace corvane {

using json = nlohmann::json;
// Answers keep the order they are built in; they are built in the order the page gets.
using ordered_json = nlohmann::ordered_json;

class Connection {
  public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { (void)close(); }

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // True while a transaction is open (the autocommit flag is off).
    bool in_transaction() const;

    // Closes the handle; the failure text is the library's. The handle is
    // released either way.
    Result<void> close();

  private:
    sqlite3* db_ = nullptr;
};

// Opens (creating when missing) and keys the file, then proves the key with
// "SELECT count(*) FROM sqlite_master". Failure texts: "failed to open {}: {}",
// "failed to key {}: {}", "failed to open {}: wrong key, or the file is not a
// SQLite3-Multiple-Ciphers database ({})".
Result<Connection> open_database(const std::filesystem::path& path, const SecretText& key);

// An SQL value to bind. Text points into the JSON it came from; a BLOB is
// its decoded bytes.
struct SqlValue {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    double real = 0;
    std::string_view text;
    Bytes blob;

    static SqlValue of_integer(int64_t v) { return {Kind::Integer, v, 0, {}, {}}; }
    static SqlValue of_real(double v) { return {Kind::Real, 0, v, {}, {}}; }
    static SqlValue of_text(std::string_view v) { return {Kind::Text, 0, 0, v, {}}; }
    static SqlValue of_blob(Bytes v) { return {Kind::Blob, 0, 0, {}, std::move(v)}; }
};

// One JSON parameter as an SQL value: "array is not a valid SQL parameter",
// "expected { bytes: string } for a BLOB parameter", "invalid base64: {}".
Result<SqlValue> json_to_sql_value(const json& value);

// Runs the first statement of `sql` to its end, discarding rows, and writes
// {"changes", "lastInsertRowId"} into `answer`, which is empty. Text and BLOB
// values are bound in place: `sql` and `params` must outlive the call.
Result<void> execute_written(Connection& conn, std::string_view sql, const json& params,
                             WrittenAnswer& answer);

// Runs the first statement of `sql` and writes its rows into `answer` as
// objects keyed by column name, members in byte order of the names (a
// repeated name keeps the later column's value), without building their
// values.
Result<void> query_written(Connection& conn, std::string_view sql, const json& params,
                           WrittenAnswer& answer);

// The failure as the page can be told it: a statement can make SQLite's
// message carry any bytes (a trigger's RAISE), and the page is answered in UTF-8.
template <class T>
Result<T> clean_failure(Result<T> r) {
    if (r || is_utf8(r.error())) return r;
    return fail(utf8_lossy(r.error()));
}

// Runs a statement that takes the given texts as ?1, ?2... and yields no row.
// The failure text is the library's alone.
Result<void> run_with_texts(Connection& conn, std::string_view sql,
                            std::initializer_list<std::string_view> texts);

}  // namespace corvane

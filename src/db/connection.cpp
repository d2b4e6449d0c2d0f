#include "db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "core/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Finalises the statement when it goes; statements never outlive a call.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
};

std::string errmsg(sqlite3* db) {
    return sqlite3_errmsg(db);
}

// Prepares only the first statement; an empty text gives no statement.
Result<void> prepare(sqlite3* db, std::string_view sql, Statement& out) {
    if (sql.size() >= static_cast<size_t>(INT_MAX)) return fail(sqlite3_errstr(SQLITE_TOOBIG));
    // The library would stop reading at a NUL and run what came before it.
    if (sql.find('\0') != std::string_view::npos) return fail("the SQL text holds a NUL character");
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, nullptr);
    if (rc != SQLITE_OK) return fail(errmsg(db));
    return ok();
}

Result<void> check_count(sqlite3_stmt* stmt, size_t got) {
    const int needed = sqlite3_bind_parameter_count(stmt);
    if (got != static_cast<size_t>(needed)) {
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                got, needed));
    }
    return ok();
}

// The values stay alive until the statement is finalised, so nothing is copied.
Result<void> bind_values(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
    CORVANE_TRY_VOID(check_count(stmt, values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        const SqlValue& v = values[i];
        switch (v.kind) {
            case SqlValue::Kind::Null:
                rc = sqlite3_bind_null(stmt, at);
                break;
            case SqlValue::Kind::Integer:
                rc = sqlite3_bind_int64(stmt, at, v.integer);
                break;
            case SqlValue::Kind::Real:
                rc = sqlite3_bind_double(stmt, at, v.real);
                break;
            case SqlValue::Kind::Text:
                rc = v.text.size() >= static_cast<size_t>(INT_MAX)
                         ? SQLITE_TOOBIG
                         : sqlite3_bind_text64(stmt, at, v.text.data(), v.text.size(),
                                               SQLITE_STATIC, SQLITE_UTF8);
                break;
            case SqlValue::Kind::Blob:
                if (v.blob.size() >= static_cast<size_t>(INT_MAX))
                    rc = SQLITE_TOOBIG;
                else if (v.blob.empty())
                    rc = sqlite3_bind_zeroblob(stmt, at, 0);
                else
                    rc = sqlite3_bind_blob64(stmt, at, v.blob.data(), v.blob.size(), SQLITE_STATIC);
                break;
        }
        if (rc != SQLITE_OK) return fail(rc == SQLITE_TOOBIG ? sqlite3_errstr(rc) : errmsg(db));
    }
    return ok();
}

Result<std::vector<SqlValue>> to_values(const json& params) {
    std::vector<SqlValue> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        auto v = json_to_sql_value(p);
        if (!v) return std::move(v).take_error();
        values.push_back(std::move(v).value());
    }
    return values;
}

// Steps a statement; an absent one (empty text) cannot be stepped.
int step(sqlite3_stmt* stmt) {
    return stmt ? sqlite3_step(stmt) : SQLITE_MISUSE;
}

std::string step_error(sqlite3* db, sqlite3_stmt* stmt, int rc) {
    return stmt ? errmsg(db) : sqlite3_errstr(rc);
}

json column_json(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(stmt, i);
            return std::isfinite(d) ? json(d) : json(nullptr);
        }
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            if (!p) return json::value_t::discarded;
            return utf8_lossy(std::string_view(p, static_cast<size_t>(n)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            if (!p && n > 0) return json::value_t::discarded;
            return json{{"bytes", encode_base64(std::span<const uint8_t>(p, p ? n : 0))}};
        }
        default:
            return nullptr;
    }
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        (void)close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

Result<void> Connection::close() {
    sqlite3* db = std::exchange(db_, nullptr);
    if (!db || sqlite3_close(db) == SQLITE_OK) return ok();
    std::string text = errmsg(db);
    // Still held by something: let the library release it when that goes.
    sqlite3_close_v2(db);
    return fail(text);
}

Result<Connection> open_database(const fs::path& path, const SecretText& key) {
    const std::string& native = path.native();
    const std::string shown = shown_text(path.string());
    if (native.find('\0') != std::string::npos)
        return fail(fmt::format("failed to open {}: the path holds a NUL character", shown));
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(native.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        return fail(fmt::format("failed to open {}: {}", shown,
                                raw ? errmsg(raw) : std::string(sqlite3_errstr(rc))));
    }
    sqlite3_busy_timeout(raw, 5000);

    // The key only ever goes into the statement text, which is wiped after.
    if (key.view().find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return fail(fmt::format("failed to key {}: the key is not hexadecimal", shown));
    SecretText pragma;
    pragma.text().reserve(32 + key.size());
    pragma.text().append("PRAGMA hexkey = '").append(key.view()).append("';");
    char* err = nullptr;
    rc = sqlite3_exec(raw, pragma.text().c_str(), nullptr, nullptr, &err);
    pragma.clear();
    if (rc != SQLITE_OK) {
        std::string text = err ? err : errmsg(raw);
        sqlite3_free(err);
        return fail(fmt::format("failed to key {}: {}", shown, text));
    }

    auto wrong_key = [&](const std::string& why) {
        return fail(fmt::format(
            "failed to open {}: wrong key, or the file is not a SQLite3-Multiple-Ciphers "
            "database ({})",
            shown, why));
    };
    Statement proof;
    if (!prepare(raw, "SELECT count(*) FROM sqlite_master", proof)) return wrong_key(errmsg(raw));
    rc = sqlite3_step(proof.stmt);
    if (rc == SQLITE_DONE) return wrong_key("the query returned no row");
    if (rc != SQLITE_ROW) return wrong_key(errmsg(raw));
    if (sqlite3_column_type(proof.stmt, 0) != SQLITE_INTEGER)
        return wrong_key("the count is not an integer");
    return conn;
}

Result<SqlValue> json_to_sql_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return SqlValue{};
        case json::value_t::boolean:
            return SqlValue::of_integer(value.get<bool>() ? 1 : 0);
        case json::value_t::number_integer:
            return SqlValue::of_integer(value.get<int64_t>());
        case json::value_t::number_unsigned: {
            uint64_t u = value.get<uint64_t>();
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return SqlValue::of_integer(static_cast<int64_t>(u));
            return SqlValue::of_real(static_cast<double>(u));
        }
        case json::value_t::number_float:
            return SqlValue::of_real(value.get<double>());
        case json::value_t::string:
            return SqlValue::of_text(value.get_ref<const std::string&>());
        case json::value_t::object: {
            auto it = value.find("bytes");
            if (it == value.end() || !it->is_string())
                return fail("expected { bytes: string } for a BLOB parameter");
            auto bytes = decode_payload(it->get_ref<const std::string&>());
            if (!bytes) return std::move(bytes).take_error();
            return SqlValue::of_blob(std::move(bytes).value());
        }
        default:
            return fail("array is not a valid SQL parameter");
    }
}

Result<json> execute_statement(Connection& conn, std::string_view sql, const json& params) {
    sqlite3* db = conn.handle();
    auto values = to_values(params);
    if (!values) return std::move(values).take_error();
    Statement s;
    auto prepared = prepare(db, sql, s);
    if (!prepared) return fail("failed to prepare statement: " + prepared.error());
    auto bound = bind_values(db, s.stmt, *values);
    if (!bound) return fail("failed to execute statement: " + bound.error());
    int rc;
    while ((rc = step(s.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return fail("failed to execute statement: " + step_error(db, s.stmt, rc));
    sqlite3_finalize(std::exchange(s.stmt, nullptr));
    json answer(json::value_t::object);
    answer["changes"] = static_cast<int64_t>(sqlite3_changes64(db));
    answer["lastInsertRowId"] = static_cast<int64_t>(sqlite3_last_insert_rowid(db));
    return answer;
}

Result<json> query_rows(Connection& conn, std::string_view sql, const json& params) {
    sqlite3* db = conn.handle();
    auto values = to_values(params);
    if (!values) return std::move(values).take_error();
    Statement s;
    auto prepared = prepare(db, sql, s);
    if (!prepared) return fail("failed to prepare statement: " + prepared.error());
    const int count = s.stmt ? sqlite3_column_count(s.stmt) : 0;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(s.stmt, i);
        if (!name) return fail(fmt::format("failed to read row: {}", sqlite3_errstr(SQLITE_NOMEM)));
        names.push_back(utf8_lossy(name));
    }
    auto bound = bind_values(db, s.stmt, *values);
    if (!bound) return fail("failed to execute query: " + bound.error());
    json rows = json::array();
    int rc;
    while ((rc = step(s.stmt)) == SQLITE_ROW) {
        json row = json::object();
        for (int i = 0; i < count; ++i) {
            json v = column_json(s.stmt, i);
            if (v.is_discarded()) {
                return fail(fmt::format("failed to read column {}: {}", names[i],
                                        sqlite3_errstr(SQLITE_NOMEM)));
            }
            row[names[i]] = std::move(v);
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return fail("failed to read row: " + step_error(db, s.stmt, rc));
    return rows;
}

Result<void> run_with_texts(Connection& conn, std::string_view sql,
                            std::initializer_list<std::string_view> texts) {
    sqlite3* db = conn.handle();
    Statement s;
    CORVANE_TRY_VOID(prepare(db, sql, s));
    std::vector<SqlValue> values;
    values.reserve(texts.size());
    for (std::string_view t : texts)
        values.push_back(SqlValue::of_text(t));
    CORVANE_TRY_VOID(bind_values(db, s.stmt, values));
    int rc = step(s.stmt);
    if (rc == SQLITE_ROW) return fail("Execute returned results - did you mean to call query?");
    if (rc != SQLITE_DONE) return fail(step_error(db, s.stmt, rc));
    return ok();
}

}  // namespace corvane

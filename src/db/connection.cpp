/*
 * Runs a caller's SQL on an open SQLite handle and turns the outcome into JSON text. Each call
 * first converts every JSON parameter to a SqlValue, then prepares only the first statement and
 * binds the values in place. run_statement steps to the end and reports the change counts.
 * query_written reads each row's cells and hands them to RowsWriter, which appends a JSON array to
 * the answer's text and moves long strings into its parts with their paths. open_database opens,
 * keys and proves a database file.
 */
#include "db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <span>
#include <vector>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "db/open_guard.hpp"
#include "router.hpp"

namespace corvane {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Finalises the statement when it goes; statements never outlive a call.
struct Statement {
    // Stays null when the SQL holds no statement; finalising a null pointer does nothing, so
    // destruction is harmless then.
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
    // The length goes to the library as an int, so a text of INT_MAX bytes or more is refused
    // rather than cut short by the cast.
    if (sql.size() >= static_cast<size_t>(INT_MAX)) return fail(sqlite3_errstr(SQLITE_TOOBIG));
    // The library would stop reading at a NUL and run what came before it.
    if (sql.find('\0') != std::string_view::npos) return fail("the SQL text holds a NUL character");
    // The tail pointer is null, so text after the first statement is ignored; whitespace or
    // comments alone succeed and leave out.stmt null.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, nullptr);
    if (rc != SQLITE_OK) return fail(errmsg(db));
    return ok();
}

// Every parameter is read (and every BLOB decoded) before the SQL is looked
// at: a value's own fault wins over the SQL's. Text points into the call's
// JSON and BLOBs are the decoded bytes, all alive until the statement is
// finalised.
Result<std::vector<SqlValue>> sql_values(const json& params) {
    std::vector<SqlValue> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        auto v = json_to_sql_value(p);
        if (!v) return std::move(v).take_error();
        values.push_back(std::move(v).value());
    }
    return values;
}

// The count, then each value at its place; the failure text is the library's.
Result<void> bind_values(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
    // A null statement (empty SQL) takes no parameters: empty SQL with [] passes, and with [1]
    // fails as "Got 1, needed 0".
    const int needed = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    if (values.size() != static_cast<size_t>(needed)) {
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                values.size(), needed));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        const SqlValue& v = values[i];
        int rc = SQLITE_OK;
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
                // SQLITE_STATIC makes the library keep the pointer without copying, so the values
                // and the JSON they point into must outlive the statement.
                rc = v.text.size() >= static_cast<size_t>(INT_MAX)
                         ? SQLITE_TOOBIG
                         : sqlite3_bind_text64(stmt, at, v.text.data(), v.text.size(),
                                               SQLITE_STATIC, SQLITE_UTF8);
                break;
            case SqlValue::Kind::Blob:
                // An empty BLOB is bound as a zero-length zeroblob, because an empty Bytes may
                // have a null data pointer, which would bind NULL.
                if (v.blob.size() >= static_cast<size_t>(INT_MAX))
                    rc = SQLITE_TOOBIG;
                else if (v.blob.empty())
                    rc = sqlite3_bind_zeroblob(stmt, at, 0);
                else
                    rc = sqlite3_bind_blob64(stmt, at, v.blob.data(), v.blob.size(), SQLITE_STATIC);
                break;
        }
        // A SQLITE_TOOBIG set here never reached the library, so the handle's message would be a
        // stale one; the code's generic text is used instead.
        if (rc != SQLITE_OK) return fail(rc == SQLITE_TOOBIG ? sqlite3_errstr(rc) : errmsg(db));
    }
    return ok();
}

// Steps a statement; an absent one (empty text) cannot be stepped.
int step(sqlite3_stmt* stmt) {
    // Empty SQL reports SQLITE_MISUSE, so the step loops in run_statement, query_written and
    // run_with_texts end in failure rather than success.
    return stmt ? sqlite3_step(stmt) : SQLITE_MISUSE;
}

std::string step_error(sqlite3* db, sqlite3_stmt* stmt, int rc) {
    return stmt ? errmsg(db) : sqlite3_errstr(rc);
}

// A row member: the column's name and where its value is read.
struct Member {
    std::string name;
    int column;
};

// The members of every row, in byte order of the names; of columns sharing a
// name only the last one is read.
std::vector<Member> row_members(const std::vector<std::string>& names) {
    std::vector<Member> columns;
    columns.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        columns.push_back({names[i], static_cast<int>(i)});
    // A stable sort keeps columns of one name in column order, and the loop lets each later one
    // overwrite the column. Example: names ["b","a","b"] sort to (a,1),(b,0),(b,2) and give the
    // members (a,1),(b,2).
    std::stable_sort(columns.begin(), columns.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    std::vector<Member> members;
    members.reserve(columns.size());
    for (auto& c : columns) {
        if (!members.empty() && members.back().name == c.name)
            members.back().column = c.column;
        else
            members.push_back(std::move(c));
    }
    return members;
}

// The statement of a query, prepared and bound, and the members of its rows.
struct Query {
    Statement s;
    std::vector<std::string> names;
    std::vector<Member> members;
};

// Reads the parameters into `values` (which outlive the statement), then
// prepares and binds.
Result<void> start_query(Connection& conn, std::string_view sql, const json& params,
                         std::vector<SqlValue>& values, Query& q) {
    sqlite3* db = conn.handle();
    auto read = sql_values(params);
    if (!read) return std::move(read).take_error();
    values = std::move(read).value();
    auto prepared = prepare(db, sql, q.s);
    if (!prepared) return fail("failed to prepare statement: " + prepared.error());
    const int count = q.s.stmt ? sqlite3_column_count(q.s.stmt) : 0;
    q.names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(q.s.stmt, i);
        if (!name) return fail(fmt::format("failed to read row: {}", sqlite3_errstr(SQLITE_NOMEM)));
        q.names.push_back(utf8_lossy(name));
    }
    // Binding comes last, and its failures carry the "failed to execute query" prefix rather than
    // the prepare one.
    q.members = row_members(q.names);
    auto bound = bind_values(db, q.s.stmt, values);
    if (!bound) return fail("failed to execute query: " + bound.error());
    return ok();
}

struct Counts {
    int64_t changes;
    int64_t last_insert_rowid;
};

// Runs the first statement to its end, discarding rows.
Result<Counts> run_statement(Connection& conn, std::string_view sql, const json& params) {
    sqlite3* db = conn.handle();
    auto values = sql_values(params);
    if (!values) return std::move(values).take_error();
    Statement s;
    auto prepared = prepare(db, sql, s);
    if (!prepared) return fail("failed to prepare statement: " + prepared.error());
    auto bound = bind_values(db, s.stmt, *values);
    if (!bound) return fail("failed to execute statement: " + bound.error());
    int rc;
    // Rows are stepped through and dropped, so a SELECT passed to execute still succeeds.
    while ((rc = step(s.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return fail("failed to execute statement: " + step_error(db, s.stmt, rc));
    // Finalised and nulled before the counts are read from the handle, which leaves nothing for
    // the destructor to do.
    sqlite3_finalize(std::exchange(s.stmt, nullptr));
    return Counts{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

// --- Answers written as text -------------------------------------------------
// The text the envelope writer would make of the answer's value, long strings
// set aside with their paths.

void append_int(std::string& out, int64_t v) {
    const fmt::format_int text(v);
    out.append(text.data(), text.size());
}

// One column of the current row as read, before it is written.
struct Cell {
    int type = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
    // Points into the statement's memory and is valid only until the next step, which is why each
    // row is written before stepping again.
    const void* data = nullptr;
    size_t size = 0;
};

// False when the library could not give the value.
bool read_cell(sqlite3_stmt* stmt, int i, Cell& c) {
    c.type = sqlite3_column_type(stmt, i);
    switch (c.type) {
        case SQLITE_INTEGER:
            c.integer = sqlite3_column_int64(stmt, i);
            return true;
        case SQLITE_FLOAT:
            c.real = sqlite3_column_double(stmt, i);
            return true;
        case SQLITE_TEXT:
            c.data = sqlite3_column_text(stmt, i);
            // The byte count is asked for after the text, so it matches the text form the library
            // has just produced.
            c.size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            // A null pointer means the library could not make the text; query_written reports it
            // as out of memory.
            return c.data != nullptr;
        case SQLITE_BLOB:
            c.data = sqlite3_column_blob(stmt, i);
            c.size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            // An empty BLOB comes back as a null pointer, so null is a failure only when the size
            // is nonzero.
            return c.data != nullptr || c.size == 0;
        default:
            return true;
    }
}

// The constructor opens the array and escapes each key once, row() is called for each row, and
// finish() closes the array; members_ is a reference, so the member list must outlive the writer.
class RowsWriter {
  public:
    RowsWriter(const std::vector<Member>& members, WrittenAnswer& answer)
        : members_(members), answer_(answer) {
        for (const Member& m : members) {
            std::string key;
            append_json_string(key, m.name);
            fields_.push_back(key + ':');
            keys_.push_back(std::move(key));
        }
        answer_.text += '[';
    }

    // One row, its members in order; `cells` are indexed by column.
    void row(const std::vector<Cell>& cells) {
        // The post-increment puts a comma before every row but the first, and leaves rows_ - 1 as
        // this row's index for set_aside.
        if (rows_++) answer_.text += ',';
        answer_.text += '{';
        for (size_t k = 0; k < members_.size(); ++k) {
            if (k) answer_.text += ',';
            answer_.text += fields_[k];
            // Members are in name order and cells in column order; with names ["b","a"], member 0
            // is "a" and reads cells[1].
            cell(cells[static_cast<size_t>(members_[k].column)], k);
        }
        answer_.text += '}';
    }

    void finish() { answer_.text += ']'; }

  private:
    void cell(const Cell& c, size_t k) {
        std::string& out = answer_.text;
        switch (c.type) {
            case SQLITE_INTEGER:
                append_int(out, c.integer);
                return;
            case SQLITE_FLOAT:
                append_json_number(out, c.real);
                return;
            case SQLITE_TEXT: {
                const std::string_view s(static_cast<const char*>(c.data), c.size);
                // Valid UTF-8 is written straight from the statement's buffer; otherwise
                // utf8_lossy makes an owned string, which goes to the moving overload.
                if (is_utf8(s))
                    text(s, k);
                else
                    text(utf8_lossy(s), k);
                return;
            }
            case SQLITE_BLOB: {
                const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(c.data), c.size);
                // The limit is checked on the base64 length, since that is what the text would
                // hold; a short value is encoded straight into the resized text.
                const size_t n = encoded_size(bytes.size());
                if (n >= kWrittenLongString) {
                    // The value stays an object with null for its bytes, and the encoded string
                    // goes to parts with a path ending in "bytes".
                    out += "{\"bytes\":null}"sv;
                    set_aside(encode_base64(bytes), k, true);
                    return;
                }
                out += "{\"bytes\":\""sv;
                const size_t at = out.size();
                out.resize(at + n);
                encode_base64_to(bytes, out.data() + at);
                out += "\"}"sv;
                return;
            }
            default:
                out += "null"sv;
                return;
        }
    }

    void text(std::string_view s, size_t k) {
        // At kWrittenLongString bytes or more the text gets null and the string goes to parts;
        // this overload copies it, and the one below moves it.
        if (s.size() >= kWrittenLongString) {
            answer_.text += "null"sv;
            set_aside(std::string(s), k, false);
        } else {
            append_json_string(answer_.text, s);
        }
    }

    void text(std::string&& s, size_t k) {
        if (s.size() >= kWrittenLongString) {
            answer_.text += "null"sv;
            set_aside(std::move(s), k, false);
        } else {
            append_json_string(answer_.text, s);
        }
    }

    // The string goes beside the text; its path is [row, name] or [row, name, "bytes"].
    void set_aside(std::string s, size_t k, bool blob) {
        // at is a comma-joined list of paths, one for each entry of parts and in the same order;
        // the third row's BLOB member "x" gives [2,"x","bytes"].
        std::string& at = answer_.at;
        if (!at.empty()) at += ',';
        at += '[';
        append_int(at, static_cast<int64_t>(rows_ - 1));
        at += ',';
        at += keys_[k];
        if (blob) at += ",\"bytes\""sv;
        at += ']';
        answer_.parts.push_back(std::move(s));
    }

    const std::vector<Member>& members_;
    std::vector<std::string> keys_;    // each member's name as JSON text
    std::vector<std::string> fields_;  // the same followed by ':'
    size_t rows_ = 0;
    WrittenAnswer& answer_;
};

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check a self-move would close the handle and then take back only null.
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
    // Cleared first, so whatever close returns, this Connection no longer holds the handle.
    sqlite3* db = std::exchange(db_, nullptr);
    if (!db || sqlite3_close(db) == SQLITE_OK) return ok();
    // The message is read before sqlite3_close_v2, after which the handle may already be freed.
    std::string text = errmsg(db);
    // Still held by something: let the library release it when that goes.
    sqlite3_close_v2(db);
    return fail(text);
}

Result<Connection> open_database(const fs::path& path, const SecretText& key) {
    const std::string& native = path.native();
    const std::string shown = shown_text(path.string());
    // c_str() would end the name at the NUL and open a different file.
    if (native.find('\0') != std::string::npos)
        return fail(fmt::format("failed to open {}: the path holds a NUL character", shown));
    install_open_guard();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(native.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    // The handle is owned from here even when opening failed, so every early return below closes
    // it through conn's destructor.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        return fail(fmt::format("failed to open {}: {}", shown,
                                raw ? errmsg(raw) : std::string(sqlite3_errstr(rc))));
    }
    // Waits up to 5000 milliseconds on a locked database before a statement fails as busy.
    sqlite3_busy_timeout(raw, 5000);

    // The key only ever goes into the statement text, which is wiped after.
    if (key.view().find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return fail(fmt::format("failed to key {}: the key is not hexadecimal", shown));
    SecretText pragma;
    // The surrounding text takes 19 characters, within the 32 reserved, so the appends never
    // reallocate and leave no copy of the key in freed memory.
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
    // Reading the schema is the first read of the file's pages, and a wrong key or an unrelated
    // file shows up there.
    if (!prepare(raw, "SELECT count(*) FROM sqlite_master", proof)) return wrong_key(errmsg(raw));
    rc = sqlite3_step(proof.stmt);
    if (rc == SQLITE_DONE) return wrong_key("the query returned no row");
    if (rc != SQLITE_ROW) return wrong_key(errmsg(raw));
    if (sqlite3_column_type(proof.stmt, 0) != SQLITE_INTEGER)
        return wrong_key("the count is not an integer");
    // proof is finalised as the function returns, and conn has been moved into the result, so its
    // destructor leaves the handle open.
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
            // Unsigned values above INT64_MAX become a double and may lose precision:
            // 18446744073709551615 becomes 1.8446744073709552e19.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return SqlValue::of_integer(static_cast<int64_t>(u));
            return SqlValue::of_real(static_cast<double>(u));
        }
        case json::value_t::number_float:
            return SqlValue::of_real(value.get<double>());
        case json::value_t::string:
            // The text is a view into the JSON string, not a copy.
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

Result<void> execute_written(Connection& conn, std::string_view sql, const json& params,
                             WrittenAnswer& answer) {
    auto counts = run_statement(conn, sql, params);
    if (!counts) return std::move(counts).take_error();
    answer.text = fmt::format(R"({{"changes":{},"lastInsertRowId":{}}})", counts->changes,
                              counts->last_insert_rowid);
    return ok();
}

Result<void> query_written(Connection& conn, std::string_view sql, const json& params,
                           WrittenAnswer& answer) {
    sqlite3* db = conn.handle();
    // values and q are declared before the writer and live to the end, because the bound values
    // and the members are used while stepping and writing.
    std::vector<SqlValue> values;
    Query q;
    CORVANE_TRY_VOID(start_query(conn, sql, params, values, q));
    const int count = static_cast<int>(q.names.size());
    RowsWriter writer(q.members, answer);
    std::vector<Cell> cells(static_cast<size_t>(count));
    int rc;
    // Every column is read, in column order, then written as its member.
    while ((rc = step(q.s.stmt)) == SQLITE_ROW) {
        for (int i = 0; i < count; ++i) {
            if (!read_cell(q.s.stmt, i, cells[static_cast<size_t>(i)])) {
                return fail(fmt::format("failed to read column {}: {}",
                                        q.names[static_cast<size_t>(i)],
                                        sqlite3_errstr(SQLITE_NOMEM)));
            }
        }
        writer.row(cells);
    }
    // finish is reached only after stepping ends in SQLITE_DONE; a read or step failure returns
    // before the array is closed.
    if (rc != SQLITE_DONE) return fail("failed to read row: " + step_error(db, q.s.stmt, rc));
    writer.finish();
    return ok();
}

Result<void> run_with_texts(Connection& conn, std::string_view sql,
                            std::initializer_list<std::string_view> texts) {
    sqlite3* db = conn.handle();
    std::vector<SqlValue> values;
    // Each text is bound as a view without a copy, so the caller's strings must last through the
    // call.
    for (std::string_view t : texts)
        values.push_back(SqlValue::of_text(t));
    Statement s;
    CORVANE_TRY_VOID(prepare(db, sql, s));
    CORVANE_TRY_VOID(bind_values(db, s.stmt, values));
    // Steps once only: a statement that yields a row is refused as a query.
    int rc = step(s.stmt);
    if (rc == SQLITE_ROW) return fail("Execute returned results - did you mean to call query?");
    if (rc != SQLITE_DONE) return fail(step_error(db, s.stmt, rc));
    return ok();
}

}  // namespace corvane

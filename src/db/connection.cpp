#include "db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "db/params_text.hpp"
#include "router.hpp"

namespace corvane {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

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

inline int bind_one(sqlite3_stmt* stmt, int at, const SqlValue& v) {
    switch (v.kind) {
        case SqlValue::Kind::Null:
            return sqlite3_bind_null(stmt, at);
        case SqlValue::Kind::Integer:
            return sqlite3_bind_int64(stmt, at, v.integer);
        case SqlValue::Kind::Real:
            return sqlite3_bind_double(stmt, at, v.real);
        case SqlValue::Kind::Text:
            if (v.text.size() >= static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
            return sqlite3_bind_text64(stmt, at, v.text.data(), v.text.size(), SQLITE_STATIC,
                                       SQLITE_UTF8);
        case SqlValue::Kind::Blob:
            if (v.bytes.size() >= static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
            if (v.bytes.empty()) return sqlite3_bind_zeroblob(stmt, at, 0);
            return sqlite3_bind_blob64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
    }
    return SQLITE_MISUSE;
}

// The values of one call, bound at their places as they are read. The
// statement is prepared first, but what the page sees is as if every value
// were read (and every BLOB decoded) before the SQL is looked at, then the
// count checked, then the values bound: a value's own fault wins over the
// SQL's, and a failure to bind is kept aside until every value is read.
// Text points into the call's JSON (or its text); small BLOBs are decoded
// into room kept here, other decoded values are kept here too, so all stay
// alive until the statement is finalised and nothing is copied again.
class Binder {
  public:
    // Made before the statement, so that what it keeps outlives it.
    explicit Binder(sqlite3* db) : db_(db) {}
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // The statement the values go to; null when there is none to bind to
    // (the SQL failed, or is empty).
    void start(sqlite3_stmt* stmt) {
        stmt_ = stmt;
        needed_ = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    }
    [[gnu::always_inline]] void add(SqlValue&& v) {
        ++got_;
        if (got_ <= needed_ && !failed_) [[likely]] {
            const int rc = bind_one(stmt_, got_, v);
            if (rc != SQLITE_OK) [[unlikely]]
                note_failure(rc);
        }
        if (!v.blob.empty()) [[unlikely]]
            keep(std::move(v));
    }
    // The values are read again from the first.
    void restart() {
        got_ = 0;
        failed_ = false;
    }
    // After every value is read: the count, then the first failure to bind.
    Result<void> finish() const {
        if (got_ != needed_) {
            return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                    got_, needed_));
        }
        if (failed_) return fail(failure_);
        return ok();
    }
    std::span<uint8_t> scratch() { return scratch_; }

  private:
    [[gnu::noinline]] void note_failure(int rc) {
        failed_ = true;
        failure_ = rc == SQLITE_TOOBIG ? sqlite3_errstr(rc) : errmsg(db_);
    }
    [[gnu::noinline]] void keep(SqlValue&& v) { kept_.push_back(std::move(v)); }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int needed_ = 0;
    int got_ = 0;
    bool failed_ = false;
    std::string failure_;
    std::vector<SqlValue> kept_;
    std::array<uint8_t, 256> scratch_;
};

Result<void> bind_params(const json& params, Binder& out) {
    for (const auto& p : params) {
        auto v = json_to_sql_value(p);
        if (!v) return std::move(v).take_error();
        out.add(std::move(v).value());
    }
    return ok();
}

// The same from the array's text, read in place; what the text reader leaves
// to the JSON reader is read from the value built into `built`, which
// outlives the statement as the call's value would.
Result<void> bind_params(const JsonArg& params, Binder& out, json& built) {
    if (params.value) return bind_params(*params.value, out);
    ParamsText reader(params.text, out.scratch());
    for (;;) {
        SqlValue v;
        const auto step = reader.next(v);
        if (step == ParamsText::Step::Value) {
            out.add(std::move(v));
            continue;
        }
        if (step == ParamsText::Step::Failed) return reader.take_error();
        if (step == ParamsText::Step::End) return ok();
        break;  // unsure
    }
    out.restart();
    auto value = jsonread::parse_strict(params.text);
    if (!value) return std::move(value).take_error();
    built = std::move(value).value();
    return bind_params(built, out);
}

// Steps a statement; an absent one (empty text) cannot be stepped.
int step(sqlite3_stmt* stmt) {
    return stmt ? sqlite3_step(stmt) : SQLITE_MISUSE;
}

std::string step_error(sqlite3* db, sqlite3_stmt* stmt, int rc) {
    return stmt ? errmsg(db) : sqlite3_errstr(rc);
}

// One column of the current row as the page gets it; discarded when the
// library could not give the value.
ordered_json column_json(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(stmt, i);
            return std::isfinite(d) ? ordered_json(d) : ordered_json(nullptr);
        }
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            if (!p) return ordered_json::value_t::discarded;
            return utf8_lossy(std::string_view(p, static_cast<size_t>(n)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            if (!p && n > 0) return ordered_json::value_t::discarded;
            ordered_json blob(ordered_json::value_t::object);
            blob.get_ref<ordered_json::object_t&>().emplace_back(
                "bytes", encode_base64(std::span<const uint8_t>(p, p ? n : 0)));
            return blob;
        }
        default:
            return nullptr;
    }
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

// Prepares, then reads the parameters into `values` (which outlive the
// statement) and binds them.
Result<void> start_query(Connection& conn, std::string_view sql, const JsonArg& params,
                         Binder& values, json& built, Query& q) {
    sqlite3* db = conn.handle();
    auto prepared = prepare(db, sql, q.s);
    values.start(prepared ? q.s.stmt : nullptr);
    CORVANE_TRY_VOID(bind_params(params, values, built));
    if (!prepared) return fail("failed to prepare statement: " + prepared.error());
    const int count = q.s.stmt ? sqlite3_column_count(q.s.stmt) : 0;
    q.names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(q.s.stmt, i);
        if (!name) return fail(fmt::format("failed to read row: {}", sqlite3_errstr(SQLITE_NOMEM)));
        q.names.push_back(utf8_lossy(name));
    }
    q.members = row_members(q.names);
    auto bound = values.finish();
    if (!bound) return fail("failed to execute query: " + bound.error());
    return ok();
}

struct Counts {
    int64_t changes;
    int64_t last_insert_rowid;
};

// Runs the first statement to its end, discarding rows.
Result<Counts> run_statement(Connection& conn, std::string_view sql, const JsonArg& params) {
    sqlite3* db = conn.handle();
    Binder values(db);
    json built;
    Statement s;
    auto prepared = prepare(db, sql, s);
    values.start(prepared ? s.stmt : nullptr);
    CORVANE_TRY_VOID(bind_params(params, values, built));
    if (!prepared) return fail("failed to prepare statement: " + prepared.error());
    auto bound = values.finish();
    if (!bound) return fail("failed to execute statement: " + bound.error());
    int rc;
    while ((rc = step(s.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return fail("failed to execute statement: " + step_error(db, s.stmt, rc));
    sqlite3_finalize(std::exchange(s.stmt, nullptr));
    return Counts{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

// --- Answers written as text -------------------------------------------------
// The same text the envelope writer makes of the answer's value: strings in
// whole runs with the same escapes, numbers in the same forms, long strings
// set aside with their paths.

constexpr std::array<bool, 256> kAsIs = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x100; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

void append_int(std::string& out, int64_t v) {
    const fmt::format_int text(v);
    out.append(text.data(), text.size());
}

// A JSON string of UTF-8 text.
void append_text(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const size_t run = i;
        while (i < s.size() && kAsIs[static_cast<uint8_t>(s[i])])
            ++i;
        out.append(s.data() + run, i - run);
        if (i == s.size()) break;
        const auto c = static_cast<uint8_t>(s[i++]);
        switch (c) {
            case '"':
                out += "\\\""sv;
                break;
            case '\\':
                out += "\\\\"sv;
                break;
            case '\b':
                out += "\\b"sv;
                break;
            case '\t':
                out += "\\t"sv;
                break;
            case '\n':
                out += "\\n"sv;
                break;
            case '\f':
                out += "\\f"sv;
                break;
            case '\r':
                out += "\\r"sv;
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
        }
    }
    out += '"';
}

// One column of the current row as read, before it is written.
struct Cell {
    int type = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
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
            c.size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            return c.data != nullptr;
        case SQLITE_BLOB:
            c.data = sqlite3_column_blob(stmt, i);
            c.size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            return c.data != nullptr || c.size == 0;
        default:
            return true;
    }
}

class RowsWriter {
  public:
    RowsWriter(const std::vector<Member>& members, WrittenAnswer& answer)
        : members_(members), answer_(answer) {
        for (const Member& m : members) {
            std::string key;
            append_text(key, m.name);
            fields_.push_back(key + ':');
            keys_.push_back(std::move(key));
        }
        answer_.text += '[';
    }

    // One row, its members in order; `cells` are indexed by column.
    void row(const std::vector<Cell>& cells) {
        if (rows_++) answer_.text += ',';
        answer_.text += '{';
        for (size_t k = 0; k < members_.size(); ++k) {
            if (k) answer_.text += ',';
            answer_.text += fields_[k];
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
            case SQLITE_FLOAT: {
                if (!std::isfinite(c.real)) {
                    out += "null"sv;
                    return;
                }
                std::array<char, 64> buf;
                // nlohmann's own shortest form, as its writer gives it.
                const char* end =
                    nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), c.real);
                out.append(buf.data(), static_cast<size_t>(end - buf.data()));
                return;
            }
            case SQLITE_TEXT: {
                const std::string_view s(static_cast<const char*>(c.data), c.size);
                if (is_utf8(s))
                    text(s, k);
                else
                    text(utf8_lossy(s), k);
                return;
            }
            case SQLITE_BLOB: {
                const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(c.data), c.size);
                const size_t n = encoded_size(bytes.size());
                if (n >= kWrittenLongString) {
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
        if (s.size() >= kWrittenLongString) {
            answer_.text += "null"sv;
            set_aside(std::string(s), k, false);
        } else {
            append_text(answer_.text, s);
        }
    }

    void text(std::string&& s, size_t k) {
        if (s.size() >= kWrittenLongString) {
            answer_.text += "null"sv;
            set_aside(std::move(s), k, false);
        } else {
            append_text(answer_.text, s);
        }
    }

    // The string goes beside the text; its path is [row, name] or [row, name, "bytes"].
    void set_aside(std::string s, size_t k, bool blob) {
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

Result<ordered_json> execute_statement(Connection& conn, std::string_view sql, const json& params) {
    auto counts = run_statement(conn, sql, JsonArg{&params, {}});
    if (!counts) return std::move(counts).take_error();
    ordered_json answer(ordered_json::value_t::object);
    auto& members = answer.get_ref<ordered_json::object_t&>();
    members.reserve(2);
    members.emplace_back("changes", counts->changes);
    members.emplace_back("lastInsertRowId", counts->last_insert_rowid);
    return answer;
}

Result<void> execute_written(Connection& conn, std::string_view sql, const JsonArg& params,
                             WrittenAnswer& answer) {
    auto counts = run_statement(conn, sql, params);
    if (!counts) return std::move(counts).take_error();
    // Written on the stack, then copied into one allocation.
    constexpr std::string_view head = "{\"changes\":", middle = ",\"lastInsertRowId\":";
    const fmt::format_int changes(counts->changes), rowid(counts->last_insert_rowid);
    char buf[head.size() + middle.size() + 2 * 20 + 1];
    char* p = std::copy(head.begin(), head.end(), buf);
    p = std::copy_n(changes.data(), changes.size(), p);
    p = std::copy(middle.begin(), middle.end(), p);
    p = std::copy_n(rowid.data(), rowid.size(), p);
    *p++ = '}';
    // With room for the envelope the window wraps it in, which then takes it over.
    answer.text.reserve(static_cast<size_t>(p - buf) + 16);
    answer.text.append(buf, static_cast<size_t>(p - buf));
    return ok();
}

Result<ordered_json> query_rows(Connection& conn, std::string_view sql, const json& params) {
    sqlite3* db = conn.handle();
    Binder values(db);
    json built;
    Query q;
    CORVANE_TRY_VOID(start_query(conn, sql, JsonArg{&params, {}}, values, built, q));
    const int count = static_cast<int>(q.names.size());
    ordered_json answer(ordered_json::value_t::array);
    auto& rows = answer.get_ref<ordered_json::array_t&>();
    int rc;
    // Every column is read, in column order, then moved into its member.
    std::vector<ordered_json> read(static_cast<size_t>(count));
    while ((rc = step(q.s.stmt)) == SQLITE_ROW) {
        for (int i = 0; i < count; ++i) {
            read[static_cast<size_t>(i)] = column_json(q.s.stmt, i);
            if (read[static_cast<size_t>(i)].is_discarded()) {
                return fail(fmt::format("failed to read column {}: {}",
                                        q.names[static_cast<size_t>(i)],
                                        sqlite3_errstr(SQLITE_NOMEM)));
            }
        }
        ordered_json& row = rows.emplace_back(ordered_json::value_t::object);
        auto& out = row.get_ref<ordered_json::object_t&>();
        out.reserve(q.members.size());
        for (const Member& m : q.members)
            out.emplace_back(m.name, std::move(read[static_cast<size_t>(m.column)]));
    }
    if (rc != SQLITE_DONE) return fail("failed to read row: " + step_error(db, q.s.stmt, rc));
    return answer;
}

Result<void> query_written(Connection& conn, std::string_view sql, const JsonArg& params,
                           WrittenAnswer& answer) {
    sqlite3* db = conn.handle();
    Binder values(db);
    json built;
    Query q;
    CORVANE_TRY_VOID(start_query(conn, sql, params, values, built, q));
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
    if (rc != SQLITE_DONE) return fail("failed to read row: " + step_error(db, q.s.stmt, rc));
    writer.finish();
    return ok();
}

Result<void> run_with_texts(Connection& conn, std::string_view sql,
                            std::initializer_list<std::string_view> texts) {
    sqlite3* db = conn.handle();
    Binder values(db);
    Statement s;
    CORVANE_TRY_VOID(prepare(db, sql, s));
    values.start(s.stmt);
    for (std::string_view t : texts)
        values.add(SqlValue::of_text(t));
    CORVANE_TRY_VOID(values.finish());
    int rc = step(s.stmt);
    if (rc == SQLITE_ROW) return fail("Execute returned results - did you mean to call query?");
    if (rc != SQLITE_DONE) return fail(step_error(db, s.stmt, rc));
    return ok();
}

}  // namespace corvane

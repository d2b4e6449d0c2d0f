/*
 * Reads and writes the kv table of a KvStore, with each operation running inside the store's
 * with_connection. read_pairs is the one reader: it steps through every row and checks, through
 * text_column, that both columns are valid UTF-8 text. It then either fails on the first bad row
 * or, for load_kv_readable, collects a line per bad row and keeps the rest. kv_all turns the
 * loaded pairs into a JSON object.
 */
#include "db/kv_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/utf8.hpp"

namespace corvane {

namespace {

// Setting an existing key replaces its value instead of failing on the key's uniqueness.
constexpr std::string_view kUpsert =
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDelete = "DELETE FROM kv WHERE key = ?1";
constexpr std::string_view kSelect = "SELECT key, value FROM kv";

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_BLOB:
            return "Blob";
        case SQLITE_NULL:
            return "Null";
        default:
            return "Text";
    }
}

Result<std::string> text_column(sqlite3_stmt* stmt, int i) {
    const int type = sqlite3_column_type(stmt, i);
    const char* name = sqlite3_column_name(stmt, i);
    if (type != SQLITE_TEXT) {
        return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), i,
                                name ? name : ""));
    }
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    // A null pointer for a text column means SQLite ran out of memory converting it.
    if (!p) return fail(sqlite3_errstr(SQLITE_NOMEM));
    std::string_view text(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    if (!is_utf8(text))
        return fail(fmt::format("Invalid UTF-8 text at index: {}, name: {}", i, name ? name : ""));
    return std::string(text);
}

// A row that is not two texts fails the read, or, with `skipped`, is left
// out with one line saying which row and why.
Result<KvMap> read_pairs(Connection& conn, std::vector<std::string>* skipped) {
    sqlite3* db = conn.handle();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kSelect.data(), static_cast<int>(kSelect.size()), &raw, nullptr) !=
        SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    KvMap pairs;
    int rc;
    size_t row = 0;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        ++row;
        auto key = text_column(raw, 0);
        // When the key fails, value carries the key's error, so the single return below reports
        // whichever column failed first.
        auto value = key ? text_column(raw, 1) : Result<std::string>(fail(key.error()));
        if (key && value) {
            // Should the table hold a key twice, the later row wins.
            pairs.insert_or_assign(std::move(key).value(), std::move(value).value());
            continue;
        }
        if (!skipped) return std::move(value).take_error();
        skipped->push_back(
            key ? fmt::format("the row of key \"{}\": {}", shown_text(*key), value.error())
                : fmt::format("row {}: {}", row, key.error()));
    }
    // Any step result other than SQLITE_DONE, such as a busy or corrupt database, fails the whole
    // read, even when bad rows are being skipped.
    if (rc != SQLITE_DONE) return fail(utf8_lossy(sqlite3_errmsg(db)));
    return pairs;
}

}  // namespace

Result<KvMap> load_kv(KvStore& store) {
    return store.with_connection([](Connection& conn) { return read_pairs(conn, nullptr); });
}

Result<KvMap> load_kv_readable(KvStore& store, std::vector<std::string>& skipped) {
    return store.with_connection([&](Connection& conn) { return read_pairs(conn, &skipped); });
}

Result<void> kv_set(KvStore& store, std::string_view key, std::string_view value) {
    return store.with_connection([&](Connection& conn) {
        return clean_failure(run_with_texts(conn, kUpsert, {key, value}));
    });
}

Result<void> kv_delete(KvStore& store, std::string_view key) {
    return store.with_connection(
        [&](Connection& conn) { return clean_failure(run_with_texts(conn, kDelete, {key})); });
}

Result<json> kv_all(KvStore& store) {
    auto pairs = load_kv(store);
    if (!pairs) return std::move(pairs).take_error();
    json out = json::object();
    // Keys are unique in the map, so each becomes exactly one JSON member.
    for (auto& [k, v] : *pairs)
        out[k] = std::move(v);
    return out;
}

}  // namespace corvane

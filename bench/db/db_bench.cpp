// The page database commands against raw SQLite3 Multiple Ciphers, in one
// run, with the same key and the same statements.
//
// Three ways into the host, each on its own database with the same rows:
// - bridge message text to answer text: what the host does for one page
//   call without the window (the message is read, its long strings beside
//   it as the bridge script sends them, the call routed to its
//   body on this thread, the answer written as the envelope the page gets,
//   its long strings set beside the text as the window hands them to WebKit);
// - router to answer text: the same from the arguments as the bridge hands
//   them to the router;
// - the database body alone: DbManager's call as the commands make it, which
//   answers the rows already written as text (without the envelope).
// The raw side prepares, binds, steps and finalises each statement itself and
// reads every column value, as a program calling the library directly would
// (no statement cache on either side). The sides run in alternating chunks,
// so that a busy machine slows them alike; each figure is the median over the
// chunks, printed with its ratio to raw.
//
// Usage: db_bench [calls [insert|query]]
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/recording_event_sink.hpp"
#include "db/commands.hpp"
#include "db/database_key.hpp"
#include "db/db_manager.hpp"
#include "temp_dir.hpp"
#include "window/bridge_protocol.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kChunk = 200;
constexpr int kQueryRows = 10;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kInsert = "INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kQuery = "SELECT a, b, c, d FROM t WHERE rowid >= ?1 AND rowid < ?2";
// A received picture: stored whole, read back whole.
constexpr size_t kPictureBytes = 256 * 1024;
constexpr int kPictureChunk = 10;
constexpr std::string_view kPictureInsert = "INSERT INTO p (img) VALUES (?1)";
constexpr std::string_view kPictureQuery = "SELECT img FROM p WHERE rowid = ?1";

[[noreturn]] void give_up(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

SecretText bench_key() {
    return hex_lower(Bytes(32, 7));
}

// The bytes each row carries in its BLOB column.
Bytes row_blob(int i) {
    Bytes b(16);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<uint8_t>(i * 31 + static_cast<int>(k));
    return b;
}

std::string row_text(int i) {
    return fmt::format("row {} from N0CALL-9", i);
}

double row_real(int i) {
    return i * 0.25;
}

// The host's side of page calls, as the bridge hands them over.
class CommandPath {
  public:
    explicit CommandPath(const fs::path& folder)
        : runtime_(1),
          router_(App{events_, runtime_, state_}),
          manager_(std::make_shared<DbManager>(folder, bench_key())) {
        state_.manage(manager_);
        register_db_commands(router_);
    }

    DbManager& manager() { return *manager_; }

    // A message as the bridge script sends it: each string of kLongString
    // bytes or more goes beside the text, a marker in its place.
    struct Message {
        std::string text;
        std::vector<std::string> parts;
    };

    // One page call from its message; answers the bytes of the answer handed
    // to the page: the envelope text and its long strings. The parts are
    // copied, as the window copies them out of the page's strings.
    size_t call(const Message& message) {
        auto parsed = read_bridge_message(message.text, kToken, message.parts);
        if (!parsed) give_up(parsed.error());
        return route(std::move(parsed->cmd), std::move(parsed->args));
    }

    // One page call from the router on: the arguments as the bridge hands them over.
    size_t route(std::string cmd, Payload args) {
        size_t size = 0;
        // As the window answers a main-thread command: the long strings are
        // views into the answer, read by WebKit before it goes.
        auto handed = [&](const Envelope& e) {
            size = e.text.size();
            for (std::string_view part : e.parts)
                size += part.size() + static_cast<uint8_t>(part.back());
        };
        router_.dispatch(
            Call{std::move(cmd), std::move(args),
                 Reply::make(
                     "bench", [&](const ordered_json& v) { handed(answer_envelope_parts(v)); },
                     [&](const std::string& m) { give_up(m); },
                     [&](WrittenAnswer&& w) { handed(written_envelope(w)); })});
        return size;
    }

    static Message message(std::string_view cmd, json args) {
        Message m;
        std::vector<json*> todo{&args};
        while (!todo.empty()) {
            json* node = todo.back();
            todo.pop_back();
            if (node->is_structured()) {
                for (auto& child : *node)
                    todo.push_back(&child);
            } else if (node->is_string() &&
                       node->get_ref<const std::string&>().size() >= kLongString) {
                m.parts.push_back(std::move(node->get_ref<std::string&>()));
                *node = part_marker(kToken, m.parts.size() - 1);
            }
        }
        m.text = json{{"token", kToken}, {"cmd", cmd}, {"args", std::move(args)}}.dump();
        return m;
    }

  private:
    RecordingEventSink events_;
    Runtime runtime_;
    ManagedState state_;
    Router router_;
    std::shared_ptr<DbManager> manager_;
};

struct Raw {
    sqlite3* db = nullptr;

    explicit Raw(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                SQLITE_OPEN_EXRESCODE,
                            nullptr) != SQLITE_OK)
            give_up("raw open failed");
        sqlite3_busy_timeout(db, 5000);
        std::string pragma = fmt::format("PRAGMA hexkey = '{}';", bench_key().view());
        exec(pragma.c_str());
        exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB)");
        exec("CREATE TABLE p (img BLOB)");
    }
    ~Raw() { sqlite3_close(db); }

    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            give_up(sqlite3_errmsg(db));
    }

    sqlite3_stmt* prepare(std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK)
            give_up(sqlite3_errmsg(db));
        return stmt;
    }

    // The page's values exist before the call: text and bytes are bound in place.
    [[gnu::noinline]] int64_t insert(int64_t a, const std::string& b, double c, const Bytes& d) {
        sqlite3_stmt* stmt = prepare(kInsert);
        sqlite3_bind_int64(stmt, 1, a);
        sqlite3_bind_text64(stmt, 2, b.data(), b.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_double(stmt, 3, c);
        sqlite3_bind_blob64(stmt, 4, d.data(), d.size(), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) give_up(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return sqlite3_changes64(db) + sqlite3_last_insert_rowid(db);
    }

    [[gnu::noinline]] int64_t insert_picture(const Bytes& img) {
        sqlite3_stmt* stmt = prepare(kPictureInsert);
        sqlite3_bind_blob64(stmt, 1, img.data(), img.size(), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) give_up(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return sqlite3_changes64(db) + sqlite3_last_insert_rowid(db);
    }

    [[gnu::noinline]] size_t query_picture(int64_t rowid) {
        sqlite3_stmt* stmt = prepare(kPictureQuery);
        sqlite3_bind_int64(stmt, 1, rowid);
        if (sqlite3_step(stmt) != SQLITE_ROW) give_up(sqlite3_errmsg(db));
        size_t sum = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0))[1];
        sum += static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
        sqlite3_finalize(stmt);
        return sum;
    }

    // Reads every column of every row; answers a sum so that nothing is skipped.
    [[gnu::noinline]] size_t query(int64_t from, int64_t to) {
        sqlite3_stmt* stmt = prepare(kQuery);
        sqlite3_bind_int64(stmt, 1, from);
        sqlite3_bind_int64(stmt, 2, to);
        const int columns = sqlite3_column_count(stmt);
        size_t sum = 0;
        for (int i = 0; i < columns; ++i)
            sum += std::string_view(sqlite3_column_name(stmt, i)).size();
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    case SQLITE_INTEGER:
                        sum += static_cast<size_t>(sqlite3_column_int64(stmt, i));
                        break;
                    case SQLITE_FLOAT:
                        sum += static_cast<size_t>(sqlite3_column_double(stmt, i));
                        break;
                    case SQLITE_TEXT:
                        sum += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))[0];
                        sum += static_cast<size_t>(sqlite3_column_bytes(stmt, i));
                        break;
                    case SQLITE_BLOB:
                        sum += static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i))[0];
                        sum += static_cast<size_t>(sqlite3_column_bytes(stmt, i));
                        break;
                    default:
                        break;
                }
            }
        }
        if (rc != SQLITE_DONE) give_up(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return sum;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Per side: the median over chunks of the time per call and of its ratio to
// the last side, the raw one. Medians keep a burst of load on the machine
// from deciding a figure.
struct Figure {
    std::vector<double> micros;
    std::vector<double> ratios;
};

// Runs `calls` of each side in alternating chunks.
Figure race(int calls, const std::vector<std::function<void(int)>>& sides, int chunk = kChunk) {
    std::vector<std::vector<double>> per_call(sides.size());
    for (int start = 0; start < calls; start += chunk) {
        const int end = std::min(calls, start + chunk);
        for (size_t k = 0; k < sides.size(); ++k) {
            const auto a = Clock::now();
            for (int i = start; i < end; ++i)
                sides[k](i);
            per_call[k].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - a).count() /
                (end - start));
        }
    }
    Figure f;
    for (size_t k = 0; k < sides.size(); ++k) {
        std::vector<double> ratios;
        for (size_t c = 0; c < per_call[k].size(); ++c)
            ratios.push_back(per_call[k][c] / per_call.back()[c]);
        f.micros.push_back(median(per_call[k]));
        f.ratios.push_back(median(std::move(ratios)));
    }
    return f;
}

void report(const std::string& what, const Figure& f) {
    fmt::print("{}\n", what);
    fmt::print("  {:<40} {:>9.2f} us  {:>6.2f}x\n", "router to answer text", f.micros[1],
               f.ratios[1]);
    fmt::print("  {:<40} {:>9.2f} us  {:>6.2f}x\n", "bridge message text to answer text",
               f.micros[0], f.ratios[0]);
    fmt::print("  {:<40} {:>9.2f} us  {:>6.2f}x\n", "database body alone (no envelope)",
               f.micros[2], f.ratios[2]);
    fmt::print("  {:<40} {:>9.2f} us\n", "raw SQLite3 Multiple Ciphers", f.micros.back());
}

struct Prepared {
    std::string cmd;
    Payload args;
};

}  // namespace

int main(int argc, char** argv) {
    const int calls = std::max(kChunk, argc > 1 ? std::atoi(argv[1]) : 50000);
    // "insert" or "query" runs only that figure (for a profiler); the other
    // one's rows are still inserted.
    const std::string only = argc > 2 ? argv[2] : "";
    const int insert_calls = only == "query" ? kChunk : calls;
    const test::TempDir dir;
    CommandPath host(dir.path());
    Raw raw(dir.path() / "raw.db");

    // Calls through the whole host path use one database, calls from the
    // router on another, the database body alone a third, so that each side
    // holds the same rows as the raw one.
    auto message = [](std::string_view db, std::string_view cmd, std::string_view sql,
                      json params) {
        return CommandPath::message(cmd, {{"name", db}, {"sql", sql}, {"params", params}});
    };
    // The arguments as the bridge hands them to the router, read before the clock runs.
    auto prepared = [](const CommandPath::Message& m) {
        auto parsed = read_bridge_message(m.text, kToken, m.parts);
        if (!parsed) give_up(parsed.error());
        return Prepared{std::move(parsed->cmd), std::move(parsed->args)};
    };
    const std::string_view databases[] = {"message.db", "router.db", "body.db"};
    for (std::string_view db : databases) {
        host.call(CommandPath::message("db_open", {{"name", db}}));
        host.call(message(db, "db_execute", "CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB)",
                          json::array()));
        host.call(message(db, "db_execute", "CREATE TABLE p (img BLOB)", json::array()));
    }

    // The page's side: the message texts and the values exist before the host sees them.
    std::vector<CommandPath::Message> inserts, queries;
    std::vector<std::string> texts;
    std::vector<Prepared> routed_inserts, routed_queries;
    std::vector<json> rows, ranges;
    std::vector<Bytes> blobs;
    auto first_row = [&](int i) { return 1 + (i * 7919) % std::max(1, insert_calls - kQueryRows); };
    for (int i = 0; i < calls; ++i) {
        texts.push_back(row_text(i));
        blobs.push_back(row_blob(i));
        const json row =
            json::array({i, texts.back(), row_real(i), {{"bytes", encode_base64(blobs.back())}}});
        const json range = json::array({first_row(i), first_row(i) + kQueryRows});
        inserts.push_back(message("message.db", "db_execute", kInsert, row));
        queries.push_back(message("message.db", "db_query", kQuery, range));
        routed_inserts.push_back(prepared(message("router.db", "db_execute", kInsert, row)));
        routed_queries.push_back(prepared(message("router.db", "db_query", kQuery, range)));
        rows.push_back(row);
        ranges.push_back(range);
    }

    for (std::string_view db : databases)
        host.call(message(db, "db_execute", "BEGIN", json::array()));
    raw.exec("BEGIN");
    int64_t sink = 0;
    auto body = [](const Result<WrittenAnswer>& r) -> int64_t {
        if (!r) give_up(r.error());
        return static_cast<int64_t>(r->text.size() + r->parts.size());
    };
    auto route = [&](Prepared& p) {
        return static_cast<int64_t>(host.route(std::move(p.cmd), std::move(p.args)));
    };
    const Figure insert =
        race(insert_calls,
             {[&](int i) { sink += static_cast<int64_t>(host.call(inserts[i])); },
              [&](int i) { sink += route(routed_inserts[i]); },
              [&](int i) { sink += body(host.manager().execute("body.db", kInsert, rows[i])); },
              [&](int i) { sink += raw.insert(i, texts[i], row_real(i), blobs[i]); }});
    for (std::string_view db : databases)
        host.call(message(db, "db_execute", "COMMIT", json::array()));
    raw.exec("COMMIT");

    if (only == "insert") {
        report("insert of one row (integer, text, real, 16-byte BLOB), in a transaction", insert);
        return 0;
    }
    const Figure query = race(
        calls, {[&](int i) { sink += static_cast<int64_t>(host.call(queries[i])); },
                [&](int i) { sink += route(routed_queries[i]); },
                [&](int i) { sink += body(host.manager().query("body.db", kQuery, ranges[i])); },
                [&](int i) {
                    sink +=
                        static_cast<int64_t>(raw.query(first_row(i), first_row(i) + kQueryRows));
                }});

    // Pictures: fewer calls, each moving a quarter of a megabyte each way.
    const int pictures = std::max(2 * kPictureChunk, calls / 250);
    std::vector<Bytes> imgs;
    std::vector<CommandPath::Message> picture_inserts, picture_queries;
    std::vector<Prepared> routed_picture_inserts, routed_picture_queries;
    std::vector<json> picture_rows, picture_ids;
    for (int i = 0; i < pictures; ++i) {
        Bytes img(kPictureBytes);
        for (size_t k = 0; k < img.size(); ++k)
            img[k] = static_cast<uint8_t>((k * 131 + static_cast<size_t>(i)) >> 3);
        const json row = json::array({{{"bytes", encode_base64(img)}}});
        const json id = json::array({i + 1});
        imgs.push_back(std::move(img));
        picture_inserts.push_back(message("message.db", "db_execute", kPictureInsert, row));
        picture_queries.push_back(message("message.db", "db_query", kPictureQuery, id));
        routed_picture_inserts.push_back(
            prepared(message("router.db", "db_execute", kPictureInsert, row)));
        routed_picture_queries.push_back(
            prepared(message("router.db", "db_query", kPictureQuery, id)));
        picture_rows.push_back(row);
        picture_ids.push_back(id);
    }
    for (std::string_view db : databases)
        host.call(message(db, "db_execute", "BEGIN", json::array()));
    raw.exec("BEGIN");
    const Figure picture_insert =
        race(pictures,
             {[&](int i) { sink += static_cast<int64_t>(host.call(picture_inserts[i])); },
              [&](int i) { sink += route(routed_picture_inserts[i]); },
              [&](int i) {
                  sink += body(host.manager().execute("body.db", kPictureInsert, picture_rows[i]));
              },
              [&](int i) { sink += raw.insert_picture(imgs[i]); }},
             kPictureChunk);
    for (std::string_view db : databases)
        host.call(message(db, "db_execute", "COMMIT", json::array()));
    raw.exec("COMMIT");
    const Figure picture_query =
        race(pictures,
             {[&](int i) { sink += static_cast<int64_t>(host.call(picture_queries[i])); },
              [&](int i) { sink += route(routed_picture_queries[i]); },
              [&](int i) {
                  sink += body(host.manager().query("body.db", kPictureQuery, picture_ids[i]));
              },
              [&](int i) { sink += static_cast<int64_t>(raw.query_picture(i + 1)); }},
             kPictureChunk);
    if (sink == 0) give_up("nothing ran");

    fmt::print(
        "{} calls each way, alternating chunks of {}; time per call and ratio to raw, medians "
        "over the chunks\n",
        calls, kChunk);
    report("insert of one row (integer, text, real, 16-byte BLOB), in a transaction", insert);
    report(fmt::format("query of {} such rows", kQueryRows), query);
    fmt::print("target: each ratio above at most 1.5x\n\n");
    fmt::print("{} pictures of {} KiB, chunks of {}\n", pictures, kPictureBytes / 1024,
               kPictureChunk);
    report("insert of one picture as a BLOB, in a transaction", picture_insert);
    report("query of one picture", picture_query);
    return 0;
}

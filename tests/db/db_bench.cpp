// Single-row inserts inside one transaction: through db_execute as the page
// calls it (argument text parsed, routed, answer written as text) against raw
// SQLite3 Multiple Ciphers calls that prepare, bind, step and finalise each
// row the same way. The two run in alternating chunks, so that a busy
// machine slows both alike. Usage: db_bench [rows]
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/commands.hpp"
#include "db/database_key.hpp"
#include "db/db_manager.hpp"
#include "support.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Rows are counted and timed in chunks of this size: each chunk runs on the command path, then the
// raw path, then a parse-only pass, before the next chunk starts.
constexpr int kChunk = 1000;

// Any failure ends the whole run with status 1, so a reported rate never comes from a partial run.
[[noreturn]] void give_up(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

class CommandPath {
  public:
    // The router is built from an App that refers to events_, runtime_ and state_. Those members
    // are declared before router_, so they already exist when it is constructed.
    explicit CommandPath(const std::filesystem::path& folder)
        : runtime_(1), router_(App{events_, runtime_, state_}) {
        // Both sides use the same 32-byte key, so the cipher's cost is equal on each side.
        auto manager = std::make_shared<DbManager>(folder, hex_lower(Bytes(32, 7)));
        state_.manage(manager);
        register_db_commands(router_);
        // The opening must come before the CREATE and BEGIN, which name cmd.db.
        call(R"({"name":"cmd.db"})", "db_open");
        call(R"J({"name":"cmd.db","sql":"CREATE TABLE t (a INTEGER, b TEXT)","params":[]})J");
        // The transaction is left open until main sends COMMIT, so each timed insert avoids a
        // commit of its own. The raw side opens one the same way.
        call(R"({"name":"cmd.db","sql":"BEGIN","params":[]})");
    }

    // On success the answer is dumped to text into answer_, so the timed path includes writing the
    // answer. Any error message ends the run through give_up.
    void call(const std::string& text, const char* command = "db_execute") {
        router_.dispatch(Call{command, json::parse(text),
                              Reply::make(
                                  command, [&](const json& v) { answer_ = v.dump(); },
                                  [&](const std::string& m) { give_up(m); })});
    }

  private:
    // Member order matters: each of these four must be constructed before router_, which takes
    // references to the first three.
    RecordingEventSink events_;
    Runtime runtime_;
    ManagedState state_;
    Router router_;
    // Holds only the latest answer, overwritten by each call.
    std::string answer_;
};

// The row count and last rowid are read and then thrown away.
void raw_insert(sqlite3* db, int i) {
    static constexpr std::string_view sql = "INSERT INTO t (a, b) VALUES (?1, ?2)";
    const std::string text = fmt::format("row {}", i);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, i);
    // SQLITE_STATIC is enough because text outlives the step and the finalise within this call.
    sqlite3_bind_text64(stmt, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    // Any result other than SQLITE_DONE ends the run with the connection's own message.
    if (sqlite3_step(stmt) != SQLITE_DONE) give_up(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    (void)sqlite3_changes64(db);
    (void)sqlite3_last_insert_rowid(db);
}

}  // namespace

int main(int argc, char** argv) {
    // Rows are rounded down to whole chunks, with at least one chunk. For example, "2500" gives
    // max(1000, 2500) / 1000 * 1000 = 2000. "300", or text atoi reads as 0, gives 1000.
    const int rows = std::max(kChunk, argc > 1 ? std::atoi(argv[1]) : 100000) / kChunk * kChunk;
    test::TempDir dir;
    CommandPath commands(dir.path());
    auto raw = open_database(dir.path() / "raw.db", hex_lower(Bytes(32, 7)));
    if (!raw) give_up(raw.error());
    sqlite3_exec(raw->handle(), "CREATE TABLE t (a INTEGER, b TEXT); BEGIN", nullptr, nullptr,
                 nullptr);

    // The page's side: the argument texts exist before the host sees them.
    std::vector<std::string> texts;
    // All argument texts are formatted before any timing, so formatting cost lands in no timed
    // loop.
    texts.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        texts.push_back(
            fmt::format(R"J({{"name":"cmd.db","sql":"INSERT INTO t (a, b) VALUES (?1, ?2)",)J"
                        R"("params":[{},"row {}"]}})",
                        i, i));
    }

    Clock::duration through_commands{}, direct{}, parsing{};
    for (int start = 0; start < rows; start += kChunk) {
        const auto a = Clock::now();
        for (int i = start; i < start + kChunk; ++i)
            commands.call(texts[static_cast<size_t>(i)]);
        const auto b = Clock::now();
        for (int i = start; i < start + kChunk; ++i)
            raw_insert(raw->handle(), i);
        const auto c = Clock::now();
        // Each parsed object has three keys, so sink grows by 3000 per chunk. Checking it keeps
        // the parse from being dropped as unused work.
        size_t sink = 0;
        for (int i = start; i < start + kChunk; ++i)
            sink += json::parse(texts[static_cast<size_t>(i)]).size();
        const auto d = Clock::now();
        if (sink == 0) give_up("nothing parsed");
        through_commands += b - a;
        direct += c - b;
        parsing += d - c;
    }
    commands.call(R"({"name":"cmd.db","sql":"COMMIT","params":[]})");
    sqlite3_exec(raw->handle(), "COMMIT", nullptr, nullptr, nullptr);

    const double cmd = std::chrono::duration<double>(through_commands).count();
    const double plain = std::chrono::duration<double>(direct).count();
    fmt::print("{} single-row inserts in one transaction each way\n", rows);
    fmt::print("db_execute command path: {:.0f} inserts/s\n", rows / cmd);
    fmt::print("raw SQLite3MC calls:     {:.0f} inserts/s\n", rows / plain);
    fmt::print("command path / raw time: {:.2f}x (aim: below 2x)\n", cmd / plain);
    fmt::print("of the command path, parsing the argument text alone: {:.2f} us per call\n",
               std::chrono::duration<double, std::micro>(parsing).count() / rows);
    const double parse = std::chrono::duration<double>(parsing).count();
    // The parse is timed in its own loop, so subtracting it from the command time is an estimate
    // of the rest of the command path.
    fmt::print("command path without that parse / raw time: {:.2f}x\n", (cmd - parse) / plain);
    return 0;
}

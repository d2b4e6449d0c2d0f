// A second process of the user keeps swapping a page database's name between
// the page's own file and a link (hard, then symbolic) to state.db while the
// page opens, reads and closes it: prints how many opens reached the host's
// file (none may).
//
// Usage: db_race_bench [tries]
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "db/fake_key_protector.hpp"
#include "db/kv_store.hpp"
#include "db/state_store.hpp"
#include "temp_dir.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void give_up(const std::string& why) {
    fmt::print(stderr, "db_race_bench: {}\n", why);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int tries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const test::TempDir dir;
    const fs::path app = dir.path();
    FakeKeyProtector protector;
    auto opened = open_state_store(app, protector);
    if (!opened) give_up(opened.error());
    auto& s = opened.value();
    if (auto r = kv_set(*s.store, "host-only", "yes"); !r) give_up(r.error());
    // The page's own database, with a table of the host's shape.
    if (auto r = s.manager->open("own.db"); !r) give_up(r.error());
    if (auto r = s.manager->execute("own.db", "CREATE TABLE kv (key, value)", json::array()); !r)
        give_up(r.error());
    s.manager->close("own.db");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
        std::error_code ec;
        for (long n = 0; !stop.load(); ++n) {
            const bool own = n % 2 == 0, hard = n % 4 == 1;
            fs::remove(app / "swap", ec);
            if (own)
                fs::create_hard_link(app / "own.db", app / "swap", ec);
            else if (hard)
                fs::create_hard_link(app / "state.db", app / "swap", ec);
            else
                fs::create_symlink("state.db", app / "swap", ec);
            fs::rename(app / "swap", app / "race.db", ec);
            swaps.fetch_add(1);
        }
    });
    int reached = 0, refused = 0, other = 0;
    for (int i = 0; i < tries; ++i) {
        if (!s.manager->open("race.db")) {
            ++refused;
            continue;
        }
        auto rows = s.manager->query(
            "race.db", "SELECT count(*) AS n FROM kv WHERE key = 'host-only'", json::array());
        if (rows && rows->text == R"([{"n":1}])") ++reached;
        if (!rows) ++other;
        s.manager->close("race.db");
    }
    stop = true;
    racer.join();
    fmt::print(
        "db_open under a swapping name: {} tries, {} swaps, {} refused, {} failed later, "
        "{} reached state.db\n",
        tries, swaps.load(), refused, other, reached);
    return reached == 0 ? 0 : 1;
}

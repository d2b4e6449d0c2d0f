// The bridge's speed in a real WebKitGTK window, side by side with the bare
// probe (bare_bridge_probe, built beside this program) on the same display:
// command round trips per second, one after another and many in flight, 1 MiB
// base64 payloads in both directions, each with its ratio to the bare bridge;
// then events from a worker thread, which the bare bridge has no counterpart for.
//
// Both programs start once and then take turns, timing one figure each for a
// quarter of a second or so while the other waits idle, the order swapped
// every time: each figure is the median over the turns, its ratio the median
// of the turns' host/bare ratios (a turn's two timings, next to each other,
// meet nearly the same load), with
// the 95 % range of that median and the spread of those ratios (lowest and
// highest quarter) beside it. On a loaded machine the small-call figures need
// 100 or more turns before that range is narrow enough to judge.
// Usage: bridge_bench [--self] [--threads] [turns] [figures] under a display, as
// run_bridge_bench.sh does: 48 turns by default, and every figure, or those
// named in a comma list (sequential, inFlight, toHost, toPage), say to profile
// one of them. With --self a second bare probe takes the host's place: its
// ratios show how far the bench itself leans to one side. With --threads it
// also prints each figure's context switches per turn by process and thread,
// on both sides: where one side waits more than the other.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "bridge_measure.hpp"
#include "page_harness.hpp"

extern char** environ;

namespace corvane {
namespace {

constexpr auto v_arg = arg::any_json<"v">;
constexpr auto data_arg = arg::string<"data">;
constexpr auto count_arg = arg::u32<"count">;
constexpr auto result_arg = arg::any_json<"result">;

const char* const kPage = R"HTML(<!doctype html><html><head></head><body><script>
const invoke = window.__corvaneInvoke;
const small = (i) => invoke('echo', { v: i });
const toHost = (text) => invoke('take', { data: text });
const toPage = () => invoke('give', {});
const next = () => invoke('next', {});
const report = (r) => invoke('report', { result: r });
const done = () => invoke('quit', {});
async function extra() {
  const big = 20;
  const events = 20000;
  const r = {};
  r.events = events / await timed(() => new Promise((resolve) => {
    let n = 0;
    window.__corvaneListen('bench-tick', () => { if (++n === events) resolve(); });
    invoke('emit', { count: events });
  }));
  r.bigEvents = big / await timed(() => new Promise((resolve) => {
    let n = 0;
    window.__corvaneListen('bench-big', () => { if (++n === big) resolve(); });
    invoke('emit_big', { count: big });
  }));
  return r;
}
@MEASURE@
drive();
</script></body></html>)HTML";

std::string page() {
    std::string text = kPage;
    text.replace(text.find("@MEASURE@"), 9, bench::kMeasureScript);
    return text;
}

class Bench {
  public:
    Bench() : harness_("com.halvorn.corvane.bench", {{"/index.html", page()}}) {
        Bytes mib(1 << 20);
        for (size_t i = 0; i < mib.size(); ++i)
            mib[i] = static_cast<uint8_t>(i * 31 + 7);
        mib_ = encode_base64(mib);
        add_commands();
    }

    int run() { return harness_.run({"bridge_bench"}); }

  private:
    void add_commands() {
        auto& r = harness_.router();
        r.add(main_thread_command("echo", with(v_arg),
                                  [](auto& inv) -> Result<json> { return inv.args[v_arg]; }));
        r.add(main_thread_command(
            "give", with(), [this](auto&) -> Result<ordered_json> { return ordered_json(mib_); }));
        r.add(task_command("take", with(data_arg), [](auto inv, std::shared_ptr<Reply> reply) {
            auto bytes = decode_payload(inv.args[data_arg]);
            reply->answer(bytes ? Result<json>(bytes->size()) : Result<json>(fail(bytes.error())));
        }));
        r.add(task_command("emit", with(count_arg), [](auto inv, std::shared_ptr<Reply> reply) {
            for (uint32_t i = 0; i < inv.args[count_arg]; ++i)
                inv.app->events.emit("bench-tick", json{{"id", 1}, {"data", "AAECAwQFBgc="}});
            reply->resolve(nullptr);
        }));
        r.add(task_command("emit_big", with(count_arg),
                           [this](auto inv, std::shared_ptr<Reply> reply) {
                               for (uint32_t i = 0; i < inv.args[count_arg]; ++i)
                                   inv.app->events.emit("bench-big", json{{"data", mib_}});
                               reply->resolve(nullptr);
                           }));
        // Waits for the bench's next order while the probe takes its turn.
        r.add(blocking_command("next", with(), "bench-next", [](auto&) -> Result<ordered_json> {
            std::string order;
            if (!std::getline(std::cin, order)) order = "quit";
            return ordered_json(order);
        }));
        r.add(main_thread_command("report", with(result_arg), [](auto& inv) -> Result<json> {
            fmt::print("figures {}\n", inv.args[result_arg].dump());
            std::fflush(stdout);
            return json(nullptr);
        }));
        r.add(main_thread_command("quit", with(), [this](auto&) -> Result<json> {
            harness_.shell().quit();
            return json(nullptr);
        }));
    }

    PageHarness harness_;
    std::string mib_;
};

// The processor time, in seconds, that a process and all its descendants (the
// web view's own processes) have used so far.
double tree_cpu_seconds(pid_t root) {
    std::map<pid_t, std::pair<pid_t, double>> procs;  // pid -> parent, seconds
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        // After the name: state, ppid, then utime and stime as the 12th and 13th.
        std::istringstream rest(stat.substr(paren + 2));
        std::string field;
        pid_t parent = 0;
        double user = 0, system = 0;
        for (int i = 0; i < 13 && rest >> field; ++i) {
            if (i == 1) parent = static_cast<pid_t>(std::atol(field.c_str()));
            if (i == 11) user = std::atof(field.c_str());
            if (i == 12) system = std::atof(field.c_str());
        }
        procs[static_cast<pid_t>(std::atol(name.c_str()))] = {parent, (user + system) / tick};
    }
    double total = 0;
    for (const auto& [pid, info] : procs) {
        pid_t p = pid;
        for (int depth = 0; depth < 16 && p > 1 && p != root; ++depth) {
            auto it = procs.find(p);
            p = it == procs.end() ? 0 : it->second.first;
        }
        if (p == root) total += info.second;
    }
    return total;
}

// Context switches and processor time (microseconds) of every thread of a
// process and its descendants, by thread id, with the thread's name (process
// name / thread name): a thread that wakes for each call shows as one whose
// count grows with the calls.
struct ThreadUse {
    std::string name;
    long switches = 0;
    long cpu_us = 0;
};
struct ThreadSwitches {
    std::map<pid_t, ThreadUse> by_thread;
};

std::string read_line_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

ThreadSwitches thread_switches(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_line_of(entry.path() / "stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[static_cast<pid_t>(std::atol(name.c_str()))] = parent;
    }
    ThreadSwitches out;
    for (const auto& [pid, parent] : parents) {
        pid_t p = pid;
        for (int depth = 0; depth < 16 && p > 1 && p != root; ++depth) {
            auto it = parents.find(p);
            p = it == parents.end() ? 0 : it->second;
        }
        if (p != root) continue;
        const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
        const std::string process = read_line_of(dir / "comm");
        for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec)) {
            const std::string thread = read_line_of(task.path() / "comm");
            std::ifstream status(task.path() / "status");
            long switches = 0;
            for (std::string line; std::getline(status, line);)
                if (line.find("ctxt_switches:") != std::string::npos)
                    switches += std::atol(line.substr(line.find(':') + 1).c_str());
            std::ifstream schedstat(task.path() / "schedstat");
            long long run_ns = 0;
            schedstat >> run_ns;
            const auto tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
            out.by_thread[tid] = {process + "/" + thread, switches,
                                  static_cast<long>(run_ns / 1000)};
        }
    }
    return out;
}

// Switches from `before` to `after` added up by thread name into `tally`.
void add_switches(const ThreadSwitches& before, const ThreadSwitches& after,
                  std::map<std::string, std::pair<long, long>>& tally) {
    for (const auto& [tid, now] : after.by_thread) {
        auto it = before.by_thread.find(tid);
        const bool old = it != before.by_thread.end();
        tally[now.name].first += now.switches - (old ? it->second.switches : 0);
        tally[now.name].second += now.cpu_us - (old ? it->second.cpu_us : 0);
    }
}

// One of the two programs, running for the whole bench: orders go in on its
// stdin, figures come back on its stdout.
class Child {
  public:
    Child(const std::string& program, std::vector<std::string> args) : name_(program) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        const auto path =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Gives an order and reads the figures line it brings, with "cpu" beside
    // them: the processor seconds the order took; an "error" member on failure.
    json ask(const char* order) {
        if (pid_ <= 0 || !to_ || !from_) return json{{"error", name_ + " does not start"}};
        ThreadSwitches before;
        if (count_switches) before = thread_switches(pid_);
        const double cpu = tree_cpu_seconds(pid_);
        fmt::print(to_, "{}\n", order);
        std::fflush(to_);
        char* line = nullptr;
        size_t cap = 0;
        json r;
        // Libraries may write lines of their own before it.
        while (getline(&line, &cap, from_) > 0) {
            std::string_view text(line);
            if (!text.starts_with("figures ")) continue;
            r = json::parse(text.substr(8), nullptr, false);
            break;
        }
        free(line);
        if (!r.is_object()) return json{{"error", name_ + " gave no figures"}};
        if (r.contains("error")) return json{{"error", name_ + ": " + r["error"].dump()}};
        r["cpu"] = tree_cpu_seconds(pid_) - cpu;
        if (count_switches) add_switches(before, thread_switches(pid_), switches[order]);
        return r;
    }

    // With count_switches, each order's context switches by thread name.
    bool count_switches = false;
    std::map<std::string, std::map<std::string, std::pair<long, long>>> switches;

    void quit() {
        if (to_) fmt::print(to_, "quit\n");
        if (to_) fclose(to_);
        to_ = nullptr;
    }

  private:
    std::string name_;
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// The value at fraction `q` of the sorted values.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Where the median of the values lies, with 95 % confidence: the order
// statistics around the middle that a median of that many samples falls
// between. A wide range says the figure is too noisy to judge: take more turns.
std::pair<double, double> median_range(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    const double half = 0.98 * std::sqrt(n);
    const auto lo = static_cast<size_t>(std::clamp(std::floor(n / 2 - half), 0.0, n - 1));
    const auto hi = static_cast<size_t>(std::clamp(std::ceil(n / 2 + half), 0.0, n - 1));
    return {v[lo], v[hi]};
}

struct Turns {
    std::vector<json> host, bare;
};

void print(const Turns& turns, const std::vector<std::string>& figures, const json& extra) {
    fmt::print("machine: {}, {} threads, load average {}; WebKitGTK {}.{}.{}\n", cpu_model(),
               std::thread::hardware_concurrency(), load_average(), webkit_get_major_version(),
               webkit_get_minor_version(), webkit_get_micro_version());
    fmt::print(
        "{} turns; medians of each side, of the host/bare ratio per turn (with the 95 % range "
        "of that median, and the ratios' quartiles), and of the processor time per turn, "
        "bare/host (the window's processes together)\n",
        turns.host.size());
    fmt::print("{:<38} {:>10} {:>10} {:>8} {:>11} {:>11}  {:>8} {:>11}\n", "", "host", "bare",
               "ratio", "median in", "spread", "cpu", "spread");
    // Higher is faster for every figure: the ratio is host over bare.
    auto line = [&](const char* label, const std::string& key, double scale, const char* unit) {
        std::vector<double> h, b, ratio, cpu;
        for (size_t i = 0; i < turns.host.size(); ++i) {
            h.push_back(turns.host[i][key].get<double>() * scale);
            b.push_back(turns.bare[i][key].get<double>() * scale);
            ratio.push_back(h.back() / b.back());
            cpu.push_back(turns.bare[i][key + "Cpu"].get<double>() /
                          std::max(1e-9, turns.host[i][key + "Cpu"].get<double>()));
        }
        const auto [lo, hi] = median_range(ratio);
        fmt::print(
            "{:<38} {:>10.1f} {:>10.1f} {:>7.2f}x  {:>4.2f}-{:<4.2f}  {:>4.2f}-{:<4.2f}  {:>7.2f}x "
            " "
            "{:>4.2f}-{:<4.2f}  {}\n",
            label, quantile(h, 0.5), quantile(b, 0.5), quantile(ratio, 0.5), lo, hi,
            quantile(ratio, 0.25), quantile(ratio, 0.75), quantile(cpu, 0.5), quantile(cpu, 0.25),
            quantile(cpu, 0.75), unit);
    };
    auto chosen = [&](const char* key) {
        return std::find(figures.begin(), figures.end(), key) != figures.end();
    };
    if (chosen("sequential")) line("command round trips, one at a time", "sequential", 1.0, "/s");
    if (chosen("inFlight")) line("command round trips, all in flight", "inFlight", 1.0, "/s");
    if (chosen("toHost")) line("1 MiB base64 payload, page to host", "toHost", 1.048576, "MB/s");
    if (chosen("toPage")) line("1 MiB base64 answer, host to page", "toPage", 1.048576, "MB/s");
    if (extra.empty()) return;
    fmt::print("{:<38} {:>10.0f}  /s\n", "small events from a worker thread",
               extra["events"].get<double>());
    fmt::print("{:<38} {:>10.1f}  MB/s\n", "1 MiB base64 events to the page",
               extra["bigEvents"].get<double>() * 1.048576);
    fmt::print("target: every ratio at least 0.9x, the 1 MiB ones at least 0.91x\n");
}

constexpr const char* kFigures[] = {"sequential", "inFlight", "toHost", "toPage"};

// Each figure's context switches per turn, by process and thread name, on
// either side: the threads that wake more often for the host than for the
// bare bridge.
void print_switches(Child& host, Child& bare, const std::vector<std::string>& figures, int turns) {
    for (const auto& figure : figures) {
        auto& h = host.switches[figure];
        auto& b = bare.switches[figure];
        // Thread name -> switches and processor microseconds, host then bare.
        std::map<std::string, std::array<long, 4>> rows;
        for (const auto& [name, n] : h) {
            rows[name][0] += n.first;
            rows[name][1] += n.second;
        }
        for (const auto& [name, n] : b) {
            rows[name][2] += n.first;
            rows[name][3] += n.second;
        }
        fmt::print("per turn of {}: context switches, processor ms; host, then bare\n", figure);
        for (const auto& [name, n] : rows) {
            if (std::max(n[0], n[2]) < turns && std::max(n[1], n[3]) < 1000 * turns) continue;
            fmt::print("  {:<36} {:>8} {:>8.1f}   {:>8} {:>8.1f}\n", name, n[0] / turns,
                       static_cast<double>(n[1]) / 1000 / turns, n[2] / turns,
                       static_cast<double>(n[3]) / 1000 / turns);
        }
    }
}

int compare(int turns, const std::vector<std::string>& figures, bool self, bool threads) {
    // A child that died leaves a closed pipe, which must fail the bench rather
    // than end it silently; one that hangs ends it after ten minutes.
    std::signal(SIGPIPE, SIG_IGN);
    alarm(600);
    Child host(self ? "bare_bridge_probe" : "bridge_bench", {"--host"});
    Child bare("bare_bridge_probe", {});
    Turns t;
    auto fail = [&](const json& r) {
        fmt::print("bridge bench failed: {}\n", r["error"].get<std::string>());
        host.quit();
        bare.quit();
        return 1;
    };
    // A first turn each, not counted: both pages have started and warmed up.
    for (const auto& figure : figures)
        for (Child* c : {&host, &bare})
            if (auto r = c->ask(figure.c_str()); r.contains("error")) return fail(r);
    host.count_switches = bare.count_switches = threads;
    for (int i = 0; i < turns; ++i) {
        json h, b;
        for (size_t k = 0; k < figures.size(); ++k) {
            const bool host_first = (i + k) % 2 == 0;
            for (Child* c : host_first ? std::array{&host, &bare} : std::array{&bare, &host}) {
                auto r = c->ask(figures[k].c_str());
                if (r.contains("error")) return fail(r);
                r[figures[k] + "Cpu"] = r["cpu"];
                r.erase("cpu");
                (c == &host ? h : b).update(r);
            }
        }
        t.host.push_back(std::move(h));
        t.bare.push_back(std::move(b));
    }
    // The events figures come with the whole set only.
    json extra = json::object();
    if (figures.size() == std::size(kFigures) && !self) extra = host.ask("extra");
    if (extra.contains("error")) return fail(extra);
    host.quit();
    bare.quit();
    print(t, figures, extra);
    if (threads) print_switches(host, bare, figures, turns);
    return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--host") {
        corvane::Bench bench;
        return bench.run();
    }
    bool self = false, threads = false;
    for (; argc > 1 && std::string_view(argv[1]).starts_with("--"); --argc, ++argv) {
        const std::string_view flag = argv[1];
        if (flag == "--self") {
            self = true;
        } else if (flag == "--threads") {
            threads = true;
        } else {
            fmt::print("unknown option {}\n", flag);
            return 2;
        }
    }
    std::vector<std::string> figures(std::begin(corvane::kFigures), std::end(corvane::kFigures));
    if (argc > 2) {
        figures.clear();
        std::istringstream list(argv[2]);
        for (std::string name; std::getline(list, name, ',');) {
            if (std::find(std::begin(corvane::kFigures), std::end(corvane::kFigures), name) ==
                std::end(corvane::kFigures)) {
                fmt::print("no figure named {}\n", name);
                return 2;
            }
            figures.push_back(name);
        }
    }
    return corvane::compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 48, figures, self,
                            threads);
}

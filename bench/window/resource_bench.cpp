// What the program costs while it listens and while nothing happens: the
// real program (every area, the built-in console) on a sound server's null
// sink, each listener started from the console as a person would (pick the
// command, take its template, Run) and left running for one phase, then
// stopped; "idle" starts nothing. Each phase prints the processor time the
// host process and the web view's rendering process used in it, as a share
// of one core, after a short settling time that the start's own answer and
// first events take. The phases run in several orders, since what one phase
// leaves behind can show in the next.
//
// Usage (under a display and a sound server, as run_resource_bench.sh runs it):
//   resource_bench [--seconds S] [--settle S] [--warmup S] [--orders a,b,c,d/...]
//                  [--short]
// Phases: modem, sstv, cw, idle. Default: 60 s phases in four orders, 3 s
// settling after a listener started, the first phase 30 s after the console
// loaded. --short: 10 s phases in two orders 10 s after loading, a quick
// check (the figures of so short a phase are coarse: a clock tick is 0.1 % of
// it).
// Processor time is read from /proc (utime + stime), so other work on the
// machine changes the figures little; a process's share is its time over the
// phase's wall time.
// Targets: the web process under 0.5 % of a core in every phase that no event
// reached, the whole program (host and every process it started) under 2 %.

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "area.hpp"
#include "core/thread_util.hpp"
#include "window/run_app.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kWebTarget = 0.5;    // % of a core, phases without events
constexpr double kWholeTarget = 2.0;  // % of a core, every phase
// The thread that drives the console and reads /proc: not the program's.
constexpr char kDriverThread[] = "bench-driver";

struct Options {
    double seconds = 60;
    double settle = 3;
    double warmup = 30;  // after the console loaded: the page's own start-up
    std::vector<std::vector<std::string>> orders = {{"modem", "sstv", "cw", "idle"},
                                                    {"cw", "idle", "sstv", "modem"},
                                                    {"sstv", "modem", "idle", "cw"},
                                                    {"idle", "cw", "modem", "sstv"}};
};

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        if (!part.empty()) out.push_back(part);
    return out;
}

bool known_phase(const std::string& name) {
    return name == "modem" || name == "sstv" || name == "cw" || name == "idle";
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--short") {
            o.seconds = 10;
            o.settle = 3;
            o.warmup = 10;
            o.orders.resize(2);
        } else if (a == "--seconds" && has_value) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--settle" && has_value) {
            o.settle = std::atof(argv[++i]);
        } else if (a == "--warmup" && has_value) {
            o.warmup = std::atof(argv[++i]);
        } else if (a == "--orders" && has_value) {
            o.orders.clear();
            for (const auto& order : split(argv[++i], '/'))
                o.orders.push_back(split(order, ','));
        } else {
            return std::nullopt;
        }
    }
    if (o.seconds <= 0 || o.settle < 0 || o.warmup < 0 || o.orders.empty()) return std::nullopt;
    for (const auto& order : o.orders)
        for (const auto& phase : order)
            if (!known_phase(phase)) return std::nullopt;
    return o;
}

// --- Processor time from /proc ------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Stat {
    std::string name;
    pid_t parent = 0;
    double seconds = 0;  // utime + stime
};

std::optional<Stat> read_stat(const std::filesystem::path& file) {
    const std::string text = read_file(file);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    Stat s;
    s.name = text.substr(open + 1, close - open - 1);
    // After the name: state, ppid, ..., utime and stime as the 12th and 13th.
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    double user = 0, system = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
        if (i == 1) s.parent = static_cast<pid_t>(std::atol(field.c_str()));
        if (i == 11) user = std::atof(field.c_str());
        if (i == 12) system = std::atof(field.c_str());
    }
    s.seconds = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return s;
}

bool is_pid(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Every process of the tree under `root` (itself included), and the threads of
// the host and of the web processes, by id.
struct Snapshot {
    std::map<pid_t, Stat> processes;
    std::map<pid_t, Stat> host_threads;
    std::map<pid_t, Stat> web_threads;
};

bool is_web_process(const std::string& name) {
    return name.rfind("WebKitWebProces", 0) == 0;
}

Snapshot snapshot(pid_t root) {
    std::map<pid_t, Stat> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (!is_pid(name)) continue;
        if (auto s = read_stat(entry.path() / "stat"))
            all[static_cast<pid_t>(std::atol(name.c_str()))] = *s;
    }
    Snapshot out;
    for (const auto& [pid, stat] : all) {
        pid_t p = pid;
        for (int depth = 0; depth < 16 && p > 1 && p != root; ++depth) {
            auto it = all.find(p);
            p = it == all.end() ? 0 : it->second.parent;
        }
        if (p != root) continue;
        out.processes[pid] = stat;
        auto* threads = pid == root                 ? &out.host_threads
                        : is_web_process(stat.name) ? &out.web_threads
                                                    : nullptr;
        if (!threads) continue;
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec))
            if (auto s = read_stat(task.path() / "stat"))
                (*threads)[static_cast<pid_t>(std::atol(task.path().filename().c_str()))] = *s;
    }
    return out;
}

double used(const std::map<pid_t, Stat>& before, pid_t id, const Stat& now) {
    auto it = before.find(id);
    return now.seconds - (it == before.end() ? 0.0 : it->second.seconds);
}

struct Use {
    double host = 0, web = 0, whole = 0;                      // % of one core
    std::map<std::string, double> host_threads, web_threads;  // by thread name
};

Use use_between(const Snapshot& a, const Snapshot& b, pid_t root, double wall) {
    Use u;
    for (const auto& [pid, stat] : b.processes) {
        const double pct = 100.0 * used(a.processes, pid, stat) / wall;
        u.whole += pct;
        if (pid == root) u.host += pct;
        if (is_web_process(stat.name)) u.web += pct;
    }
    for (const auto& [tid, stat] : b.host_threads)
        u.host_threads[stat.name] += 100.0 * used(a.host_threads, tid, stat) / wall;
    if (auto it = u.host_threads.find(kDriverThread); it != u.host_threads.end()) {
        u.host -= it->second;
        u.whole -= it->second;
        u.host_threads.erase(it);
    }
    for (const auto& [tid, stat] : b.web_threads)
        u.web_threads[stat.name] += 100.0 * used(a.web_threads, tid, stat) / wall;
    return u;
}

std::string busiest(const std::map<std::string, double>& threads) {
    std::vector<std::pair<double, std::string>> list;
    for (const auto& [name, pct] : threads)
        if (pct >= 0.05) list.emplace_back(pct, name);
    std::sort(list.rbegin(), list.rend());
    std::string out;
    for (size_t i = 0; i < list.size() && i < 5; ++i)
        out += fmt::format("{}{} {:.2f}", out.empty() ? "" : ", ", list[i].second, list[i].first);
    return out;
}

// --- The console, driven from a bench thread ----------------------------------

// The web view of the program's main window, once its console has loaded.
WebKitWebView* console_view() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !found; l = l->next) {
        if (!GTK_IS_BIN(l->data)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    if (!found || webkit_web_view_is_loading(found)) return nullptr;
    const char* uri = webkit_web_view_get_uri(found);
    return uri && std::string(uri) == "corvane://localhost/index.html" ? found : nullptr;
}

struct PageCall {
    std::string body;
    std::map<std::string, std::string> args;
    std::promise<std::optional<std::string>> answer;
};

void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PageCall*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    std::optional<std::string> text;
    if (value) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
        g_object_unref(value);
    } else {
        fmt::print(stderr, "resource_bench: page script failed: {}\n",
                   error ? error->message : "no answer");
    }
    if (error) g_error_free(error);
    call->answer.set_value(std::move(text));
}

gboolean start_call(gpointer data) {
    auto* call = static_cast<PageCall*>(data);
    WebKitWebView* view = console_view();
    if (!view) {
        call->answer.set_value(std::nullopt);
        return G_SOURCE_REMOVE;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : call->args)
        g_variant_builder_add(&args, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
    webkit_web_view_call_async_javascript_function(view, call->body.c_str(), -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, on_answer, call);
    return G_SOURCE_REMOVE;
}

// Runs `body` as an async function in the console page; its answer as text,
// or nothing when the page is not there (yet) or the script failed.
std::optional<std::string> in_page(std::string body, std::map<std::string, std::string> args = {}) {
    PageCall call{std::move(body), std::move(args), {}};
    auto answer = call.answer.get_future();
    g_main_context_invoke(nullptr, start_call, &call);
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        fmt::print(stderr, "resource_bench: the page did not answer in 120 s\n");
        std::_Exit(1);  // the call still refers to `call`
    }
    return answer.get();
}

// Also counts every event that reaches the page, beside the console's own list.
const char* const kReady = R"JS(
if (typeof window.__corvaneListen !== 'function') return 'no';
const list = document.getElementById('commands');
if (!list || list.options.length === 0) return 'no';
if (window.__benchEvents === undefined) {
  window.__benchEvents = 0;
  window.__corvaneListen('*', () => { window.__benchEvents += 1; });
}
return 'yes';
)JS";

// As a person would: pick the command, take its template (or write the
// arguments), press Run and wait for the status line to tell the outcome.
const char* const kRun = R"JS(
const $ = (id) => document.getElementById(id);
$('command').value = name;
$('command').dispatchEvent(new Event('input'));
$('template').click();
if (args !== '') $('args').value = args;
$('run').click();
while ($('status').textContent.startsWith('running')) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
const answer = $('answer');
const first = answer.querySelector('pre');
return JSON.stringify({ ok: answer.classList.contains('ok'), answer: first ? first.textContent : '',
                        status: $('status').textContent });
)JS";

const char* const kEvents = "return String(window.__benchEvents);";

struct Phase {
    const char* name;
    const char* start;  // command, or nullptr
    const char* stop;   // command, with the start's answer as `id` for the modem
};

const Phase kPhases[] = {
    {"modem", "modem_start", "modem_stop"},
    {"sstv", "sstv_start", "sstv_stop"},
    {"cw", "cw_start", "cw_stop"},
    {"idle", nullptr, nullptr},
};

struct Row {
    std::string phase;
    Use use;
    long events = 0;
};

class Bench {
  public:
    explicit Bench(Options options) : o_(std::move(options)) {}

    // On its own thread, while the program's main loop runs; ends the program.
    void run() {
        int code = drive() ? 0 : 1;
        summary();
        std::fflush(stdout);
        exit_code_ = code;
        std::raise(SIGTERM);  // the shell quits on it
    }

    int exit_code() const { return exit_code_; }

  private:
    bool drive() {
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (in_page(kReady).value_or("no") != "yes") {
            if (Clock::now() > until) {
                fmt::print("the console never loaded\n");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // What the page does once after loading (its collector among it) is no
        // part of any phase.
        std::this_thread::sleep_for(std::chrono::duration<double>(o_.warmup));
        fmt::print("phases of {:g} s after {:g} s settling, {:g} s after loading; % of one core\n",
                   o_.seconds, o_.settle, o_.warmup);
        fmt::print("{:>5} {:<22} {:<6} {:>7} {:>7} {:>7} {:>7}\n", "round", "order", "phase",
                   "host", "web", "whole", "events");
        for (size_t round = 0; round < o_.orders.size(); ++round) {
            std::string order;
            for (const auto& p : o_.orders[round])
                order += (order.empty() ? "" : ",") + p;
            for (const auto& name : o_.orders[round]) {
                auto row = phase(name);
                if (!row) return false;
                fmt::print("{:>5} {:<22} {:<6} {:>7.2f} {:>7.2f} {:>7.2f} {:>7}\n", round + 1,
                           order, name, row->use.host, row->use.web, row->use.whole, row->events);
                // Where the time went, when a target is missed.
                if (row->use.web >= kWebTarget)
                    fmt::print("      web threads: {}\n", busiest(row->use.web_threads));
                if (row->use.whole >= kWholeTarget)
                    fmt::print("      host threads: {}\n", busiest(row->use.host_threads));
                std::fflush(stdout);
                rows_.push_back(std::move(*row));
            }
        }
        return true;
    }

    std::optional<json> command(const std::string& name, const std::string& args) {
        auto text = in_page(kRun, {{"name", name}, {"args", args}});
        json answer = text ? json::parse(*text, nullptr, false) : json();
        if (!answer.is_object() || !answer.value("ok", false)) {
            fmt::print("{} failed: {}\n", name,
                       answer.is_object() ? answer.value("answer", "") : "no answer");
            return std::nullopt;
        }
        fmt::print(stderr, "resource_bench: {}\n", answer.value("status", ""));
        return json::parse(answer.value("answer", "null"), nullptr, false);
    }

    long events() { return std::atol(in_page(kEvents).value_or("0").c_str()); }

    std::optional<Row> phase(const std::string& name) {
        const Phase* p = nullptr;
        for (const auto& candidate : kPhases)
            if (name == candidate.name) p = &candidate;
        json started;
        if (p->start) {
            auto answer = command(p->start, "");
            if (!answer) return std::nullopt;
            started = *answer;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(o_.settle));
        const long events_before = events();
        const pid_t self = getpid();
        const auto t0 = Clock::now();
        const Snapshot before = snapshot(self);
        std::this_thread::sleep_for(std::chrono::duration<double>(o_.seconds));
        const Snapshot after = snapshot(self);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        Row row{name, use_between(before, after, self, wall), events() - events_before};
        if (p->stop) {
            // modem_start answers the modem's record, its id among it.
            const json id = started.is_object() ? started.value("id", json()) : started;
            const std::string args = name == "modem" ? json{{"id", id}}.dump() : std::string("{}");
            if (!command(p->stop, args)) return std::nullopt;
        }
        return row;
    }

    void summary() const {
        if (rows_.empty()) return;
        fmt::print("\nhighest share by phase (% of one core)\n");
        bool web_ok = true, whole_ok = true;
        for (const auto& p : kPhases) {
            double host = 0, web = 0, whole = 0, quiet_web = 0;
            int n = 0;
            for (const auto& r : rows_) {
                if (r.phase != p.name) continue;
                ++n;
                host = std::max(host, r.use.host);
                web = std::max(web, r.use.web);
                whole = std::max(whole, r.use.whole);
                if (r.events == 0) quiet_web = std::max(quiet_web, r.use.web);
            }
            if (n == 0) continue;
            fmt::print(
                "  {:<6} host {:6.2f}  web {:6.2f} (without events {:6.2f})  whole {:6.2f}\n",
                p.name, host, web, quiet_web, whole);
            web_ok = web_ok && quiet_web < kWebTarget;
            whole_ok = whole_ok && whole < kWholeTarget;
        }
        fmt::print("web process under {} % in every phase without events: {}\n", kWebTarget,
                   web_ok ? "yes" : "NO");
        fmt::print("whole program under {} % in every phase: {}\n", kWholeTarget,
                   whole_ok ? "yes" : "NO");
    }

    Options o_;
    std::vector<Row> rows_;
    int exit_code_ = 0;
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    auto options = corvane::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: resource_bench [--seconds S] [--settle S] [--warmup S] "
                     "[--orders modem,sstv,cw,idle/...] [--short]\n");
        return 2;
    }
    corvane::ignore_sigpipe();
    const corvane::Host host = corvane::installed_host();
    corvane::Bench bench(*options);
    std::thread driver([&bench] {
        corvane::set_current_thread_name(corvane::kDriverThread);
        bench.run();
    });
    const int code = corvane::run_app({argv[0]}, host);
    driver.join();
    return code != 0 ? code : bench.exit_code();
}

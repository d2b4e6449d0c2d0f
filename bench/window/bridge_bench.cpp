// The bridge's speed in a real WebKitGTK window, side by side with the bare
// probe (bare_bridge_probe, built beside this program) in the same run:
// command round trips per second, one after another and many in flight, 1 MiB
// base64 payloads in both directions, each with its ratio to the bare bridge;
// then events from a worker thread, which the bare bridge has no counterpart for.
// Usage: bridge_bench [turns] (default 2) under a display, as run_bridge_bench.sh does.

#include <fmt/format.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <tuple>

#include "bridge_measure.hpp"
#include "page_harness.hpp"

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
@MEASURE@
(async () => {
  const mib = await toPage();
  const r = await measure(mib);
  const big = 20;
  const events = 20000;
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
  await invoke('report', { result: r });
})().catch((e) => invoke('report', { result: { error: String(e) } }));
</script></body></html>)HTML";

std::string page() {
    std::string text = kPage;
    text.replace(text.find("@MEASURE@"), 9, bench::kMeasureScript);
    return text;
}

// One child's figures, from its one line of JSON: the bare probe, or this
// program with --host.
json run_child(const char* program, const char* arg) {
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string command = (dir / program).string() + arg;
    FILE* out = popen(command.c_str(), "r");
    if (!out) return json{{"error", fmt::format("{} does not start", program)}};
    std::string line;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, out))
        line.append(buf, n);
    const int status = pclose(out);
    // Its last line: libraries may have written lines before it.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    line = line.substr(line.rfind('\n') + 1);
    auto r = json::parse(line, nullptr, false);
    if (status != 0 || !r.is_object() || r.contains("error"))
        return json{
            {"error", fmt::format("{} failed: {}", program, r.is_object() ? r.dump() : line)}};
    return r;
}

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
        r.add(main_thread_command("report", with(result_arg), [this](auto& inv) -> Result<json> {
            fmt::print("{}\n", inv.args[result_arg].dump());
            std::fflush(stdout);
            harness_.shell().quit();
            return json(nullptr);
        }));
    }

    PageHarness harness_;
    std::string mib_;
};

void print(const json& host, const json& bare) {
    fmt::print("machine: {}, {} threads, load average {}; WebKitGTK {}.{}.{}\n", cpu_model(),
               std::thread::hardware_concurrency(), load_average(), webkit_get_major_version(),
               webkit_get_minor_version(), webkit_get_micro_version());
    fmt::print("{:<38} {:>10} {:>10} {:>8}\n", "", "host", "bare", "ratio");
    // Higher is faster for every figure: the ratio is host over bare.
    auto line = [&](const char* label, const char* key, double scale, const char* unit) {
        const double h = host[key].get<double>() * scale;
        const double b = bare[key].get<double>() * scale;
        fmt::print("{:<38} {:>10.1f} {:>10.1f} {:>7.2f}x  {}\n", label, h, b, h / b, unit);
    };
    line("command round trips, one at a time", "sequential", 1.0, "/s");
    line("command round trips, all in flight", "inFlight", 1.0, "/s");
    line("1 MiB base64 payload, page to host", "toHost", 1.048576, "MB/s");
    line("1 MiB base64 answer, host to page", "toPage", 1.048576, "MB/s");
    fmt::print("{:<38} {:>10.0f}  /s\n", "small events from a worker thread",
               host["events"].get<double>());
    fmt::print("{:<38} {:>10.1f}  MB/s\n", "1 MiB base64 events to the page",
               host["bigEvents"].get<double>() * 1.048576);
}

// The best of each figure over the runs so far.
void keep_best(json& best, const json& run) {
    for (const auto& [key, value] : run.items())
        if (!best.contains(key) || value.get<double>() > best[key].get<double>()) best[key] = value;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--host") {
        corvane::Bench bench;
        return bench.run();
    }
    // The probe and the host take turns, each on its own, so that both meet
    // the same changes in the machine's load; each figure is the best of its turns.
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    corvane::json host, bare;
    for (int i = 0; i < turns; ++i) {
        for (auto [program, arg, best] : {std::tuple{"bare_bridge_probe", "", &bare},
                                          std::tuple{"bridge_bench", " --host", &host}}) {
            auto r = corvane::run_child(program, arg);
            if (r.contains("error")) {
                fmt::print("bridge bench failed: {}\n", r["error"].get<std::string>());
                return 1;
            }
            corvane::keep_best(*best, r);
        }
    }
    corvane::print(host, bare);
    return 0;
}

// The bridge's speed in a real WebKitGTK window, side by side with the bare
// probe (bare_bridge_probe, built beside this program) in the same run:
// command round trips per second, one after another and many in flight, 1 MiB
// base64 payloads in both directions, each with its ratio to the bare bridge;
// then events from a worker thread, which the bare bridge has no counterpart for.

#include <fmt/format.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge_measure.hpp"
#include "page_harness.hpp"

namespace corvane {
namespace {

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

// The bare probe's figures, from its one line of JSON.
json run_probe() {
    const auto probe =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bare_bridge_probe";
    FILE* out = popen(probe.c_str(), "r");
    if (!out) return json{{"error", "the bare probe does not start"}};
    std::string line;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, out))
        line.append(buf, n);
    const int status = pclose(out);
    auto r = json::parse(line, nullptr, false);
    if (status != 0 || !r.is_object())
        return json{{"error", "the bare probe failed: " + (r.is_object() ? r.dump() : line)}};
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

    int run(json bare) {
        bare_ = std::move(bare);
        return harness_.run({"bridge_bench"});
    }

  private:
    void add_commands() {
        auto& r = harness_.router();
        r.add(main_thread_command(
            "echo", {arg::any_json("v")}, {},
            [](Invocation& inv) -> Result<json> { return inv.args.value("v"); }));
        r.add(main_thread_command("give", {}, {},
                                  [this](Invocation&) -> Result<json> { return json(mib_); }));
        r.add(task_command("take", {arg::string("data")}, {},
                           [](Invocation inv, std::shared_ptr<Reply> reply) {
                               auto bytes = decode_payload(inv.args.str("data"));
                               reply->answer(bytes ? Result<json>(bytes->size())
                                                   : Result<json>(fail(bytes.error())));
                           }));
        r.add(task_command(
            "emit", {arg::u32("count")}, {}, [](Invocation inv, std::shared_ptr<Reply> reply) {
                for (uint32_t i = 0; i < inv.args.u32("count"); ++i)
                    inv.app->events.emit("bench-tick", json{{"id", 1}, {"data", "AAECAwQFBgc="}});
                reply->resolve(nullptr);
            }));
        r.add(task_command("emit_big", {arg::u32("count")}, {},
                           [this](Invocation inv, std::shared_ptr<Reply> reply) {
                               for (uint32_t i = 0; i < inv.args.u32("count"); ++i)
                                   inv.app->events.emit("bench-big", json{{"data", mib_}});
                               reply->resolve(nullptr);
                           }));
        r.add(main_thread_command("report", {arg::any_json("result")}, {},
                                  [this](Invocation& inv) -> Result<json> {
                                      print(inv.args.value("result"));
                                      harness_.shell().quit();
                                      return json(nullptr);
                                  }));
    }

    void print(const json& r) const {
        if (r.contains("error")) {
            fmt::print("bridge bench failed: {}\n", r["error"].get<std::string>());
            return;
        }
        fmt::print("machine: {}, {} threads, load average {}; WebKitGTK {}.{}.{}\n", cpu_model(),
                   std::thread::hardware_concurrency(), load_average(), webkit_get_major_version(),
                   webkit_get_minor_version(), webkit_get_micro_version());
        fmt::print("{:<38} {:>10} {:>10} {:>8}\n", "", "host", "bare", "ratio");
        // Higher is faster for every figure: the ratio is host over bare.
        auto line = [&](const char* label, const char* key, double scale, const char* unit) {
            const double host = r[key].get<double>() * scale;
            const double bare = bare_[key].get<double>() * scale;
            fmt::print("{:<38} {:>10.1f} {:>10.1f} {:>7.2f}x  {}\n", label, host, bare, host / bare,
                       unit);
        };
        line("command round trips, one at a time", "sequential", 1.0, "/s");
        line("command round trips, all in flight", "inFlight", 1.0, "/s");
        line("1 MiB base64 payload, page to host", "toHost", 1.048576, "MB/s");
        line("1 MiB base64 answer, host to page", "toPage", 1.048576, "MB/s");
        fmt::print("{:<38} {:>10.0f}  /s\n", "small events from a worker thread",
                   r["events"].get<double>());
        fmt::print("{:<38} {:>10.1f}  MB/s\n", "1 MiB base64 events to the page",
                   r["bigEvents"].get<double>() * 1.048576);
    }

    PageHarness harness_;
    std::string mib_;
    json bare_;
};

}  // namespace
}  // namespace corvane

int main() {
    // The probe runs first, on its own: the two never share the machine's cores.
    auto bare = corvane::run_probe();
    if (bare.contains("error")) {
        fmt::print("bridge bench failed: {}\n", bare["error"].get<std::string>());
        return 1;
    }
    corvane::Bench bench;
    return bench.run(std::move(bare));
}

// The bridge's speed in a real WebKitGTK window: command round trips per
// second, one after another and many in flight, 1 MiB base64 payloads in both
// directions, and events from a worker thread.

#include <fmt/format.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <thread>

#include "page_harness.hpp"

namespace corvane {
namespace {

const char* const kPage = R"HTML(<!doctype html><html><head></head><body><script>
const invoke = window.__corvaneInvoke;
async function timed(fn) { const t = performance.now(); await fn(); return (performance.now() - t) / 1000; }
(async () => {
  const r = {};
  const seq = 3000, par = 30000, big = 20;
  await invoke('echo', { v: 0 });
  r.sequential = seq / await timed(async () => { for (let i = 0; i < seq; ++i) await invoke('echo', { v: i }); });
  r.inFlight = par / await timed(() => Promise.all(Array.from({ length: par }, (_, i) => invoke('echo', { v: i }))));
  const mib = await invoke('give', {});
  r.toHost = big / await timed(async () => { for (let i = 0; i < big; ++i) await invoke('take', { data: mib }); });
  r.toPage = big / await timed(async () => { for (let i = 0; i < big; ++i) await invoke('give', {}); });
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
    Bench() : harness_("com.halvorn.corvane.bench", {{"/index.html", kPage}}) {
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

    static void print(const json& r) {
        if (r.contains("error")) {
            fmt::print("bridge bench failed: {}\n", r["error"].get<std::string>());
            return;
        }
        fmt::print("machine: {}, {} threads, load average {}; WebKitGTK {}.{}.{}\n", cpu_model(),
                   std::thread::hardware_concurrency(), load_average(), webkit_get_major_version(),
                   webkit_get_minor_version(), webkit_get_micro_version());
        fmt::print("command round trips, one at a time: {:>9.0f} /s\n",
                   r["sequential"].get<double>());
        fmt::print("command round trips, all in flight: {:>9.0f} /s\n",
                   r["inFlight"].get<double>());
        fmt::print("1 MiB base64 payload, page to host: {:>9.1f} MB/s\n",
                   r["toHost"].get<double>() * 1.048576);
        fmt::print("1 MiB base64 answer, host to page:  {:>9.1f} MB/s\n",
                   r["toPage"].get<double>() * 1.048576);
        fmt::print("small events from a worker thread:  {:>9.0f} /s\n", r["events"].get<double>());
        fmt::print("1 MiB base64 events to the page:    {:>9.1f} MB/s\n",
                   r["bigEvents"].get<double>() * 1.048576);
    }

    PageHarness harness_;
    std::string mib_;
};

}  // namespace
}  // namespace corvane

int main() {
    corvane::Bench bench;
    return bench.run();
}

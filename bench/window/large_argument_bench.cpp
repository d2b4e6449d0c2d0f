// What one large argument costs the host: a 50 MB base64 text read from the
// bridge message, routed, and decoded by its command, as peak memory over
// the message's own size. Needs no display.

#include <fmt/format.h>
#include <sys/resource.h>

#include <string>

#include "core/base64.hpp"
#include "core/recording_event_sink.hpp"
#include "router.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane {
namespace {

// Registers one main-thread command that base64-decodes its "data" argument, then hands it a
// bridge message whose data is 50 MiB of 'A', parsed by read_bridge_message and run through the
// router. Peak resident memory is read once the message text exists and again after dispatch, so
// only the extra the parse, routing and decode needed shows.
constexpr auto id_arg = arg::u32<"id">;
constexpr auto data_arg = arg::string<"data">;

// ru_maxrss is a high-water mark, in KiB on Linux: it never falls, so a later reading can only
// show new growth.
long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int run() {
    RecordingEventSink events;
    ManagedState state;
    Runtime runtime(1);
    Router router(App{events, runtime, state});
    size_t decoded = 0;
    router.add(main_thread_command("tcp_write", with(id_arg, data_arg),
                                   [&](auto& inv) -> Result<ordered_json> {
                                       auto bytes = decode_payload(inv.args[data_arg]);
                                       if (!bytes) return fail(bytes.error());
                                       decoded = bytes->size();
                                       return ordered_json(nullptr);
                                   }));
    // 52,428,800 characters; all-'A' base64 decodes to 39,321,600 zero bytes.
    const size_t size = 50u << 20;
    std::string message = R"({"token":"t","cmd":"tcp_write","args":{"id":1,"data":")";
    message.append(size, 'A');
    message += R"("}})";
    const long before = peak_kib();
    {
        auto m = read_bridge_message(message, "t");
        if (!m) return fmt::print("{}\n", m.error()), 1;
        std::string answer;
        auto reply = Reply::make(
            "tcp_write", [&](const ordered_json& v) { answer = answer_envelope(v); },
            [&](const std::string& e) { answer = error_envelope(e); });
        router.dispatch(Call{std::move(m->cmd), std::move(m->args), std::move(reply)});
        // The reply's callbacks fill `answer`; an error envelope, or none at all, fails the run.
        if (answer != R"({"ok":null})") return fmt::print("{}\n", answer), 1;
    }
    // KiB to bytes: a rise of 51,200 KiB is 52,428,800 bytes, 1.00x the message.
    const double grown = static_cast<double>(peak_kib() - before) * 1024.0;
    fmt::print(
        "one {} MB argument: {} bytes decoded, peak memory {:.0f} MB above the message, "
        "{:.2f}x its size\n",
        size >> 20, decoded, grown / 1e6, grown / static_cast<double>(size));
    return 0;
}

}  // namespace
}  // namespace corvane

int main() {
    return corvane::run();
}

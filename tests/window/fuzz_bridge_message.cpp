// Page text of any shape through the bridge's message reader and the
// router's argument readers: nothing crashes or recurses without bound, every
// call is answered exactly once, and every answer can be written back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_read.hpp"
#include "core/recording_event_sink.hpp"
#include "router.hpp"
#include "window/bridge_protocol.hpp"

namespace {

using namespace corvane;

struct Pair {
    std::string host;
    uint16_t port = 0;
};

Result<Pair> read_pair(const json& v) {
    using namespace jsonread;
    auto rec = Record::read(v, "Pair", {{"host", true}, {"port", false}});
    if (!rec) return std::move(rec).take_error();
    auto host = rec->required<std::string>("host", as_string);
    if (!host) return std::move(host).take_error();
    auto port = rec->optional<uint16_t>("port", as_u16);
    if (!port) return std::move(port).take_error();
    return Pair{*host, port->value_or(0)};
}

namespace strings_row {
constexpr auto a = arg::string<"a">;
constexpr auto b = arg::opt_string<"b">;
constexpr auto c = arg::strings<"c">;
}  // namespace strings_row
namespace numbers_row {
constexpr auto a = arg::u16<"a">;
constexpr auto b = arg::u32<"b">;
constexpr auto c = arg::u64<"c">;
constexpr auto d = arg::number<"d">;
}  // namespace numbers_row
namespace flags_row {
constexpr auto a = arg::boolean<"a">;
constexpr auto b = arg::opt_boolean<"b">;
}  // namespace flags_row
namespace values_row {
constexpr auto a = arg::json_array<"a">;
constexpr auto b = arg::any_json<"b">;
}  // namespace values_row
constexpr auto pair = arg::record<"a", read_pair>;

// Rows of every argument kind; each body hands back what it read.
struct Host {
    Host() : runtime(1), router(App{events, runtime, state}) {
        auto row = [&](const char* name, auto with_args, auto body) {
            router.add(main_thread_command(
                name, with_args, [body](auto& inv) -> Result<ordered_json> { return body(inv); }));
        };
        {
            using namespace strings_row;
            row("strings", with(a, b, c), [](auto& inv) {
                return ordered_json{inv.args[a], inv.args[b].value_or(""), inv.args[c]};
            });
        }
        {
            using namespace numbers_row;
            row("numbers", with(a, b, c, d), [](auto& inv) {
                return ordered_json{inv.args[a], inv.args[b], inv.args[c], inv.args[d]};
            });
        }
        {
            using namespace flags_row;
            row("flags", with(a, b), [](auto& inv) {
                return ordered_json{inv.args[a], inv.args[b].value_or(false)};
            });
        }
        {
            using namespace values_row;
            row("values", with(a, b), [](auto& inv) {
                return ordered_json{inv.args[a].size(), inv.args[b].dump().size()};
            });
        }
        row("record", with(pair), [](auto& inv) {
            const auto& p = inv.args[pair];
            return ordered_json{p.host, p.port};
        });
    }
    RecordingEventSink events;
    ManagedState state;
    Runtime runtime;
    Router router;
};

// Routes the message, if it reads, and checks that it is answered once.
void route(Host& host, Result<BridgeMessage> read) {
    if (!read) {
        if (read.error().empty()) std::abort();
        return;
    }
    BridgeMessage& message = read.value();
    int answers = 0;
    std::string answer;
    auto reply = Reply::make(
        message.cmd,
        [&](const ordered_json& v) {
            ++answers;
            answer = answer_envelope(v);
        },
        [&](const std::string& text) {
            ++answers;
            answer = error_envelope(text);
        });
    host.router.dispatch(Call{std::move(message.cmd), std::move(message.args), std::move(reply)});
    if (answers != 1 || answer.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host host;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The input as a whole message, then as the arguments of each row.
    route(host, read_bridge_message(text, "t"));
    for (const char* cmd : {"strings", "numbers", "flags", "values", "record", "unknown"}) {
        const std::string message =
            std::string(R"({"token":"t","cmd":")") + cmd + R"(","args":)" + text + "}";
        route(host, read_bridge_message(message, "t"));
    }
    return 0;
}

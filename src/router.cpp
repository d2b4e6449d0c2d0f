/*
 * Routes page calls to registered commands and makes sure each call is answered once. Router keeps
 * each CommandSpec in its own heap allocation and indexes it by a string_view of that spec's name.
 * route_command runs a main-thread body at once, an in-order body on the calling thread, and a
 * task body on a runtime worker. Reply lets only the first resolve or reject through, using an
 * atomic flag. If nobody answered, it rejects from its destructor. read_into moves each argument
 * out of the JSON payload by its kind, then fetches the states the command needs.
 */
#include "router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/json_read.hpp"
#include "core/utf8.hpp"

namespace corvane {

// --- Reply -------------------------------------------------------------------

std::shared_ptr<Reply> Reply::make(std::string command, Resolve resolve, Reject reject,
                                   ResolveWritten resolve_written) {
    return std::make_shared<Reply>(Private{}, std::move(command), std::move(resolve),
                                   std::move(reject), std::move(resolve_written));
}

Reply::Reply(Private, std::string&& command, Resolve&& resolve, Reject&& reject,
             ResolveWritten&& resolve_written)
    : command_(std::move(command)),
      resolve_(std::move(resolve)),
      reject_(std::move(reject)),
      resolve_written_(std::move(resolve_written)) {}

Reply::~Reply() {
    // The last owner is going: no other thread can claim it any more, and
    // every claim made before is seen, so a load does without an exchange.
    if (answered_.load(std::memory_order_relaxed)) return;
    answered_.store(true, std::memory_order_relaxed);
    reject_(fmt::format("the command {} ended without an answer", command_));
}

bool Reply::claim() {
    // exchange returns the old value. Of two threads answering at once, only the one that finds
    // false passes the answer on.
    return !answered_.exchange(true);
}

void Reply::resolve(const ordered_json& value) {
    if (claim()) resolve_(value);
}

void Reply::reject(const std::string& message) {
    if (claim()) reject_(message);
}

void Reply::answer(const Result<json>& result) {
    if (result)
        resolve(result.value());
    else
        reject(result.error());
}

void Reply::answer(const Result<ordered_json>& result) {
    if (result)
        resolve(result.value());
    else
        reject(result.error());
}

namespace {

// A written answer read back into its value, each long string put back where
// its path says.
Result<ordered_json> read_written(WrittenAnswer& w) {
    // Both parses have exceptions off, so bad text gives a discarded value. w.at holds the paths
    // separated by commas; wrapping it in brackets makes one list with a path per part. For
    // example, at = ["a",0],["b"] puts parts[0] at value["a"][0] and parts[1] at value["b"].
    auto value = ordered_json::parse(w.text, nullptr, false);
    auto paths = ordered_json::parse("[" + w.at + "]", nullptr, false);
    if (value.is_discarded() || paths.is_discarded() || paths.size() != w.parts.size())
        return fail("the answer could not be read back");
    for (size_t i = 0; i < w.parts.size(); ++i) {
        ordered_json* at = &value;
        // Every step must already exist in the value. A missing key or an index past the end
        // refuses the whole answer.
        for (const auto& step : paths[i]) {
            if (step.is_string() && at->is_object() && at->contains(step.get<std::string>()))
                at = &(*at)[step.get<std::string>()];
            else if (step.is_number_unsigned() && at->is_array() && step.get<size_t>() < at->size())
                at = &(*at)[step.get<size_t>()];
            else
                return fail("the answer could not be read back");
        }
        *at = std::move(w.parts[i]);
    }
    return value;
}

}  // namespace

void Reply::answer(Result<BodyAnswer>&& result) {
    if (!result) return reject(result.error());
    if (const ordered_json* value = result->value()) return resolve(*value);
    WrittenAnswer& written = *result->written();
    // With a written handler, the text and its parts go on unread. The claim comes first, so a
    // second answer cannot take the moved-from parts.
    if (resolve_written_) {
        if (claim()) resolve_written_(std::move(written));
        return;
    }
    auto value = read_written(written);
    if (value)
        resolve(*value);
    else
        reject(value.error());
}

bool Reply::answered() const {
    return answered_.load();
}

Result<ordered_json> answer_null(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
}

// --- Reading one argument ----------------------------------------------------

namespace {

// The value is taken out of the payload rather than copied: a large text or
// array costs its size once.
Result<ArgValue> read_value(const ArgSpec& spec, json& v) {
    using namespace jsonread;
    // The string is moved out of the payload, leaving the payload's copy empty.
    auto text = [&]() -> Result<ArgValue> {
        if (v.is_string()) return ArgValue(std::move(v.get_ref<std::string&>()));
        return fail(invalid_type(v, "a string"));
    };
    auto as_is = [&]() -> Result<ArgValue> {
        if (auto checked = check_plain(v); !checked) return std::move(checked).take_error();
        return ArgValue(std::move(v));
    };
    auto wrap = [](auto r) -> Result<ArgValue> {
        if (!r) return std::move(r).take_error();
        return ArgValue(std::move(r).value());
    };
    auto widen = [](auto r) -> Result<ArgValue> {
        if (!r) return std::move(r).take_error();
        // u16, u32 and u64 all end up as uint64_t, so the three integer kinds share one
        // alternative.
        return ArgValue(static_cast<uint64_t>(r.value()));
    };
    switch (spec.kind) {
        case ArgKind::String:
            return text();
        case ArgKind::OptString:
            // A null for an optional kind gives the empty ArgValue, the same as a missing key.
            return v.is_null() ? Result<ArgValue>(ArgValue{}) : text();
        case ArgKind::Bool:
            return wrap(as_bool(v));
        case ArgKind::OptBool:
            return v.is_null() ? Result<ArgValue>(ArgValue{}) : wrap(as_bool(v));
        case ArgKind::U16:
            return widen(as_u16(v));
        case ArgKind::U32:
            return widen(as_u32(v));
        case ArgKind::U64:
            return widen(as_u64(v));
        case ArgKind::Number:
            return wrap(as_f64(v));
        case ArgKind::Strings: {
            if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
            std::vector<std::string> out;
            out.reserve(v.size());
            for (auto& e : v) {
                if (!e.is_string()) return fail(invalid_type(e, "a string"));
                out.push_back(std::move(e.get_ref<std::string&>()));
            }
            return ArgValue(std::move(out));
        }
        case ArgKind::JsonArray:
            if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
            return as_is();
        case ArgKind::AnyJson:
            return as_is();
        case ArgKind::Record: {
            auto r = spec.record(v);
            if (!r) return std::move(r).take_error();
            return ArgValue(std::move(r).value());
        }
    }
    // Reached only for an ArgKind value outside the cases above.
    return fail("unknown argument kind");
}

bool is_optional(ArgKind k) {
    return k == ArgKind::OptString || k == ArgKind::OptBool;
}

}  // namespace

// Moves values out of the payload rather than copying them.
Result<void> read_into(const Reading& call, std::span<ArgValue> values,
                       std::span<std::shared_ptr<void>> states) {
    const CommandSpec& spec = call.spec;
    auto invalid = [&](const std::string& key, const std::string& reason) {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, spec.name, reason));
    };
    // A bytes payload fails at the first argument, so a command without arguments still accepts
    // bytes.
    const bool bytes = std::holds_alternative<Bytes>(call.payload);
    json* object = nullptr;
    if (auto j = std::get_if<json>(&call.payload); j && j->is_object()) object = j;
    // Every argument follows the record rule: a key given twice is refused.
    const auto repeated =
        object ? jsonread::repeated_keys(*object) : std::vector<std::string_view>{};
    for (size_t n = 0; n < spec.args.size(); ++n) {
        const ArgSpec& a = spec.args[n];
        if (bytes) {
            return invalid(a.key, fmt::format("command {} expected a value for key {} but the IPC "
                                              "call used a bytes payload",
                                              spec.name, a.key));
        }
        json* value = nullptr;
        if (object) {
            if (auto it = object->find(a.key); it != object->end()) value = &*it;
        }
        if (!value) {
            // A missing optional key leaves its slot as it was.
            if (is_optional(a.kind)) continue;  // the slot holds none already
            return invalid(a.key,
                           fmt::format("command {} missing required key {}", spec.name, a.key));
        }
        if (std::find(repeated.begin(), repeated.end(), a.key) != repeated.end())
            return invalid(a.key, fmt::format("duplicate field `{}`", a.key));
        auto r = read_value(a, *value);
        if (!r) return invalid(a.key, r.error());
        values[n] = std::move(r).value();
    }
    // States are fetched only after every argument has been read. A missing state fails the whole
    // call.
    for (size_t n = 0; n < spec.states.size(); ++n) {
        const StateSpec& s = spec.states[n];
        states[n] = call.app.state.get(s.type);
        if (!states[n]) {
            return fail(
                fmt::format("state not managed for field `{}` on command `{}`. You must "
                            "call `.manage()` before using this command",
                            s.param, spec.name));
        }
    }
    return ok();
}

// --- Table -------------------------------------------------------------------

namespace detail {

CommandSpec main_thread_command(std::string name, std::vector<ArgSpec> args,
                                std::vector<StateSpec> states, SyncBody body) {
    return {std::move(name),  std::move(args), std::move(states),
            Runs::MainThread, std::move(body), nullptr};
}

CommandSpec task_command(std::string name, std::vector<ArgSpec> args, std::vector<StateSpec> states,
                         TaskBody body) {
    return {std::move(name), std::move(args), std::move(states),
            Runs::Task,      nullptr,         std::move(body)};
}

void run_blocking(App& app, const std::string& label, std::function<Result<BodyAnswer>()> body,
                  std::shared_ptr<Reply> reply) {
    app.runtime.run_blocking<BodyAnswer>(
        label, std::move(body),
        [reply = std::move(reply)](Result<BodyAnswer> r) { reply->answer(std::move(r)); });
}

}  // namespace detail

bool Router::add(CommandSpec spec) {
    // A name already registered is refused, so the first registration wins.
    if (by_name_.count(spec.name)) return false;
    // Each spec lives in its own allocation, so the string_view key into its name stays valid as
    // specs_ grows.
    specs_.push_back(std::make_unique<CommandSpec>(std::move(spec)));
    const CommandSpec* p = specs_.back().get();
    by_name_.emplace(std::string_view(p->name), p);
    return true;
}

const CommandSpec* Router::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

bool Router::route_command(Call& call) {
    const CommandSpec* spec = find(call.name);
    if (!spec) return false;
    // The reply is moved out before routing, so dispatch's fallback only rejects calls that no
    // command took.
    auto reply = std::move(call.reply);
    if (spec->runs == Runs::MainThread) {
        reply->answer(spec->sync(Reading{*spec, call.payload, app_}));
        return true;
    }
    // In order: the body takes the call's place here, as the calls come.
    if (spec->runs == Runs::InOrder) {
        spec->task(Reading{*spec, call.payload, app_}, std::move(reply));
        return true;
    }
    // Task: the arguments are read on the worker, as the body's first step.
    app_.runtime.spawn([this, spec, payload = std::move(call.payload), reply]() mutable {
        spec->task(Reading{*spec, payload, app_}, std::move(reply));
    });
    return true;
}

void Router::dispatch(Call call) {
    if (route_command(call)) return;
    // A call without a reply is dropped silently.
    if (call.reply) call.reply->reject(fmt::format("Command {} not found", shown_text(call.name)));
}

std::vector<std::string> Router::manifest() const {
    std::vector<std::string> lines;
    for (const auto& s : specs_) {
        std::string line = "command " + s->name;
        for (const auto& a : s->args)
            line += " " + a.key;
        lines.push_back(std::move(line));
    }
    // Sorted, so the lines, each "command <name> <keys>", do not depend on the order of
    // registration.
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace corvane

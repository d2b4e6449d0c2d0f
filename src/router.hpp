#pragma once
// The command router: matches the page's command name against the table,
// reads the arguments by key in the table's order, looks up the managed
// state, and runs the body on the main thread or as a runtime task, or, for
// a row whose calls keep their order, first on the thread the calls come in
// on. Every call it takes is answered exactly once.

#include <nlohmann/json.hpp>

#include <any>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/json_read.hpp"
#include "core/managed_state.hpp"
#include "core/runtime.hpp"
#include "router_fwd.hpp"

namespace corvane {

using json = nlohmann::json;
// Answers and events keep the key order the body built them in.
using ordered_json = nlohmann::ordered_json;

// An answer its body wrote as JSON text itself (database rows, written as
// they are read): `text` is the value exactly as the envelope writer would
// write it, except that each string of kWrittenLongString bytes or more is
// written as null and carried in `parts`, its path within the value in `at`
// (JSON arrays, comma separated), as the bridge carries long strings.
struct WrittenAnswer {
    std::string text;
    std::vector<std::string> parts;
    std::string at;
};
inline constexpr size_t kWrittenLongString = 16 * 1024;

// What a main-thread or blocking body answers: a value, or its text.
class BodyAnswer {
  public:
    BodyAnswer(ordered_json value) : v_(std::move(value)) {}
    BodyAnswer(WrittenAnswer written) : v_(std::move(written)) {}
    const ordered_json* value() const { return std::get_if<ordered_json>(&v_); }
    WrittenAnswer* written() { return std::get_if<WrittenAnswer>(&v_); }

  private:
    std::variant<ordered_json, WrittenAnswer> v_;
};

// What a body whose work gives nothing answers: null, or the work's failure.
Result<ordered_json> answer_null(Result<void> r);

// Answers one call once; later answers are ignored. A reply dropped without
// an answer rejects the call, so a page's promise never hangs on a lost task.
class Reply {
    struct Private {
        explicit Private() = default;
    };

  public:
    using Resolve = std::function<void(const ordered_json&)>;
    using Reject = std::function<void(const std::string&)>;
    // Takes a written answer as it stands; without it, the text is read back
    // into a value for `resolve`.
    using ResolveWritten = std::function<void(WrittenAnswer&&)>;

    static std::shared_ptr<Reply> make(std::string command, Resolve resolve, Reject reject,
                                       ResolveWritten resolve_written = nullptr);
    Reply(Private, std::string&& command, Resolve&& resolve, Reject&& reject,
          ResolveWritten&& resolve_written);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void resolve(const ordered_json& value);
    void reject(const std::string& message);
    void answer(const Result<json>& result);
    void answer(const Result<ordered_json>& result);
    void answer(Result<BodyAnswer>&& result);
    bool answered() const;

  private:
    bool claim();
    std::string command_;
    Resolve resolve_;
    Reject reject_;
    ResolveWritten resolve_written_;
    std::atomic<bool> answered_{false};
};

// A call's arguments: a JSON object of named arguments, or a raw byte body.
using Payload = std::variant<json, Bytes>;

struct Call {
    std::string name;
    Payload payload;
    std::shared_ptr<Reply> reply;
};

enum class ArgKind {
    String,
    OptString,
    Bool,
    OptBool,
    U16,
    U32,
    U64,
    Number,
    Strings,
    JsonArray,
    AnyJson,
    Record
};

using RecordParser = std::function<Result<std::any>(const json&)>;

// One argument of a row as the router reads it.
struct ArgSpec {
    std::string key;
    ArgKind kind;
    RecordParser record = nullptr;  // for ArgKind::Record
};

struct StateSpec {
    std::string param;
    std::type_index type;
};

// One argument's value as the router read it; bodies read it only through
// their row's handles (see Invoked).
using ArgValue = std::variant<std::monostate, std::string, bool, uint64_t, double,
                              std::vector<std::string>, json, std::any>;

// --- Handles -----------------------------------------------------------------
// A key is spelled once, where its handle is made; the handle's type carries
// it. A row lists handles, and its body reads through them: a body reading a
// handle its row does not list does not compile.

// A key as a template argument.
template <size_t N>
struct ArgKey {
    char text[N]{};
    constexpr ArgKey(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <ArgKind K, ArgKey Name>
struct Arg {
    static constexpr ArgKind kind = K;
    static constexpr std::string_view key = Name.view();

    static ArgSpec spec() { return {std::string(key), K}; }

    static decltype(auto) read(const ArgValue& v) {
        if constexpr (K == ArgKind::String) {
            return std::get<std::string>(v);
        } else if constexpr (K == ArgKind::OptString) {
            auto s = std::get_if<std::string>(&v);
            return s ? std::optional<std::string>(*s) : std::nullopt;
        } else if constexpr (K == ArgKind::Bool) {
            return std::get<bool>(v);
        } else if constexpr (K == ArgKind::OptBool) {
            auto b = std::get_if<bool>(&v);
            return b ? std::optional<bool>(*b) : std::nullopt;
        } else if constexpr (K == ArgKind::U16) {
            return static_cast<uint16_t>(std::get<uint64_t>(v));
        } else if constexpr (K == ArgKind::U32) {
            return static_cast<uint32_t>(std::get<uint64_t>(v));
        } else if constexpr (K == ArgKind::U64) {
            return std::get<uint64_t>(v);
        } else if constexpr (K == ArgKind::Number) {
            return std::get<double>(v);
        } else if constexpr (K == ArgKind::Strings) {
            return std::get<std::vector<std::string>>(v);
        } else {
            static_assert(K == ArgKind::JsonArray || K == ArgKind::AnyJson);
            return std::get<json>(v);
        }
    }
};

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

// `Parse` turns the value into the record, or gives the record's own text.
template <ArgKey Name, auto Parse>
struct RecordArg {
    using Type = typename ResultValue<decltype(Parse(std::declval<const json&>()))>::type;
    static constexpr ArgKind kind = ArgKind::Record;
    static constexpr std::string_view key = Name.view();

    static ArgSpec spec() {
        return {std::string(key), ArgKind::Record, [](const json& v) -> Result<std::any> {
                    auto r = Parse(v);
                    if (!r) return std::move(r).take_error();
                    return std::any(std::move(r).value());
                }};
    }
    static const Type& read(const ArgValue& v) {
        return std::any_cast<const Type&>(std::get<std::any>(v));
    }
};

// A managed object the body uses, looked up after the arguments.
template <class T, ArgKey Name>
struct StateArg {
    using Type = T;
    static constexpr std::string_view param = Name.view();
    static StateSpec spec() { return {std::string(param), std::type_index(typeid(T))}; }
};

template <class H>
inline constexpr bool is_state_handle = false;
template <class T, ArgKey Name>
inline constexpr bool is_state_handle<StateArg<T, Name>> = true;

template <class H>
inline constexpr bool is_arg_handle = false;
template <ArgKind K, ArgKey Name>
inline constexpr bool is_arg_handle<Arg<K, Name>> = true;
template <ArgKey Name, auto Parse>
inline constexpr bool is_arg_handle<RecordArg<Name, Parse>> = true;

namespace arg {
template <ArgKey K>
inline constexpr Arg<ArgKind::String, K> string{};
template <ArgKey K>
inline constexpr Arg<ArgKind::OptString, K> opt_string{};
template <ArgKey K>
inline constexpr Arg<ArgKind::Bool, K> boolean{};
template <ArgKey K>
inline constexpr Arg<ArgKind::OptBool, K> opt_boolean{};
template <ArgKey K>
inline constexpr Arg<ArgKind::U16, K> u16{};
template <ArgKey K>
inline constexpr Arg<ArgKind::U32, K> u32{};
template <ArgKey K>
inline constexpr Arg<ArgKind::U64, K> u64{};
template <ArgKey K>
inline constexpr Arg<ArgKind::Number, K> number{};
template <ArgKey K>
inline constexpr Arg<ArgKind::Strings, K> strings{};
template <ArgKey K>
inline constexpr Arg<ArgKind::JsonArray, K> json_array{};
template <ArgKey K>
inline constexpr Arg<ArgKind::AnyJson, K> any_json{};
template <ArgKey K, auto Parse>
inline constexpr RecordArg<K, Parse> record{};
template <class T, ArgKey K>
inline constexpr StateArg<T, K> state{};
}  // namespace arg

// A row's handles: its arguments in reading order, and its managed objects.
template <class... Hs>
struct With {};

namespace detail {
template <class H, class... Hs>
constexpr size_t position() {
    // Arguments and managed objects are counted apart, each in row order.
    size_t n = 0;
    bool seen = false;
    ((seen = seen || std::is_same_v<H, Hs>,
      n += (!seen && is_state_handle<Hs> == is_state_handle<H>) ? 1 : 0),
     ...);
    return n;
}

template <class H>
constexpr std::string_view name_of() {
    if constexpr (is_state_handle<H>)
        return H::param;
    else
        return H::key;
}

template <class... Hs>
constexpr bool names_unique() {
    constexpr std::string_view names[] = {name_of<Hs>()..., {}};
    constexpr bool states[] = {is_state_handle<Hs>..., false};
    for (size_t i = 0; i < sizeof...(Hs); ++i)
        for (size_t j = i + 1; j < sizeof...(Hs); ++j)
            if (states[i] == states[j] && names[i] == names[j]) return false;
    return true;
}
}  // namespace detail

template <class... Hs>
constexpr With<Hs...> with(Hs...) {
    static_assert(((is_arg_handle<Hs> || is_state_handle<Hs>)&&...),
                  "a row lists argument and state handles");
    static_assert(detail::names_unique<Hs...>(), "a row lists each key once");
    return {};
}

namespace detail {
template <class H>
struct StateSlot {
    using type = std::tuple<>;
};
template <class T, ArgKey Name>
struct StateSlot<StateArg<T, Name>> {
    using type = std::tuple<std::shared_ptr<T>>;
};
}  // namespace detail

// The arguments as the body sees them: only through its row's handles. The
// router reads them straight into place (see read_into); nothing moves them
// on the way to a main-thread body.
template <class... Hs>
class ArgsOf {
  public:
    static constexpr size_t kArgs = (size_t{0} + ... + (is_arg_handle<Hs> ? 1 : 0));
    static constexpr size_t kStates = (size_t{0} + ... + (is_state_handle<Hs> ? 1 : 0));

    template <class H>
    decltype(auto) operator[](H) const {
        static_assert((std::is_same_v<H, Hs> || ...),
                      "the body reads a key its row does not declare");
        constexpr size_t n = detail::position<H, Hs...>();
        if constexpr (is_state_handle<H>)
            return static_cast<const std::shared_ptr<typename H::Type>&>(std::get<n>(states_));
        else
            return H::read(values_[n]);
    }

    // For the router: where the values go, and where each managed object goes.
    std::span<ArgValue> values() { return values_; }
    void set_states(std::span<std::shared_ptr<void>> found) {
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((std::get<I>(states_) =
                  std::static_pointer_cast<typename std::tuple_element_t<I, States>::element_type>(
                      std::move(found[I]))),
             ...);
        }
        (std::make_index_sequence<kStates>());
    }

  private:
    using States =
        decltype(std::tuple_cat(std::declval<typename detail::StateSlot<Hs>::type>()...));
    std::array<ArgValue, kArgs> values_{};
    States states_;
};

// One call as a row's body sees it. `command` is the row's name, which lives
// as long as the router.
template <class... Hs>
struct Invoked {
    Invoked(std::string_view command, App* app) : command(command), app(app) {}
    std::string_view command;
    ArgsOf<Hs...> args;
    App* app;
};

enum class Runs { MainThread, Task, InOrder };

struct CommandSpec;

// A call as the router hands it to a row: the row reads its arguments with
// read_into, moving their values out of the payload.
struct Reading {
    const CommandSpec& spec;
    Payload& payload;
    App& app;
};

// Reads the call's keyed arguments, in the row's order, into `values`, then
// its managed objects into `states`; the first failure gives its text.
Result<void> read_into(const Reading& call, std::span<ArgValue> values,
                       std::span<std::shared_ptr<void>> states);

template <class... Hs>
Result<void> read_into(const Reading& call, Invoked<Hs...>& inv) {
    std::array<std::shared_ptr<void>, ArgsOf<Hs...>::kStates> states;
    CORVANE_TRY_VOID(read_into(call, inv.args.values(), states));
    inv.args.set_states(states);
    return ok();
}

// A main-thread body answers before it returns.
using SyncBody = std::function<Result<BodyAnswer>(const Reading&)>;
// A task body answers through the reply, now or later, from any thread.
using TaskBody = std::function<void(const Reading&, std::shared_ptr<Reply>)>;

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
    std::vector<StateSpec> states;
    Runs runs;
    SyncBody sync;
    TaskBody task;
};

namespace detail {
CommandSpec main_thread_command(std::string name, std::vector<ArgSpec> args,
                                std::vector<StateSpec> states, SyncBody body);
CommandSpec task_command(std::string name, std::vector<ArgSpec> args, std::vector<StateSpec> states,
                         TaskBody body);
// Runs `body` on the blocking pool under `label` and answers with what it gives.
void run_blocking(App& app, const std::string& label, std::function<Result<BodyAnswer>()> body,
                  std::shared_ptr<Reply> reply);

template <class... Hs>
std::vector<ArgSpec> arg_specs() {
    std::vector<ArgSpec> out;
    (
        [&] {
            if constexpr (is_arg_handle<Hs>) out.push_back(Hs::spec());
        }(),
        ...);
    return out;
}

template <class... Hs>
std::vector<StateSpec> state_specs() {
    std::vector<StateSpec> out;
    (
        [&] {
            if constexpr (is_state_handle<Hs>) out.push_back(Hs::spec());
        }(),
        ...);
    return out;
}
}  // namespace detail

// A row: its name, its handles (`with(...)`), and its body, which takes an
// `Invoked<...>&` (main thread, blocking) or an `Invoked<...>` and the reply
// (task); bodies are usually generic lambdas taking `auto`.

// The body answers before it returns.
template <class... Hs, class Body>
CommandSpec main_thread_command(std::string name, With<Hs...>, Body body) {
    return detail::main_thread_command(
        std::move(name), detail::arg_specs<Hs...>(), detail::state_specs<Hs...>(),
        [body = std::move(body)](const Reading& call) -> Result<BodyAnswer> {
            Invoked<Hs...> inv(call.spec.name, &call.app);
            CORVANE_TRY_VOID(read_into(call, inv));
            return body(inv);
        });
}

// The body answers through the reply, now or later, from any thread.
template <class... Hs, class Body>
CommandSpec task_command(std::string name, With<Hs...>, Body body) {
    return detail::task_command(
        std::move(name), detail::arg_specs<Hs...>(), detail::state_specs<Hs...>(),
        [body = std::move(body)](const Reading& call, std::shared_ptr<Reply> reply) {
            Invoked<Hs...> inv(call.spec.name, &call.app);
            auto read = read_into(call, inv);
            call.payload = json();
            if (!read) return reply->reject(read.error());
            body(std::move(inv), std::move(reply));
        });
}

// A task whose body runs on the thread the calls come in on, as each comes,
// so that it can take the call's place among others in the order the page
// sent them; it answers through the reply, and hands what takes time to the
// runtime.
template <class... Hs, class Body>
CommandSpec in_order_command(std::string name, With<Hs...> handles, Body body) {
    CommandSpec spec = task_command(std::move(name), handles, std::move(body));
    spec.runs = Runs::InOrder;
    return spec;
}

// A task whose whole body blocks: it runs on the blocking pool under `label`.
template <class... Hs, class Body>
CommandSpec blocking_command(std::string name, With<Hs...>, std::string label, Body body) {
    return detail::task_command(
        std::move(name), detail::arg_specs<Hs...>(), detail::state_specs<Hs...>(),
        [label = std::move(label), body = std::move(body)](const Reading& call,
                                                           std::shared_ptr<Reply> reply) {
            auto inv = std::make_shared<Invoked<Hs...>>(call.spec.name, &call.app);
            auto read = read_into(call, *inv);
            call.payload = json();
            if (!read) return reply->reject(read.error());
            detail::run_blocking(
                call.app, label, [inv, body]() -> Result<BodyAnswer> { return body(*inv); },
                std::move(reply));
        });
}

class Router {
  public:
    explicit Router(App app) : app_(app) {}

    // Adds a row; a name already in the table is refused (false).
    bool add(CommandSpec spec);

    // True when the name is a command: the call is then answered by the router
    // or its task. False, with the call untouched, for any other name.
    bool route_command(Call& call);

    // route_command, rejecting an unknown name with "Command {} not found".
    void dispatch(Call call);

    // One line per routed command, "command <name> <keys...>", sorted by name.
    std::vector<std::string> manifest() const;

    const CommandSpec* find(std::string_view name) const;

  private:
    App app_;
    std::vector<std::unique_ptr<CommandSpec>> specs_;
    std::unordered_map<std::string_view, const CommandSpec*> by_name_;
};

}  // namespace corvane

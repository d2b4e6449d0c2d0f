#pragma once
// The command router: matches the page's command name against the table,
// reads the arguments by key in the table's order, looks up the managed
// state, and runs the body on the main thread or as a runtime task. Every
// call it takes is answered exactly once.

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/managed_state.hpp"
#include "core/runtime.hpp"

namespace corvane {

using json = nlohmann::json;
// Answers and events keep the key order the body built them in.
using ordered_json = nlohmann::ordered_json;

// What a body reaches through the call: events, the runtime, the managed objects.
struct App {
    EventSink& events;
    Runtime& runtime;
    ManagedState& state;
};

// Answers one call once; later answers are ignored. A reply dropped without
// an answer rejects the call, so a page's promise never hangs on a lost task.
class Reply {
  public:
    using Resolve = std::function<void(const ordered_json&)>;
    using Reject = std::function<void(const std::string&)>;

    static std::shared_ptr<Reply> make(std::string command, Resolve resolve, Reject reject);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void resolve(const ordered_json& value);
    void reject(const std::string& message);
    void answer(const Result<json>& result);
    void answer(const Result<ordered_json>& result);
    bool answered() const;

  private:
    Reply(std::string command, Resolve resolve, Reject reject);
    bool claim();
    std::string command_;
    Resolve resolve_;
    Reject reject_;
    std::atomic<bool> answered_{false};
};

struct Call {
    std::string name;
    std::variant<json, Bytes> payload;  // a JSON object of named arguments, or a raw byte body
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

struct ArgSpec {
    std::string key;
    ArgKind kind;
    RecordParser record = nullptr;  // for ArgKind::Record
    std::string record_name = {};
};

struct StateSpec {
    std::string param;
    std::type_index type;
};

namespace arg {
inline ArgSpec string(std::string key) {
    return {std::move(key), ArgKind::String};
}
inline ArgSpec opt_string(std::string key) {
    return {std::move(key), ArgKind::OptString};
}
inline ArgSpec boolean(std::string key) {
    return {std::move(key), ArgKind::Bool};
}
inline ArgSpec opt_boolean(std::string key) {
    return {std::move(key), ArgKind::OptBool};
}
inline ArgSpec u16(std::string key) {
    return {std::move(key), ArgKind::U16};
}
inline ArgSpec u32(std::string key) {
    return {std::move(key), ArgKind::U32};
}
inline ArgSpec u64(std::string key) {
    return {std::move(key), ArgKind::U64};
}
inline ArgSpec number(std::string key) {
    return {std::move(key), ArgKind::Number};
}
inline ArgSpec strings(std::string key) {
    return {std::move(key), ArgKind::Strings};
}
inline ArgSpec json_array(std::string key) {
    return {std::move(key), ArgKind::JsonArray};
}
inline ArgSpec any_json(std::string key) {
    return {std::move(key), ArgKind::AnyJson};
}
// `parse` turns the value into the record (a T inside std::any) or gives the record's own text.
template <class T>
ArgSpec record(std::string key, std::string name, std::function<Result<T>(const json&)> parse) {
    return {std::move(key), ArgKind::Record,
            [parse = std::move(parse)](const json& v) -> Result<std::any> {
                auto r = parse(v);
                if (!r) return std::move(r).take_error();
                return std::any(std::move(r).value());
            },
            std::move(name)};
}
template <class T>
StateSpec state(std::string param) {
    return {std::move(param), std::type_index(typeid(T))};
}
}  // namespace arg

// The arguments of one call, read and checked by the router.
class Args {
  public:
    using Value = std::variant<std::monostate, std::string, bool, uint64_t, double,
                               std::vector<std::string>, json, std::any>;

    const std::string& str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    uint16_t u16(std::string_view key) const { return static_cast<uint16_t>(u64(key)); }
    uint32_t u32(std::string_view key) const { return static_cast<uint32_t>(u64(key)); }
    uint64_t u64(std::string_view key) const;
    double number(std::string_view key) const;
    const std::vector<std::string>& strings(std::string_view key) const;
    const json& value(std::string_view key) const;  // JSON array and any JSON value kinds
    template <class T>
    const T& record(std::string_view key) const {
        return std::any_cast<const T&>(std::get<std::any>(find(key)));
    }
    template <class T>
    std::shared_ptr<T> state(std::string_view param) const {
        for (const auto& [name, obj] : states_)
            if (name == param) return std::static_pointer_cast<T>(obj);
        return nullptr;
    }

    void add(std::string key, Value v) { values_.emplace_back(std::move(key), std::move(v)); }
    void add_state(std::string param, std::shared_ptr<void> obj) {
        states_.emplace_back(std::move(param), std::move(obj));
    }

  private:
    const Value& find(std::string_view key) const;
    std::vector<std::pair<std::string, Value>> values_;
    std::vector<std::pair<std::string, std::shared_ptr<void>>> states_;
};

struct Invocation {
    std::string command;
    Args args;
    App* app;
};

enum class Runs { MainThread, Task };

// A main-thread body answers before it returns.
using SyncBody = std::function<Result<ordered_json>(Invocation&)>;
// A task body answers through the reply, now or later, from any thread.
using TaskBody = std::function<void(Invocation, std::shared_ptr<Reply>)>;

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
    std::vector<StateSpec> states;
    Runs runs;
    SyncBody sync;
    TaskBody task;
};

CommandSpec main_thread_command(std::string name, std::vector<ArgSpec> args,
                                std::vector<StateSpec> states, SyncBody body);
CommandSpec task_command(std::string name, std::vector<ArgSpec> args, std::vector<StateSpec> states,
                         TaskBody body);
// A task whose whole body blocks: it runs on the blocking pool under `label`.
CommandSpec blocking_command(std::string name, std::vector<ArgSpec> args,
                             std::vector<StateSpec> states, std::string label, SyncBody body);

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

    // Reads a call's arguments as the row says: the first failure gives its text.
    Result<Args> read_args(const CommandSpec& spec, const std::variant<json, Bytes>& payload) const;

    // One line per routed command, "command <name> <keys...>", sorted by name.
    std::vector<std::string> manifest() const;

    const CommandSpec* find(std::string_view name) const;

  private:
    App app_;
    std::vector<std::unique_ptr<CommandSpec>> specs_;
    std::unordered_map<std::string_view, const CommandSpec*> by_name_;
};

}  // namespace corvane

#pragma once
// The router's names for headers that only pass them along (a command
// table's registration function, a body's App): they need not parse the
// router and the JSON library. router.hpp has the rest.

namespace corvane {

class EventSink;
class Runtime;
class ManagedState;

// What a body reaches through the call: events, the runtime, the managed objects.
struct App {
    EventSink& events;
    Runtime& runtime;
    ManagedState& state;
};

class Router;
class Reply;
struct Call;
struct WrittenAnswer;

}  // namespace corvane

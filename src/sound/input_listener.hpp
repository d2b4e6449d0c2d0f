#pragma once
// A listener on a shared listening input, as SSTV and CW run one: a named
// thread over one consumer of the input, the manager's slot that holds the
// running listener, and the start that puts a new one there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "core/worker.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane {

// A running thread over one consumer of a listening input; `State` is what
// the thread shares with the area's commands. The thread ends when its
// channel closes: dropping the listener leaves the input by the consumer's
// id (closing the channel, unless a listener that took its place or its
// input's failure did already) and joins the thread, so it is never dropped
// under a lock another command takes.
template <class State>
class InputListener {
  public:
    InputListener(std::shared_ptr<ListenInputs> inputs, uint64_t consumer, std::string source,
                  DeviceOption input, std::shared_ptr<State> state, uint32_t rate)
        : inputs_(std::move(inputs)),
          consumer_(consumer),
          source_(std::move(source)),
          input_(std::move(input)),
          state_(std::move(state)),
          rate_(rate) {}
    InputListener(const InputListener&) = delete;
    InputListener& operator=(const InputListener&) = delete;
    ~InputListener() {
        leave_listen_input(*inputs_, consumer_);
        thread_.stop();
    }

    // Runs `body` on a thread of that name; a failure gives the system's text.
    template <class Body>
    Result<void> start(std::string thread_name, Body body) {
        return thread_.start(std::move(thread_name), std::move(body));
    }
    // Whether its consumer is still on the input (neither replaced, removed
    // nor failed).
    bool on_input() const { return has_listen_consumer(*inputs_, consumer_); }
    // Its input failed: its thread ends by itself, and it no longer listens.
    void input_failed() { failed_.store(true); }
    bool listening() const { return !failed_.load(); }
    uint64_t consumer() const { return consumer_; }
    const std::string& source() const { return source_; }
    const DeviceOption& input() const { return input_; }
    const std::shared_ptr<State>& state() const { return state_; }
    uint32_t rate() const { return rate_; }

  private:
    std::shared_ptr<ListenInputs> inputs_;
    uint64_t consumer_;
    std::string source_;  // "audio-channel" or "microphone"
    DeviceOption input_;  // as requested
    std::shared_ptr<State> state_;
    uint32_t rate_ = 0;
    std::atomic<bool> failed_{false};
    Worker thread_;  // last: joined before the rest goes
};

// What sets one area's listener apart.
struct ListenerArea {
    std::string consumer;  // its consumer name on the input; "{consumer}-stopped" its event
    std::string label;     // in its failure texts: "Could not listen for {label}: ..."
    std::string thread;    // its thread's name
};

// What the statistics read of a listener: its state's `reading`, empty
// when none listens.
template <class Reading>
struct ListenerSnapshot {
    bool listening = false;
    std::string source;
    Reading reading{};
    uint32_t dropped = 0;  // blocks its consumer and its input's link dropped
};

// A manager's running listener, behind the slot's lock. Nothing is joined
// under that lock: a listener that leaves the slot is handed back to the
// caller, whose drop joins it once the lock is released.
template <class State>
class ListenerSlot {
  public:
    using Listener = InputListener<State>;

    // What a filing leaves: whether the new listener took the slot, and the
    // listener it displaced (the running one, or the new one itself when it
    // was not filed), for the caller to drop.
    struct Filed {
        bool filed = false;
        std::unique_ptr<Listener> displaced;
    };

    explicit ListenerSlot(ListenerArea area) : area_(std::move(area)) {}
    ListenerSlot(const ListenerSlot&) = delete;
    ListenerSlot& operator=(const ListenerSlot&) = delete;

    // Files `listener` in place of the running one, unless a later start or
    // stop removed its consumer meanwhile.
    [[nodiscard]] Filed file(std::unique_ptr<Listener> listener) {
        std::lock_guard lock(mu_);
        if (!listener->on_input()) return {false, std::move(listener)};
        return {true, std::exchange(listener_, std::move(listener))};
    }

    // Takes the running listener, if any, out of the slot; dropping it ends
    // its thread. The area's consumers go even when the slot is empty: a
    // start still on its way then finds its consumer gone and ends its
    // listener itself.
    [[nodiscard]] std::unique_ptr<Listener> stop(ListenInputs& inputs) {
        std::unique_ptr<Listener> listener;
        {
            std::lock_guard lock(mu_);
            listener.swap(listener_);
        }
        remove_listen_consumer(inputs, area_.consumer);
        return listener;
    }

    // Marks the listener whose input failed, unless another took its place.
    void input_failed(const std::shared_ptr<State>& failed) {
        std::lock_guard lock(mu_);
        if (listener_ && failed && listener_->state() == failed) listener_->input_failed();
    }

    // What the area's statistics read of the running listener, in one piece.
    auto snapshot(ListenInputs& inputs) {
        ListenerSnapshot<decltype(std::declval<const State&>().snapshot())> out;
        std::lock_guard lock(mu_);
        out.listening = listener_ && listener_->listening();
        if (out.listening) {
            out.source = listener_->source();
            out.reading = listener_->state()->snapshot();
            out.dropped = consumer_dropped_chunks(inputs, area_.consumer);
        }
        return out;
    }

    // Calls `read` with the running listener (or null) under the slot's lock.
    template <class Read>
    decltype(auto) read(Read with_listener) {
        std::lock_guard lock(mu_);
        return with_listener(static_cast<const Listener*>(listener_.get()));
    }

    const ListenerArea& area() const { return area_; }

  private:
    const ListenerArea area_;
    std::mutex mu_;
    std::unique_ptr<Listener> listener_;
};

// Emits the area's "stopped" event with the reason.
void emit_listener_stopped(const EventFn& sink, const std::string& event,
                           const std::string& reason);

// Starts a listener in `slot`, which lives as long as its manager (an alias
// of the manager's share), in place of any running one: joins the requested
// input as the slot's area, hands what it joined to `joined` (for the
// area's note), runs `run(blocks, rate)` on the area's thread and files the
// listener while its consumer still listens. A failure of the input marks
// the listener and emits the area's "stopped" event. True when filed.
template <class State, class Joined, class Run>
Result<bool> start_input_listener(const std::shared_ptr<ListenerSlot<State>>& slot,
                                  const std::shared_ptr<ListenInputs>& inputs, DeviceOption request,
                                  std::string source, std::shared_ptr<State> state,
                                  const EventFn& sink, Joined joined, Run run) {
    const ListenerArea& area = slot->area();
    slot->stop(*inputs).reset();
    std::weak_ptr<ListenerSlot<State>> weak_slot = slot;
    std::weak_ptr<State> weak_state = state;
    auto join = join_listen_input(inputs, request, area.consumer,
                                  [weak_slot, weak_state, sink,
                                   event = area.consumer + "-stopped"](const std::string& reason) {
                                      if (auto owner = weak_slot.lock())
                                          owner->input_failed(weak_state.lock());
                                      emit_listener_stopped(sink, event, reason);
                                  });
    if (!join) return fail("Could not listen for " + area.label + ": " + join.error());
    joined(*join);
    const uint32_t rate = join->rate;
    auto listener = std::make_unique<InputListener<State>>(
        inputs, join->consumer, std::move(source), std::move(request), std::move(state), rate);
    auto started = listener->start(
        area.thread, [blocks = std::move(join->blocks), rate, run = std::move(run)]() mutable {
            run(std::move(blocks), rate);
        });
    if (!started)
        return fail("Could not listen for " + area.label +
                    ": could not start listening: " + started.error());
    auto filed = slot->file(std::move(listener));
    filed.displaced.reset();
    return filed.filed;
}

}  // namespace corvane

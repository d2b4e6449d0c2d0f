#pragma once
// Shared listening inputs: per requested input device at most one open sound
// link, whose captured blocks a "listen-input" thread hands to every listener
// that joined it ("sstv", "cw"). Also the send slot: one SSTV or CW send at a
// time, and while it runs the shared inputs throw away what they capture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "core/channel.hpp"
#include "core/link_table.hpp"
#include "core/worker.hpp"
#include "sound/devices.hpp"
#include "sound/stream_callbacks.hpp"

namespace corvane {

using ListenFailure = std::function<void(const std::string& reason)>;
using ListenExit = std::function<void(const std::optional<std::string>& reason)>;

struct ListenConsumer {
    Sender<AudioBlock> blocks;
    std::string name;
    uint64_t id = 0;  // this consumer alone, among others of its name
    std::shared_ptr<Counter> dropped;
    ListenFailure failure;  // called at most once
};

struct ConsumerList {
    std::mutex mu;  // the consumer lock; taken after the inputs' table lock, never before
    std::vector<ListenConsumer> consumers;
    bool closed = false;             // its input is leaving the table: nobody joins it any more
    std::atomic<uint64_t> taken{0};  // blocks the fan-out has received, handed on or not
};

struct OpenedInput {
    Receiver<AudioBlock> blocks;
    std::string device_name;
    std::function<void()> stop;
    std::function<uint32_t()> dropped;
    uint32_t rate = 0;
};

// An open input's link and its "listen-input" thread, which hands each
// captured block to the consumers. stop() stops the link and the thread and
// joins the thread, which never waits for the sound server; the link closes
// on its own thread. Dropping the feed stops it.
class ListenFeed {
  public:
    ListenFeed(std::function<void()> stop_input, std::function<uint32_t()> dropped)
        : stop_input_(std::move(stop_input)), dropped_(std::move(dropped)) {}
    ListenFeed(const ListenFeed&) = delete;
    ListenFeed& operator=(const ListenFeed&) = delete;
    ~ListenFeed() { stop(); }

    // Starts the thread over `blocks`, unless the feed was stopped meanwhile.
    Result<void> start(Receiver<AudioBlock> blocks, std::shared_ptr<ConsumerList> list,
                       std::shared_ptr<std::atomic<bool>> transmitting);
    void stop();
    // Blocks the link dropped.
    uint32_t dropped() const { return dropped_(); }

  private:
    std::function<void()> stop_input_;
    std::function<uint32_t()> dropped_;
    std::mutex mu_;  // start against stop
    bool stopped_ = false;
    Worker thread_;
};

struct SharedInput {
    DeviceOption requested;
    std::string device_name;
    std::shared_ptr<ConsumerList> consumers;
    std::shared_ptr<ListenFeed> feed;
    uint32_t rate = 0;

    uint32_t dropped() const { return feed->dropped(); }
};

struct JoinedInput {
    Receiver<AudioBlock> blocks;
    std::string device_name;
    uint32_t rate = 0;
    bool joined = false;    // an input already open was joined
    uint64_t consumer = 0;  // the consumer's id, for leave_listen_input
};

using ListenOpener = std::function<Result<OpenedInput>(const DeviceOption&, ListenExit)>;

struct ListenInputs {
    ListenInputs() = default;
    ListenInputs(const ListenInputs&) = delete;
    ListenInputs& operator=(const ListenInputs&) = delete;
    ~ListenInputs();  // stops every input

    ListenOpener opener;
    std::shared_ptr<std::atomic<bool>> transmitting;
    // The open inputs by id; an id is drawn before its device is opened.
    LinkTable<SharedInput, uint64_t> inputs;
    std::mutex slot_mu;
    std::optional<std::string> send_slot;
    std::atomic<uint64_t> next_consumer{1};
};

std::shared_ptr<ListenInputs> new_listen_inputs();

// Opens the input on a sound link of its own.
Result<OpenedInput> open_listen_input(const DeviceOption& request, ListenExit on_exit);

// Stops every open input (their listeners' channels close): the sound
// area's step at quit.
void close_listen_inputs(ListenInputs& inputs);

// Joins the input as consumer `name`, replacing any consumer of that name.
Result<JoinedInput> join_listen_input(const std::shared_ptr<ListenInputs>& inputs,
                                      const DeviceOption& request, const std::string& name,
                                      ListenFailure failure);
// Removes every consumer of that name: their channels close.
void remove_listen_consumer(ListenInputs& inputs, const std::string& name);
// Removes the one consumer with this id, if it is still there: its channel
// closes, and a consumer that replaced it under its name stays.
void leave_listen_input(ListenInputs& inputs, uint64_t consumer);
// Whether the consumer with this id still listens (neither replaced,
// removed nor failed).
bool has_listen_consumer(ListenInputs& inputs, uint64_t consumer);
uint32_t consumer_dropped_chunks(ListenInputs& inputs, const std::string& name);

// Held while a send runs; releasing it (or dropping it unreleased) frees the slot.
class SendSlotGuard {
  public:
    explicit SendSlotGuard(std::shared_ptr<ListenInputs> inputs) : inputs_(std::move(inputs)) {}
    SendSlotGuard(SendSlotGuard&&) noexcept = default;
    SendSlotGuard& operator=(SendSlotGuard&& other) noexcept;
    SendSlotGuard(const SendSlotGuard&) = delete;
    SendSlotGuard& operator=(const SendSlotGuard&) = delete;
    ~SendSlotGuard();

  private:
    friend void release_send_slot(SendSlotGuard guard);
    void release();
    std::shared_ptr<ListenInputs> inputs_;
};

Result<SendSlotGuard> claim_send_slot(const std::shared_ptr<ListenInputs>& inputs,
                                      const std::string& label);
void release_send_slot(SendSlotGuard guard);

std::vector<DeviceOption> clone_device_options(const std::vector<DeviceOption>& list);

}  // namespace corvane

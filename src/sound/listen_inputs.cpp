/*
 * Keeps at most one open sound link per requested input device and hands its captured blocks to
 * every consumer that joined it. join_listen_input first joins a filed input with the same
 * request. Otherwise it opens the device with the table unlocked, files it unless a live input for
 * that request got there first, and then starts the feed's fan-out thread. Consumers leave by name
 * or by id, and a list that empties is marked closed, taken from the table and its feed stopped.
 * The send slot admits one send at a time and raises the shared flag that makes the fan-out
 * discard blocks.
 */
#include "sound/listen_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include "sound/sound_link.hpp"

namespace corvane {

namespace {

// Runs on the "listen-input" thread with no deadline per block; any status other than Received
// ends it, as when the link's channel closes or a stop is requested.
void fan_out_blocks(Receiver<AudioBlock>& blocks, ConsumerList& list,
                    const std::atomic<bool>& transmitting, const std::stop_token& stop) {
    std::optional<AudioBlock> block;
    while (blocks.recv_until(std::chrono::steady_clock::time_point::max(), block, stop) ==
           RecvStatus::Received) {
        // While a send runs, what the inputs hear is our own transmission.
        if (!transmitting.load()) {
            // Held across the whole hand-out so no join or removal changes the vector mid-loop. A
            // consumer whose channel is full loses this block and has it counted, while the others
            // still get it.
            std::lock_guard lock(list.mu);
            for (auto& c : list.consumers)
                if (c.blocks.try_send(*block) == SendStatus::Full) c.dropped->fetch_add(1);
        }
        // Counts every block received, including those discarded during a send.
        list.taken.fetch_add(1);
    }
}

// Called from the link's exit callback. It does nothing once the inputs are gone or the entry was
// already removed by a stop, a close or an earlier failure, so only the call that removes the
// entry reports to its consumers.
void listen_input_failed(const std::weak_ptr<ListenInputs>& weak, uint64_t id,
                         const std::string& reason) {
    auto inputs = weak.lock();
    if (!inputs) return;
    auto entry = inputs->inputs.remove(id);
    if (!entry) return;
    std::vector<ListenConsumer> consumers;
    {
        std::lock_guard lock(entry->consumers->mu);
        // Set under the lock so a join working from an older snapshot skips this list; the
        // consumers are swapped out so their callbacks run without the lock held.
        entry->consumers->closed = true;
        consumers.swap(entry->consumers->consumers);
    }
    for (auto& c : consumers) {
        // The listener's channel closes before it hears why.
        c.blocks.reset();
        // Moved out and then nulled explicitly, since a moved-from std::function is in an
        // unspecified state, so the failure cannot run twice.
        auto failure = std::move(c.failure);
        c.failure = nullptr;
        if (failure) failure(reason);
    }
}

}  // namespace

Result<void> ListenFeed::start(Receiver<AudioBlock> blocks, std::shared_ptr<ConsumerList> list,
                               std::shared_ptr<std::atomic<bool>> transmitting) {
    std::lock_guard lock(mu_);
    // A stop that ran first makes this report success without a thread, and the receiver is
    // dropped; a later stop finds the thread to join.
    if (stopped_) return ok();
    return thread_.start("listen-input",
                         [blocks = std::move(blocks), list = std::move(list),
                          transmitting = std::move(transmitting)](std::stop_token stop) mutable {
                             fan_out_blocks(blocks, *list, *transmitting, stop);
                         });
}

void ListenFeed::stop() {
    // The worker is moved out and stopped_ set under the lock, so a second stop returns at once
    // and the link's stop and the join run without mu_ held.
    Worker thread;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        thread = std::move(thread_);
    }
    stop_input_();
    thread.stop();
}

ListenInputs::~ListenInputs() {
    close_listen_inputs(*this);
}

std::shared_ptr<ListenInputs> new_listen_inputs() {
    auto inputs = std::make_shared<ListenInputs>();
    inputs->opener = open_listen_input;
    // Shared because each feed's thread holds its own reference to the flag.
    inputs->transmitting = std::make_shared<std::atomic<bool>>(false);
    return inputs;
}

void close_listen_inputs(ListenInputs& inputs) {
    // The table is emptied first, so no later snapshot finds these inputs; each feed is then
    // stopped.
    auto open = inputs.inputs.take_all();
    for (auto& [id, input] : open)
        input.feed->stop();
}

Result<OpenedInput> open_listen_input(const DeviceOption& request, ListenExit on_exit) {
    auto link =
        start_sound_link(request, std::nullopt,
                         [on_exit = std::move(on_exit)](const std::optional<std::string>& reason) {
                             if (on_exit) on_exit(reason);
                         });
    if (!link) return std::move(link).take_error();
    // Its last holder may be the main loop or the link's own ending: neither waits.
    auto shared = share_link(std::move(link).value());
    // The stop and dropped functions each hold a share of the link, so it lives as long as the
    // feed keeps them.
    OpenedInput opened{
        std::move(*shared->input_blocks), shared->info.input_name, [shared] { stop_link(*shared); },
        [shared] { return shared->dropped_blocks->load(); }, shared->info.input_rate};
    shared->input_blocks.reset();
    return opened;
}

namespace {

bool same_request(const SharedInput& input, const DeviceOption& request) {
    return input.requested.id == request.id && input.requested.name == request.name;
}

// Adds the consumer to a filed input with the same request that is not
// closing; false when there is none.
bool join_filed(ListenInputs& inputs, const DeviceOption& request, ListenConsumer& consumer,
                JoinedInput& out) {
    // Works on a snapshot without the table's lock and skips closed lists; the consumer is moved
    // only on success, so on false the caller still holds it.
    for (const auto& [id, input] : inputs.inputs.snapshot()) {
        if (!same_request(input, request)) continue;
        {
            std::lock_guard consumers_lock(input.consumers->mu);
            if (input.consumers->closed) continue;
            input.consumers->consumers.push_back(std::move(consumer));
        }
        out.device_name = input.device_name;
        out.rate = input.rate;
        out.joined = true;
        return true;
    }
    return false;
}

// The consumers of an input whose listening thread could not start: each
// but the caller's hears why.
void fail_unstarted_input(ConsumerList& list, const std::string& name, const std::string& reason) {
    std::vector<ListenConsumer> consumers;
    {
        std::lock_guard lock(list.mu);
        // Keeps later joins off this list; the caller's own consumer gets no callback because the
        // caller returns the reason itself.
        list.closed = true;
        consumers.swap(list.consumers);
    }
    for (auto& c : consumers) {
        c.blocks.reset();
        if (c.name != name && c.failure) c.failure(reason);
    }
}

}  // namespace

Result<JoinedInput> join_listen_input(const std::shared_ptr<ListenInputs>& inputs,
                                      const DeviceOption& request, const std::string& name,
                                      ListenFailure failure) {
    // Dropping any earlier consumer of this name first makes a new join replace it.
    remove_listen_consumer(*inputs, name);
    // A consumer that falls 256 blocks behind starts losing blocks at the fan-out.
    auto [tx, rx] = make_channel<AudioBlock>(256);
    // Ids start at 1, so the default 0 in JoinedInput matches no consumer.
    const uint64_t consumer_id = inputs->next_consumer.fetch_add(1);
    ListenConsumer consumer{std::move(tx), name, consumer_id, std::make_shared<Counter>(0),
                            std::move(failure)};
    JoinedInput joined{std::move(rx), "", 0, false, consumer_id};
    if (join_filed(*inputs, request, consumer, joined)) return joined;

    // Opening a device may take seconds: the inputs' table is not locked
    // meanwhile, so that statistics and stops never wait on it.
    const uint64_t id = inputs->inputs.draw_id();
    auto list = std::make_shared<ConsumerList>();
    list->consumers.push_back(std::move(consumer));
    std::weak_ptr<ListenInputs> weak = inputs;
    ListenExit on_exit = [weak, id](const std::optional<std::string>& reason) {
        if (reason) listen_input_failed(weak, id, *reason);
    };
    auto opened = inputs->opener(request, std::move(on_exit));
    // The consumer and its channel are dropped along with the error.
    if (!opened) return std::move(opened).take_error();
    auto feed = std::make_shared<ListenFeed>(std::move(opened->stop), std::move(opened->dropped));

    // Until it is filed, nobody else sees `list`.
    for (;;) {
        // Another listener opened the same input meanwhile: share that one.
        if (join_filed(*inputs, request, list->consumers.front(), joined)) {
            // The front consumer was moved into the other input; clearing drops what is left of
            // it, and stopping the feed closes the link just opened.
            list->consumers.clear();
            feed->stop();
            return joined;
        }
        // Rebuilt on each pass because each filing attempt moves it.
        SharedInput entry{request, opened->device_name, list, feed, opened->rate};
        // The predicate refuses while a filed input with the same request is not closing; the loop
        // then joins that input or tries filing again.
        const bool filed = inputs->inputs.file_if(
            id, std::move(entry), inputs->inputs.generation(), [&](const auto& filed_inputs) {
                for (const auto& [other, input] : filed_inputs) {
                    if (!same_request(input, request)) continue;
                    std::lock_guard consumers_lock(input.consumers->mu);
                    if (!input.consumers->closed) return false;
                }
                return true;
            });
        if (filed) break;
    }
    // It ends when stopped, or by itself when the input's block channel closes.
    auto started = feed->start(std::move(opened->blocks), list, inputs->transmitting);
    if (!started) {
        const std::string reason = "could not start listening: " + started.error();
        // The entry leaves the table before the consumers that joined meanwhile hear the reason;
        // the link is stopped after.
        inputs->inputs.remove(id);
        fail_unstarted_input(*list, name, reason);
        feed->stop();
        return fail(reason);
    }
    joined.device_name = opened->device_name;
    joined.rate = opened->rate;
    return joined;
}

namespace {

// Removes the consumers `pick` chooses; an input left without any stops.
template <class Pick>
void remove_consumers(ListenInputs& inputs, Pick pick) {
    for (const auto& [id, input] : inputs.inputs.snapshot()) {
        std::vector<ListenConsumer> removed;  // their channels close outside the lock
        bool emptied = false;
        {
            std::lock_guard consumers_lock(input.consumers->mu);
            auto& consumers = input.consumers->consumers;
            for (auto it = consumers.begin(); it != consumers.end();) {
                if (pick(*it)) {
                    removed.push_back(std::move(*it));
                    it = consumers.erase(it);
                } else {
                    ++it;
                }
            }
            // Only the remover that finds the list empty and still open closes it, so one caller
            // removes the entry and stops the feed. With "sstv" and "cw" joined, removing "sstv"
            // keeps the input, and removing "cw" then stops it.
            if (consumers.empty() && !input.consumers->closed) {
                input.consumers->closed = true;
                emptied = true;
            }
        }
        if (!emptied) continue;
        inputs.inputs.remove(id);
        input.feed->stop();
    }
}

}  // namespace

void remove_listen_consumer(ListenInputs& inputs, const std::string& name) {
    remove_consumers(inputs, [&](const ListenConsumer& c) { return c.name == name; });
}

void leave_listen_input(ListenInputs& inputs, uint64_t consumer) {
    remove_consumers(inputs, [&](const ListenConsumer& c) { return c.id == consumer; });
}

bool has_listen_consumer(ListenInputs& inputs, uint64_t consumer) {
    // Looks only at filed inputs, so a consumer whose input failed or closed counts as gone.
    for (const auto& [id, input] : inputs.inputs.snapshot()) {
        std::lock_guard consumers_lock(input.consumers->mu);
        for (const auto& c : input.consumers->consumers)
            if (c.id == consumer) return true;
    }
    return false;
}

uint32_t consumer_dropped_chunks(ListenInputs& inputs, const std::string& name) {
    // Adds the consumer's own lost blocks to the link's: 3 lost at a full channel and 5 dropped by
    // the link give 8. It is 0 when no consumer has that name.
    for (const auto& [id, input] : inputs.inputs.snapshot()) {
        std::lock_guard consumers_lock(input.consumers->mu);
        for (auto& c : input.consumers->consumers)
            if (c.name == name) return c.dropped->load() + input.dropped();
    }
    return 0;
}

SendSlotGuard& SendSlotGuard::operator=(SendSlotGuard&& other) noexcept {
    if (this != &other) {
        // The slot this guard holds is freed before the other's is taken over.
        release();
        inputs_ = std::move(other.inputs_);
    }
    return *this;
}

SendSlotGuard::~SendSlotGuard() {
    release();
}

void SendSlotGuard::release() {
    // After the first release inputs_ is empty, so release_send_slot followed by the guard's
    // destructor frees the slot once.
    if (!inputs_) return;
    {
        std::lock_guard lock(inputs_->slot_mu);
        inputs_->send_slot.reset();
        inputs_->transmitting->store(false);
    }
    inputs_.reset();
}

Result<SendSlotGuard> claim_send_slot(const std::shared_ptr<ListenInputs>& inputs,
                                      const std::string& label) {
    std::lock_guard lock(inputs->slot_mu);
    // A busy slot names the send holding it: label "CW" gives "CW is being sent".
    if (inputs->send_slot) return fail(fmt::format("{} is being sent", *inputs->send_slot));
    inputs->send_slot = label;
    // Set under the same lock the release takes; from here the fan-out discards captured blocks
    // until the guard is released.
    inputs->transmitting->store(true);
    return SendSlotGuard(inputs);
}

void release_send_slot(SendSlotGuard guard) {
    // The guard is taken by value, so the caller gives it up.
    guard.release();
}

std::vector<DeviceOption> clone_device_options(const std::vector<DeviceOption>& list) {
    return list;
}

}  // namespace corvane

#include "sound/listen_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include "sound/sound_link.hpp"

namespace corvane {

namespace {

void fan_out_blocks(Receiver<AudioBlock> blocks, std::shared_ptr<ConsumerList> list,
                    std::shared_ptr<std::atomic<bool>> transmitting) {
    while (auto block = blocks.recv()) {
        // While a send runs, what the inputs hear is our own transmission.
        if (transmitting->load()) continue;
        std::lock_guard lock(list->mu);
        for (auto& c : list->consumers)
            if (c.blocks.try_send(*block) == SendStatus::Full) c.dropped->fetch_add(1);
    }
}

void listen_input_failed(const std::weak_ptr<ListenInputs>& weak, uint64_t id,
                         const std::string& reason) {
    auto inputs = weak.lock();
    if (!inputs) return;
    std::optional<SharedInput> entry;
    {
        std::lock_guard lock(inputs->mu);
        auto& list = inputs->inputs;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const SharedInput& s) { return s.id == id; });
        if (it == list.end()) return;
        entry.emplace(std::move(*it));
        list.erase(it);
    }
    std::vector<ListenConsumer> consumers;
    {
        std::lock_guard lock(entry->consumers->mu);
        consumers.swap(entry->consumers->consumers);
    }
    for (auto& c : consumers) {
        // The listener's channel closes before it hears why.
        c.blocks.reset();
        auto failure = std::move(c.failure);
        c.failure = nullptr;
        if (failure) failure(reason);
    }
}

}  // namespace

ListenInputs::~ListenInputs() {
    close_listen_inputs(*this);
}

std::shared_ptr<ListenInputs> new_listen_inputs() {
    auto inputs = std::make_shared<ListenInputs>();
    // The opener lives in the inputs, so their group outlives it.
    inputs->opener = [threads = &inputs->threads](const DeviceOption& request, ListenExit on_exit) {
        return open_listen_input(*threads, request, std::move(on_exit));
    };
    inputs->transmitting = std::make_shared<std::atomic<bool>>(false);
    return inputs;
}

void close_listen_inputs(ListenInputs& inputs) {
    std::vector<SharedInput> open;
    {
        std::lock_guard lock(inputs.mu);
        open.swap(inputs.inputs);
    }
    for (auto& input : open)
        input.stop();
    open.clear();
    inputs.threads.join_all();
}

Result<OpenedInput> open_listen_input(ThreadGroup& threads, const DeviceOption& request,
                                      ListenExit on_exit) {
    auto link =
        start_sound_link(threads, request, std::nullopt,
                         [on_exit = std::move(on_exit)](const std::optional<std::string>& reason) {
                             if (on_exit) on_exit(reason);
                         });
    if (!link) return std::move(link).take_error();
    auto shared = std::make_shared<SoundLink>(std::move(link).value());
    OpenedInput opened{
        std::move(*shared->input_blocks), shared->info.input_name, [shared] { stop_link(*shared); },
        [shared] { return shared->dropped_blocks->load(); }, shared->info.input_rate};
    shared->input_blocks.reset();
    return opened;
}

namespace {

// Adds the consumer to a filed input with the same request; false when none is filed.
bool join_filed(ListenInputs& inputs, const DeviceOption& request, ListenConsumer& consumer,
                JoinedInput& out) {
    for (auto& input : inputs.inputs) {
        if (input.requested.id != request.id || input.requested.name != request.name) continue;
        {
            std::lock_guard consumers_lock(input.consumers->mu);
            input.consumers->consumers.push_back(std::move(consumer));
        }
        out.device_name = input.device_name;
        out.rate = input.rate;
        out.joined = true;
        return true;
    }
    return false;
}

}  // namespace

Result<JoinedInput> join_listen_input(const std::shared_ptr<ListenInputs>& inputs,
                                      const DeviceOption& request, const std::string& name,
                                      ListenFailure failure) {
    remove_listen_consumer(*inputs, name);
    auto [tx, rx] = make_channel<AudioBlock>(256);
    ListenConsumer consumer{std::move(tx), name, std::make_shared<Counter>(0), std::move(failure)};
    JoinedInput joined{std::move(rx), "", 0, false};
    {
        std::lock_guard lock(inputs->mu);
        if (join_filed(*inputs, request, consumer, joined)) return joined;
    }

    // Opening a device may take seconds: the inputs lock is not held meanwhile,
    // so that statistics and stops never wait on it.
    uint64_t id = inputs->next_id.fetch_add(1);
    auto list = std::make_shared<ConsumerList>();
    list->consumers.push_back(std::move(consumer));
    std::weak_ptr<ListenInputs> weak = inputs;
    ListenExit on_exit = [weak, id](const std::optional<std::string>& reason) {
        if (reason) listen_input_failed(weak, id, *reason);
    };
    auto opened = inputs->opener(request, std::move(on_exit));
    if (!opened) return std::move(opened).take_error();

    std::lock_guard lock(inputs->mu);
    {
        // Another listener opened the same input meanwhile: share that one.
        std::lock_guard consumers_lock(list->mu);
        if (join_filed(*inputs, request, list->consumers.front(), joined)) {
            list->consumers.clear();
            opened->stop();
            return joined;
        }
    }
    // It ends by itself when the input's block channel closes.
    auto started = inputs->threads.start(
        "listen-input",
        [blocks = std::move(opened->blocks), list, transmitting = inputs->transmitting]() mutable {
            fan_out_blocks(std::move(blocks), std::move(list), std::move(transmitting));
        });
    if (!started) {
        opened->stop();
        return fail("could not start listening: " + started.error());
    }
    inputs->inputs.push_back(SharedInput{request, opened->device_name, list, opened->stop,
                                         opened->dropped, id, opened->rate});
    joined.device_name = opened->device_name;
    joined.rate = opened->rate;
    return joined;
}

void remove_listen_consumer(ListenInputs& inputs, const std::string& name) {
    std::lock_guard lock(inputs.mu);
    auto& list = inputs.inputs;
    for (auto it = list.begin(); it != list.end();) {
        std::unique_lock consumers_lock(it->consumers->mu);
        auto& consumers = it->consumers->consumers;
        std::erase_if(consumers, [&](const ListenConsumer& c) { return c.name == name; });
        if (!consumers.empty()) {
            ++it;
            continue;
        }
        it->stop();
        consumers_lock.unlock();
        it = list.erase(it);
    }
}

uint32_t consumer_dropped_chunks(ListenInputs& inputs, const std::string& name) {
    std::lock_guard lock(inputs.mu);
    for (auto& input : inputs.inputs) {
        std::lock_guard consumers_lock(input.consumers->mu);
        for (auto& c : input.consumers->consumers)
            if (c.name == name) return c.dropped->load() + input.dropped();
    }
    return 0;
}

SendSlotGuard& SendSlotGuard::operator=(SendSlotGuard&& other) noexcept {
    if (this != &other) {
        release();
        inputs_ = std::move(other.inputs_);
    }
    return *this;
}

SendSlotGuard::~SendSlotGuard() {
    release();
}

void SendSlotGuard::release() {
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
    if (inputs->send_slot) return fail(fmt::format("{} is being sent", *inputs->send_slot));
    inputs->send_slot = label;
    inputs->transmitting->store(true);
    return SendSlotGuard(inputs);
}

void release_send_slot(SendSlotGuard guard) {
    guard.release();
}

Result<std::shared_ptr<Modem>> modem_channel(ModemRegistry& modems, uint32_t id) {
    return find_modem(modems, id);
}

std::vector<DeviceOption> clone_device_options(const std::vector<DeviceOption>& list) {
    return list;
}

}  // namespace corvane

#pragma once
// A bounded channel with any number of senders and one receiver. It closes
// from either end: when the last Sender is gone the receiver drains what is
// queued and then sees the end; when the Receiver is gone sends fail.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvane {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;
    explicit ChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};
}  // namespace detail

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Empty, Closed };

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender now (the channel closes when it was the last).
    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            --s_->senders;
        }
        s_->readable.notify_all();
        s_.reset();
    }

    // Waits for room; false when the receiver is gone.
    bool send(T value) {
        if (!s_) return false;
        std::unique_lock lock(s_->mu);
        s_->writable.wait(lock,
                          [&] { return !s_->receiver_alive || s_->queue.size() < s_->capacity; });
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
        lock.unlock();
        s_->readable.notify_one();
        return true;
    }

    SendStatus try_send(T value) {
        if (!s_) return SendStatus::Closed;
        std::unique_lock lock(s_->mu);
        if (!s_->receiver_alive) return SendStatus::Closed;
        if (s_->queue.size() >= s_->capacity) return SendStatus::Full;
        s_->queue.push_back(std::move(value));
        lock.unlock();
        s_->readable.notify_one();
        return SendStatus::Sent;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return !s_->receiver_alive;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lock(s_->mu);
        s_->readable.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop(lock);
    }

    // Waits at most `timeout`; status Empty when it passed with nothing queued.
    template <class Rep, class Period>
    RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
        out.reset();
        if (!s_) return RecvStatus::Closed;
        std::unique_lock lock(s_->mu);
        s_->readable.wait_for(lock, timeout,
                              [&] { return !s_->queue.empty() || s_->senders == 0; });
        out = pop(lock);
        if (out) return RecvStatus::Received;
        return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

    RecvStatus try_recv(std::optional<T>& out) { return recv_for(std::chrono::seconds(0), out); }

    // Waits until `deadline` as recv_for does, and no longer once `stop` is
    // asked: then status Empty, with nothing taken.
    template <class Clock, class Duration>
    RecvStatus recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out,
                          std::stop_token stop) {
        out.reset();
        if (!s_) return RecvStatus::Closed;
        auto* s = s_.get();
        std::stop_callback wake(stop, [s] {
            std::lock_guard lock(s->mu);
            s->readable.notify_all();
        });
        std::unique_lock lock(s->mu);
        s->readable.wait_until(lock, deadline, [&] {
            return stop.stop_requested() || !s->queue.empty() || s->senders == 0;
        });
        if (stop.stop_requested()) return RecvStatus::Empty;
        out = pop(lock);
        if (out) return RecvStatus::Received;
        return s->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

    // Refuses further sends and drops what is queued.
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            s_->receiver_alive = false;
            s_->queue.clear();
        }
        s_->writable.notify_all();
        s_.reset();
    }

    size_t size() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->mu);
        return s_->queue.size();
    }

  private:
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        lock.unlock();
        s_->writable.notify_one();
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvane

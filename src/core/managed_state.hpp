#pragma once
// The managed objects of the host, one per type, registered once at start and
// looked up by type for the commands that name them. They are released in
// the reverse of their registration, the first registered last.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>  // std::lock_guard
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

// Where a lookup last found its type among the registered objects; the next
// lookup for that type tries there first. Only ever a guess, checked under
// the lock, so any thread may read or set it.
class StateHint {
  public:
    StateHint() = default;
    StateHint(const StateHint&) {}
    StateHint& operator=(const StateHint&) { return *this; }

  private:
    friend class ManagedState;
    mutable std::atomic<size_t> at_{SIZE_MAX};
};

// A lock held only for a few loads and a reference count: taking it free is
// one atomic exchange, letting it go one store. A thread that finds it held
// gives way until it is let go, which is at most a few instructions later
// unless its holder was descheduled.
class ShortLock {
  public:
    void lock() noexcept {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

class ManagedState {
  public:
    ManagedState() = default;
    ManagedState(const ManagedState&) = delete;
    ManagedState& operator=(const ManagedState&) = delete;
    ~ManagedState() { clear(); }

    // Registers `object` for its type; a second object of the same type is refused (false).
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mu_);
        const std::type_index type(typeid(T));
        if (!index_.emplace(type, order_.size()).second) return false;
        order_.emplace_back(type, std::move(object));
        return true;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(get(std::type_index(typeid(T))));
    }

    std::shared_ptr<void> get(std::type_index type) const {
        StateHint none;
        return get(type, none);
    }

    // The same, trying where `hint` says first; a miss there looks the type
    // up and sets the hint.
    std::shared_ptr<void> get(std::type_index type, const StateHint& hint) const {
        std::lock_guard lock(mu_);
        const size_t at = hint.at_.load(std::memory_order_relaxed);
        if (at < order_.size() && order_[at].first == type) return order_[at].second;
        auto it = index_.find(type);
        if (it == index_.end()) return nullptr;
        hint.at_.store(it->second, std::memory_order_relaxed);
        return order_[it->second].second;
    }

    // Releases every object, the last registered first.
    void clear() {
        std::unordered_map<std::type_index, size_t> index;
        std::vector<std::pair<std::type_index, std::shared_ptr<void>>> order;
        {
            std::lock_guard lock(mu_);
            index.swap(index_);
            order.swap(order_);
        }
        while (!order.empty())
            order.pop_back();
    }

  private:
    // Every command call takes it: kept short, and never held while an object is released.
    mutable ShortLock mu_;
    std::unordered_map<std::type_index, size_t> index_;  // where each type stands
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> order_;  // registration order
};

}  // namespace corvane

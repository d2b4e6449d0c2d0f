#pragma once
// The managed objects of the host, one per type, registered once at start and
// looked up by type for the commands that name them. They are released in
// the reverse of their registration, the first registered last.

#include <cstddef>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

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
        std::lock_guard lock(mu_);
        auto it = index_.find(type);
        return it == index_.end() ? nullptr : order_[it->second].second;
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
    // Never held while an object is released.
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, size_t> index_;  // where each type stands
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> order_;  // registration order
};

}  // namespace corvane

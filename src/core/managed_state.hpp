#pragma once
// The managed objects of the host, one per type, registered once at start and
// looked up by type for the commands that name them. They are released in
// the reverse of their registration, the first registered last.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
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
        if (!objects_.emplace(std::type_index(typeid(T)), object).second) return false;
        order_.push_back(std::move(object));
        return true;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(get(std::type_index(typeid(T))));
    }

    std::shared_ptr<void> get(std::type_index type) const {
        std::lock_guard lock(mu_);
        auto it = objects_.find(type);
        return it == objects_.end() ? nullptr : it->second;
    }

    // Releases every object, the last registered first.
    void clear() {
        std::unordered_map<std::type_index, std::shared_ptr<void>> objects;
        std::vector<std::shared_ptr<void>> order;
        {
            std::lock_guard lock(mu_);
            objects.swap(objects_);
            order.swap(order_);
        }
        objects.clear();
        while (!order.empty())
            order.pop_back();
    }

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
    std::vector<std::shared_ptr<void>> order_;  // registration order
};

}  // namespace corvane

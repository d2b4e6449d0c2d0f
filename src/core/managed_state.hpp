#pragma once
// The managed objects of the host, one per type, registered once at start and
// looked up by type for the commands that name them.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace corvane {

class ManagedState {
  public:
    // Registers `object` for its type; a second object of the same type is refused (false).
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mu_);
        return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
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

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace corvane

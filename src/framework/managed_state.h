#pragma once
// Managed state: objects registered once by type and handed out as shared
// references to every command and background task that asks for them.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace zarvo::framework {

class ManagedState {
 public:
  // Registers `object` under its type. A type is registered once: a second
  // registration is refused (false) and the first object stays.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered object of type T, or null when none is.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace zarvo::framework

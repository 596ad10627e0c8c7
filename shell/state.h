// Managed state: one value per type, registered once and shared by reference
// with every command, hook and task that asks for it.
#pragma once

#include "shell/error.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace shell {

class StateRegistry {
public:
    // Registers value under its type; returns false, keeping the first value,
    // when the type is already managed.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered value, or null when T was never registered.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto found = entries_.find(std::type_index(typeid(T)));
        if (found == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    // The value a command needs under the argument name `key`, or the
    // rejection text that names the key and the command.
    template <typename T>
    Result<std::shared_ptr<T>> require(std::string_view command, std::string_view key) const {
        if (auto value = get<T>()) return value;
        return failure(Error::Kind::unavailable, not_managed_text(command, key));
    }

    static std::string not_managed_text(std::string_view command, std::string_view key);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace shell

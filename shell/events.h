// Events from the native side to pages and to native listeners.
#pragma once

#include "shell/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shell {

struct Event {
    std::string name;
    std::string payload;  // JSON text
};

using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// Event names are letters, digits and "-", "/", ":", "_" ("deep-link://new-url").
bool valid_event_name(std::string_view name);

// Checks a name and a payload before they travel; a payload must be one
// complete JSON value, since it is written into page script as it is.
Result<> check_event(std::string_view name, std::string_view payload_json);

// Native listeners. Handlers run inside `deliver`, on the calling thread, and
// may listen or unlisten from inside a handler.
class EventListeners {
public:
    ListenerId listen(std::string name, EventHandler handler);
    void unlisten(ListenerId id);
    void deliver(const Event& event) const;

private:
    struct Entry {
        std::string name;
        std::shared_ptr<EventHandler> handler;
    };
    mutable std::mutex mutex_;
    std::map<ListenerId, Entry> entries_;
    ListenerId next_ = 1;
};

}  // namespace shell

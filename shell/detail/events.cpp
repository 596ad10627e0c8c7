/*
 * Checks event names and JSON payloads, and keeps a mutex-guarded table of listeners keyed by id.
 * check_event tests the name before it reads the payload, while deliver tests neither and simply
 * compares names for equality.
 */
#include "shell/events.h"

#include "core/json.h"

#include <vector>

namespace shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // Each byte is tested by itself, so a letter outside ASCII fails on its first UTF-8 byte.
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<> check_event(std::string_view name, std::string_view payload_json) {
    if (!valid_event_name(name))
        return failure(Error::Kind::invalid_input, "event names may contain only letters, digits, -, /, : and _");
    ravo_core::json::Reader reader(payload_json);
    if (!reader.skip_value() || !reader.finish())
        return failure(Error::Kind::invalid_input,
                       "payload of " + std::string(name) + " is not JSON: " + reader.error().text());
    return {};
}

ListenerId EventListeners::listen(std::string name, EventHandler handler) {
    std::lock_guard lock(mutex_);
    auto id = next_++;
    entries_.emplace(id, Entry{std::move(name), std::make_shared<EventHandler>(std::move(handler))});
    return id;
}

void EventListeners::unlisten(ListenerId id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void EventListeners::deliver(const Event& event) const {
    std::vector<std::shared_ptr<EventHandler>> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_)
            if (entry.name == event.name) matching.push_back(entry.handler);
    }
    // Handlers run with the mutex released, so one may call listen or unlisten without deadlock.
    // The shared pointers keep a handler alive when it is removed meanwhile; it can still get this
    // event.
    for (auto& handler : matching) (*handler)(event);
}

}  // namespace shell

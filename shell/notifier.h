// Desktop notifications through the session bus's notification server.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "shell/error.h"

namespace shell {

struct Notification {
    std::string title;
    std::string body;
};

// Who sends: servers group by the desktop entry (the application id, without
// ".desktop") and show the icon (a theme name or an absolute file path).
struct NotifierIdentity {
    std::string desktop_entry;
    std::string icon;
};

class Notifier {
public:
    explicit Notifier(std::string app_name, NotifierIdentity identity = {});

    // Worker threads only: waits for the server's answer (a few seconds at
    // most). The server's id, or why the desktop did not take it; no server on
    // the bus is Kind::no_server.
    Result<std::uint32_t> send_blocking(const Notification& notification) const;
    // Worker threads only: whether the server lists "body-markup".
    Result<bool> body_markup_blocking() const;

    // Any thread, never blocks: the request runs on the blocking pool. The
    // future may be dropped.
    std::future<Result<std::uint32_t>> send(Notification notification) const;

private:
    std::string app_name_;
    NotifierIdentity identity_;
};

}  // namespace shell

// The notification poller at run time: every 30 s the daemon's unread
// notifications, each new one emitted once as `ravo://notification-pushed`;
// the listener of that event shows it on the desktop and acknowledges it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "desktop/notifications/notifications.h"
#include "shell/application.h"
#include "shell/notifier.h"

namespace ravo_desktop::notifications {

// The ids emitted in this run; only the poller takes the lock.
struct SeenSet {
    std::mutex mutex;
    SeenIds ids;
};

// One pass: fetch the unread list, emit the entries not seen before.
void poll_once(shell::Application& app, SeenSet& seen);

// Worker thread: a pass 30 s after the start and every 30 s from then on.
// `time_scale` multiplies the period, so a test can run it faster.
void notification_poll_loop(shell::Application& app, std::shared_ptr<SeenSet> seen, std::stop_token stop,
                            double time_scale = 1.0);

// The listener of notification_pushed_event. Runs inside the emit, so the display
// and the acknowledgement go to a task of their own.
void on_notification_pushed(shell::Application& app, const shell::Event& event);

// How one entry reaches the desktop and the daemon; both block.
struct Delivery {
    // The notification server's id, or why the desktop did not take it.
    std::function<shell::Result<std::uint32_t>(const shell::Notification&)> show;
    std::function<void(const std::string& id)> acknowledge;
    // Whether the server reads the body as markup; unknown counts as yes, so
    // daemon text is escaped rather than rendered.
    std::function<bool()> body_markup = [] { return true; };
};

// Runs `job` on a task after the deliveries queued before it, one at a time,
// so the desktop shows them in the order of the emits; a job that throws is
// logged and the next one goes on.
void queue_delivery(std::move_only_function<void()> job);

// Shows the entry and acknowledges it only once the desktop took it, so a
// notification nobody could see stays unread for the next start.
void deliver(const NotificationEntry& entry, const Delivery& delivery);

// Acknowledges one notification at the daemon of AppState; failures are logged.
void ack_notification_task(shell::Application& app, const std::string& id);

inline constexpr std::string_view msg_not_shown = "OS notification not shown; left unread";

}  // namespace ravo_desktop::notifications

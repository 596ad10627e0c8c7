// The notification poller's dedupe: which of the daemon's unread entries are
// new in this run of the process. The poll loop, the event and the desktop
// notification calls sit on top of it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ipc.h"

namespace ravo_desktop::notifications {

using ravo_core::NotificationEntry;

inline constexpr std::string_view notification_pushed_event = "ravo://notification-pushed";
inline constexpr std::chrono::seconds poll_interval{30};

// Ids already emitted in this run, compared as exact text. Never pruned, so an
// entry whose acknowledgement failed is not shown again until the next start.
using SeenIds = std::unordered_set<std::string>;

// Takes every id of `unread` into `seen` and returns the entries whose id was
// not there before, in the daemon's order; an id repeated within one reply is
// returned at its first occurrence only.
std::vector<NotificationEntry> take_unseen(SeenIds& seen, const std::vector<NotificationEntry>& unread);

// `text` as body markup of a notification server: '&', '<' and '>' as
// entities, so daemon text shows as written and never as tags or links.
std::string escape_body_markup(std::string_view text);

// Log texts of the poller and its listener (target ravo_desktop::notifications).
inline constexpr std::string_view msg_poll_no_state = "poll: AppState not yet managed; skipping";
inline constexpr std::string_view msg_poll_failed = "poll: daemon notifications fetch failed";
inline constexpr std::string_view msg_emit_failed = "failed to emit notification_pushed_event";
inline constexpr std::string_view msg_bad_payload = "notification-pushed: bad payload";
inline constexpr std::string_view msg_shown = "OS notification shown";
inline constexpr std::string_view msg_ack_no_state = "ack_notification: AppState not yet managed; skipping";
inline constexpr std::string_view msg_ack_failed = "ack_notification failed";
inline constexpr std::string_view msg_pass_fault =
    "notification poller pass failed \u2014 swallowed to keep the poller alive; the next tick tries again";
inline constexpr std::string_view msg_delivery_fault = "notification delivery failed; the next one goes on";

}  // namespace ravo_desktop::notifications

/*
 * Turns the daemon's unread list into desktop notifications, in two halves joined by an event. The
 * poll loop fetches the list, drops the ids already seen and emits the rest; the listener parses
 * each payload back into an entry and queues a delivery. One drainer task at a time works the
 * queue, and a shown entry starts its acknowledgement on a further task. Those tasks hold the
 * Application by reference, so it has to outlive them. An id counts as seen before its emit, so
 * each later failure is logged and not tried again in this run.
 */
#include "desktop/notifications/poller.h"

#include <deque>
#include <functional>

#include "core/json.h"
#include "desktop/app/app_state.h"
#include "desktop/config/app_context.h"
#include "desktop/config/window_icon.h"
#include "desktop/log/log.h"
#include "shell/icon.h"
#include "shell/notifier.h"
#include "shell/runtime.h"

namespace ravo_desktop::notifications {

namespace {

constexpr std::string_view log_target = "ravo_desktop::notifications";

// Every notification names the desktop entry (the application id) and
// carries the application's icon: the installed theme's, or the built-in one.
shell::Notifier app_notifier() {
    // A function static is built once, on the first call, even with concurrent callers; later
    // notifiers reuse the string without another icon lookup.
    static const std::string icon = [] {
        shell::IconPixels pixels{config::window_icon_size, config::window_icon_size,
                                 config::default_window_icon_rgba};
        return shell::desktop_icon(config::app_identifier(), pixels, config::app_identifier(), "app");
    }();
    return shell::Notifier(std::string(config::product_name),
                           {std::string(config::app_identifier()), icon});
}

// Deliveries run one at a time in the order of the emits, so the desktop
// shows a pass's notifications in the daemon's order; the acknowledgements
// run beside them.
class DeliveryQueue {
public:
    // Only a push that finds no drainer starts one. Three jobs pushed while the first is still
    // running make one detach call, and that task works off all three.
    void push(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (draining_) return;
            draining_ = true;
        }
        // Outside the lock, since the new task begins by taking the same mutex.
        shell::detach("notification delivery", [this] { drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::lock_guard lock(mutex_);
                // The empty check and the clearing of the flag share one hold of the lock. A push
                // either comes before and its job is found here, or comes after and sees the flag
                // down and starts a new drainer; with two separate holds a job could be left in
                // the queue with nobody to run it.
                if (jobs_.empty()) {
                    draining_ = false;
                    return;
                }
                // Moved out so that the job runs without the lock: a slow display call does not
                // block a push made from inside an emit.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // One failed delivery does not hold up the others.
                log::error(log_target, msg_delivery_fault,
                           {{"error", shell::exception_text(std::current_exception())}});
            }
        }
    }

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;
    // Guarded by mutex_; true from the push that starts a drainer until that drainer finds the
    // queue empty.
    bool draining_ = false;
};

// Never destroyed: a delivery may still run while the process exits.
DeliveryQueue& delivery_queue() {
    static DeliveryQueue* const queue = new DeliveryQueue();
    return *queue;
}

}  // namespace

void queue_delivery(std::move_only_function<void()> job) { delivery_queue().push(std::move(job)); }

void poll_once(shell::Application& app, SeenSet& seen) {
    auto state = app.state().get<app::AppState>();
    if (!state) {
        log::debug(log_target, msg_poll_no_state);
        // Leaving before take_unseen keeps the ids unmarked, so the next pass still treats these
        // entries as new; a failed fetch below does the same.
        return;
    }
    auto unread = client::list_notifications(state->client, true);
    if (!unread) {
        log::debug(log_target, msg_poll_failed, {{"error", unread.error().message}});
        return;
    }
    std::vector<NotificationEntry> fresh;
    {
        // Held for the set alone. The emits follow after it, because the listener runs inside
        // them. With ids 5 and 6 seen, a reply of 6 and 7 leaves only 7 to emit.
        std::lock_guard lock(seen.mutex);
        fresh = take_unseen(seen.ids, *unread);
    }
    for (const NotificationEntry& entry : fresh) {
        auto payload = ravo_core::json::write(entry);
        if (!payload) {
            log::warn(log_target, msg_emit_failed, {{"id", entry.id}, {"error", payload.error().text()}});
            continue;
        }
        if (auto sent = app.emit(notification_pushed_event, *payload); !sent)
            log::warn(log_target, msg_emit_failed, {{"id", entry.id}, {"error", sent.error().message}});
    }
}

void notification_poll_loop(shell::Application& app, std::shared_ptr<SeenSet> seen, std::stop_token stop,
                            double time_scale) {
    // The product counts in floating point, so it is cast to the clock's own ticks: a scale of
    // 0.01 gives a period of 300 ms.
    shell::Interval schedule(std::chrono::duration_cast<shell::Clock::duration>(poll_interval * time_scale));
    // This tick is used up without a pass, which puts the first pass one period after the start.
    if (!schedule.tick(stop)) return;  // the first tick is due at once
    while (schedule.tick(stop)) {
        try {
            poll_once(app, *seen);
        } catch (...) {
            // A pass never ends the loop; the next tick tries again.
            log::error(log_target, msg_pass_fault, {{"error", shell::exception_text(std::current_exception())}});
        }
    }
}

void deliver(const NotificationEntry& entry, const Delivery& delivery) {
    // A server without body markup shows the text as it is, entities included.
    auto body = delivery.body_markup() ? escape_body_markup(entry.body) : entry.body;
    auto shown = delivery.show(shell::Notification{entry.title, std::move(body)});
    if (!shown) {
        log::warn(log_target, msg_not_shown, {{"id", entry.id}, {"error", shown.error().message}});
        return;
    }
    log::info(log_target, msg_shown,
                   {{"id", entry.id}, {"kind", ravo_core::notification_kind_name(entry.kind)}});
    delivery.acknowledge(entry.id);
}

void on_notification_pushed(shell::Application& app, const shell::Event& event) {
    // Reads back the JSON that poll_once wrote. On a bad payload nothing is shown or acknowledged.
    auto entry = ravo_core::json::read<NotificationEntry>(event.payload);
    if (!entry) {
        log::warn(log_target, msg_bad_payload, {{"error", entry.error().text()}, {"raw", event.payload}});
        return;
    }
    // The job owns its entry, because the emit may be over before the queue gets to it.
    queue_delivery([&app, entry = std::move(*entry)] {
        // Built on the delivery task. The lambdas below may refer to it because deliver returns
        // before it goes out of scope; the acknowledgement task lives longer, so it copies the id
        // and leaves the notifier alone.
        shell::Notifier notifier = app_notifier();
        deliver(entry, Delivery{
                           [&notifier](const shell::Notification& n) { return notifier.send_blocking(n); },
                           [&app](const std::string& id) {
                               shell::detach("notification acknowledgement",
                                             [&app, id] { ack_notification_task(app, id); });
                           },
                           [&notifier] { return notifier.body_markup_blocking().value_or(true); },
                       });
    });
}

void ack_notification_task(shell::Application& app, const std::string& id) {
    auto state = app.state().get<app::AppState>();
    if (!state) {
        log::warn(log_target, msg_ack_no_state);
        return;
    }
    if (auto acked = client::ack_notification(state->client, id); !acked)
        log::warn(log_target, msg_ack_failed, {{"id", id}, {"error", acked.error().message}});
}

}  // namespace ravo_desktop::notifications

/*
 * Gives a command call its single answer, whichever path produces it first. dispatch_invocation
 * runs the dispatcher and hands it a reply channel; both share one mutex-guarded state that holds
 * the sink. The channel may answer during the call or later. If it is destroyed unanswered, it
 * rejects the call itself, but while the dispatcher is still running it just leaves a mark that
 * dispatch_invocation reads afterwards.
 */
#include "shell/bridge.h"

#include "core/json.h"
#include "shell/gui_thread.h"

#include <exception>
#include <mutex>

namespace shell {

// The result includes its quotes, so callers can splice it straight into JSON or script. If the
// writer yields nothing, an empty literal keeps the surrounding text parseable.
std::string json_string(std::string_view text) {
    ravo_core::json::Writer writer;
    writer.string(text);
    return writer.take().value_or("\"\"");
}

namespace detail {

struct ReplyState {
    std::mutex mutex;
    std::string command;
    ReplyChannel::Sink sink;
    bool done = false;
    bool in_dispatch = false;      // the dispatcher call has not returned yet
    bool dropped_unanswered = false;

    // The first reply wins; the sink runs on the GUI thread, outside the lock.
    bool send(bool resolved, std::string json) {
        // The caller that sets done also moves the sink out, so a racing second reply finds done
        // set and returns false without touching it.
        ReplyChannel::Sink taken;
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            taken = std::move(sink);
        }
        post_to_gui([taken = std::move(taken), resolved, json = std::move(json)] { taken(resolved, json); });
        return true;
    }

    std::string unanswered_text() const { return json_string("command " + command + " ended without a reply"); }

    static ReplyChannel channel(std::shared_ptr<ReplyState> state) { return ReplyChannel(std::move(state)); }
};

}  // namespace detail

ReplyChannel::ReplyChannel(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

ReplyChannel ReplyChannel::make(std::string command, Sink sink) {
    auto state = std::make_shared<detail::ReplyState>();
    state->command = std::move(command);
    state->sink = std::move(sink);
    return ReplyChannel(std::move(state));
}

ReplyChannel::ReplyChannel(ReplyChannel&&) noexcept = default;

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
        // The old state moves into a local whose destructor rejects the replaced call if it is
        // still unanswered. Assigning over state_ directly would drop that call silently.
        ReplyChannel old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplyChannel::~ReplyChannel() {
    // A moved-from channel has no state and so owes no answer.
    if (!state_) return;
    {
        // This lock must end before send below, which takes the same non-recursive mutex.
        std::lock_guard lock(state_->mutex);
        if (state_->done) return;
        // Inside the dispatcher call the shell decides the text afterwards.
        if (state_->in_dispatch) {
            state_->dropped_unanswered = true;
            return;
        }
    }
    state_->send(false, state_->unanswered_text());
}

bool ReplyChannel::resolve(std::string json_text) { return state_ && state_->send(true, std::move(json_text)); }
bool ReplyChannel::reject(std::string json_value) { return state_ && state_->send(false, std::move(json_value)); }
bool ReplyChannel::reject_text(std::string_view text) { return reject(json_string(text)); }

bool ReplyChannel::replied() const {
    // Without a state there is nothing left to answer, so the channel counts as replied.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

void dispatch_invocation(const Dispatcher& dispatcher, std::string command, std::string arguments,
                         bool raw_arguments, std::string window_label, ReplyChannel::Sink sink) {
    auto state = std::make_shared<detail::ReplyState>();
    state->command = command;
    state->sink = std::move(sink);
    state->in_dispatch = true;
    bool known = false;
    std::string failure;
    try {
        // An empty dispatcher leaves known false and ends in the "not found" rejection.
        known = dispatcher && dispatcher(Invocation{command, std::move(arguments), raw_arguments,
                                                    std::move(window_label), detail::ReplyState::channel(state)});
    } catch (const std::exception& e) {
        known = true;
        failure = "command " + command + " failed: " + e.what();
    } catch (...) {
        known = true;
        failure = "command " + command + " failed";
    }
    bool answer_now;
    {
        // Both flags change hands under one lock. A channel destroyed on another thread either
        // left its mark before this point and is answered here, or sees in_dispatch false and
        // answers for itself.
        std::lock_guard lock(state->mutex);
        state->in_dispatch = false;
        // A dispatcher that returned true and kept the channel gets no answer here; its reply
        // comes later.
        answer_now = !state->done && (!known || state->dropped_unanswered || !failure.empty());
    }
    if (!answer_now) return;
    // Tested first because an unknown command can also drop its channel, and "not found" is the
    // more useful text.
    if (!known) state->send(false, json_string("command " + command + " not found"));
    else if (!failure.empty()) state->send(false, json_string(failure));
    else state->send(false, state->unanswered_text());
}

}  // namespace shell

// The page-to-native command bridge as the application sees it: one
// invocation per page call and a reply channel that answers it exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

namespace detail { struct ReplyState; }

// Answers one page call. Any thread may reply; the answer hops to the GUI
// thread. Only the first reply counts; a channel destroyed without a reply
// rejects the call with a text, so a command that throws or forgets answers.
class ReplyChannel {
public:
    // Receives the outcome on the GUI thread: resolved or rejected, and the
    // JSON text of the value or of the rejection.
    using Sink = std::function<void(bool resolved, std::string json)>;

    static ReplyChannel make(std::string command, Sink sink);

    ReplyChannel(ReplyChannel&&) noexcept;
    ReplyChannel& operator=(ReplyChannel&&) noexcept;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    ~ReplyChannel();

    // Each returns false when the call was already answered.
    bool resolve(std::string json_text);
    bool reject(std::string json_value);
    bool reject_text(std::string_view text);

    bool replied() const;

private:
    friend struct detail::ReplyState;
    explicit ReplyChannel(std::shared_ptr<detail::ReplyState> state);
    std::shared_ptr<detail::ReplyState> state_;
};

// One page call of an application command (a name without "plugin:").
struct Invocation {
    std::string command;
    // JSON text of the argument object, or the bytes of a raw payload.
    std::string arguments;
    bool raw_arguments = false;
    std::string window_label;
    ReplyChannel reply;
};

// Called on the GUI thread for every application command; returns whether it
// knows the command. When it does not, the shell rejects the call itself.
using Dispatcher = std::function<bool(Invocation)>;

// Hands one call to the dispatcher and guarantees exactly one reply: the
// shell's not-found text when the dispatcher does not know the command, a
// failure text when it throws or drops the channel unanswered.
void dispatch_invocation(const Dispatcher& dispatcher, std::string command, std::string arguments,
                         bool raw_arguments, std::string window_label, ReplyChannel::Sink sink);

// JSON text of a string value; invalid UTF-8 is replaced, never passed on.
std::string json_string(std::string_view text);

}  // namespace shell

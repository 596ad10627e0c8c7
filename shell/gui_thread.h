// The one way work reaches the GUI thread: the default GLib main context.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace shell {

// Queues fn to run on the GUI thread on a later turn of its loop, after the
// functions queued before it; callable from any thread, the GUI thread too,
// where it never runs fn before returning. What fn throws is logged.
void post_to_gui(std::function<void()> fn);

// Whether the caller is the thread that owns the default main context.
bool on_gui_thread();

// Runs fn on the GUI thread and waits for its result; runs it at once when
// already there, so the GUI thread never waits on itself.
template <typename F>
std::invoke_result_t<F> run_on_gui(F&& fn) {
    using R = std::invoke_result_t<F>;
    if (on_gui_thread()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto result = task.get_future();
    post_to_gui([&task] { task(); });
    return result.get();
}

}  // namespace shell

// Pure decisions of the web layer: the served script policy, where a
// navigation may go and when a window's page is reloaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace shell::detail {

// The policy with 'unsafe-inline' removed from every script directive (and
// from default-src where it governs scripts), so inline scripts run only by
// their listed hashes.
std::string tighten_script_policy(std::string_view policy);

enum class NavigationVerdict { load, open_in_browser, refuse };

// Our own scheme loads in place; http and https pages go to the browser when
// the user followed a link or a page opened a window; everything else is refused.
NavigationVerdict judge_navigation(std::string_view uri, bool user_initiated, bool new_window);

// Whether a view's address is a page of our own scheme.
bool is_local_page(std::string_view uri);

// The ends of one window's web process: past `limit` ends within any
// `period`, reloading it again would only end it again.
class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;
    ReloadBudget(std::size_t limit, Clock::duration period) : limit_(limit), period_(period) {}
    // Counts an end at `now`: whether the window's page is loaded again.
    bool reload_after_end(Clock::time_point now);
    // The window was opened again: earlier ends no longer count.
    void reset() { ends_.clear(); }
    // The ends within the period before the last one.
    std::size_t ends() const { return ends_.size(); }

private:
    std::size_t limit_;
    Clock::duration period_;
    std::deque<Clock::time_point> ends_;
};

}  // namespace shell::detail

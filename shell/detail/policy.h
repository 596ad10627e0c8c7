// Pure decisions of the web layer: the served script policy and where a
// navigation may go.
#pragma once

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

}  // namespace shell::detail

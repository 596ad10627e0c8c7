// The one way the process ends on an error it cannot go on from.
#pragma once

#include <string_view>

namespace ravo_core {

// Any thread, any callback: writes the message and a newline to standard
// error and ends the process with status 101 at once. No destructor and no
// exit handler runs, so threads still at work cannot race the teardown.
[[noreturn]] void fatal_exit(std::string_view message);

}  // namespace ravo_core

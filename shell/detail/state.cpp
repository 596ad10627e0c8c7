/*
 * Builds the error text for a command whose state field was not registered, naming both.
 */
#include "shell/state.h"

namespace shell {

std::string StateRegistry::not_managed_text(std::string_view command, std::string_view key) {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
           "`: register it before the application runs";
}

}  // namespace shell

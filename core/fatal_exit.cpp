/*
 * Ends the process, flushing the output streams by hand because _Exit need not do so.
 */
#include "core/fatal_exit.h"

#include <cstdio>
#include <cstdlib>

namespace ravo_core {

void fatal_exit(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace ravo_core

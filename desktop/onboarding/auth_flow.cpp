/*
 * Keeps at most one pending sign-in: begin overwrites it, take empties it under the same lock, and
 * matches judges what was taken, so a nonce once taken is gone for a second callback.
 */
#include "desktop/onboarding/auth_flow.h"

#include <utility>

#include "core/data_dir.h"
#include "core/text.h"

namespace ravo_desktop::onboarding::auth_flow {

std::string begin(AuthFlow& flow, MonotonicClock::time_point now) {
    std::string nonce = ravo_core::generate_hex_token();
    std::lock_guard lock(flow.mutex);
    flow.pending = PendingAuth{nonce, now};
    return nonce;
}

std::optional<PendingAuth> take(AuthFlow& flow) {
    std::lock_guard lock(flow.mutex);
    return std::exchange(flow.pending, std::nullopt);
}

bool within_window(MonotonicClock::duration elapsed) {
    return elapsed <= MonotonicClock::duration(sign_in_window);
}

bool matches(const std::optional<PendingAuth>& pending, std::string_view state, MonotonicClock::time_point now) {
    if (!pending) return false;
    // Age is judged first: at 301 s even the right state is refused.
    if (!within_window(now - pending->created)) return false;
    return ravo_core::same_secret(state, pending->state);
}

}  // namespace ravo_desktop::onboarding::auth_flow

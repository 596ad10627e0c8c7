/*
 * Holds at most one pending sign-in under a lock: `begin` overwrites it and `take` empties it.
 * `matches` works without the lock on a value already taken out, so a taken nonce is used up
 * whether or not it matches.
 */
#include "desktop/onboarding/auth_flow.h"

#include <utility>

#include "core/data_dir.h"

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

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // XOR is non-zero where two bytes differ and OR keeps those bits, so `diff` ends at zero only
    // if all pairs agree.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

bool matches(const std::optional<PendingAuth>& pending, std::string_view state, MonotonicClock::time_point now) {
    if (!pending) return false;
    if (!within_window(now - pending->created)) return false;
    return constant_time_equal(state, pending->state);
}

}  // namespace ravo_desktop::onboarding::auth_flow

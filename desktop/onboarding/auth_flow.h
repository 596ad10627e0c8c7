// The one pending deep-link sign-in: a nonce and the monotonic instant it was
// made, behind a lock, as the managed state `AuthFlow`.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ravo_desktop::onboarding {

using MonotonicClock = std::chrono::steady_clock;

// How long a nonce, or a browser sign-in's wait, stays good.
inline constexpr std::chrono::seconds sign_in_window{300};

struct PendingAuth {
    std::string state;
    MonotonicClock::time_point created;
};

struct AuthFlow {
    std::mutex mutex;
    std::optional<PendingAuth> pending;
};

namespace auth_flow {

// A fresh nonce (64 lower-case hex characters) made at `now`, replacing
// whatever was pending; returns it.
std::string begin(AuthFlow& flow, MonotonicClock::time_point now);

// Moves the pending sign-in out, leaving nothing pending.
std::optional<PendingAuth> take(AuthFlow& flow);

// Whether `elapsed` is within the window: exactly 300 s still is, and a
// clock that reads earlier than the start counts as no time passed.
bool within_window(MonotonicClock::duration elapsed);

// Whether `state` completes `pending` at `now`.
bool matches(const std::optional<PendingAuth>& pending, std::string_view state, MonotonicClock::time_point now);

}  // namespace auth_flow

}  // namespace ravo_desktop::onboarding

// The managed state of a pending deep-link sign-in.
#pragma once

#include <memory>
#include <mutex>

namespace ravo_desktop::onboarding {

struct PendingAuth;
struct AuthFlow {
    std::mutex mutex;
    std::shared_ptr<PendingAuth> pending;
};

}  // namespace ravo_desktop::onboarding

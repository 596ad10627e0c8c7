// Small view-models for the tray tests.
#pragma once

#include <optional>
#include <string>

#include "core/ipc.h"

namespace tray_fixture {

using namespace ravo_core;

// Sets a running proxy, $1.50 spend and $0.25 savings but no account, route or tools, so a test
// adds only what it examines; the fixed timestamp keeps the model independent of the clock.
inline MenuViewModel empty_model() {
    MenuViewModel m;
    m.status = {"1", "0.9.1", 120, true, "https://api.example", 7878, ProxyState::running};
    m.spend_today_usd = 1.5;
    m.savings_today_usd = 0.25;
    m.built_at = Timestamp::from_unix(1'700'000'000);
    return m;
}

inline ToolWiring tool(std::string id, WiringStatus status, std::optional<std::string> name = std::nullopt,
                       std::optional<std::string> version = std::nullopt) {
    ToolWiring t;
    t.id = {id};
    t.status = status;
    // A version counts only together with a name; without a name the descriptor stays unset and
    // menu labels fall back to the id.
    if (name) t.descriptor = ToolDescriptor{{id}, *name, version, "/home/u/.config/" + id, {}};
    return t;
}

inline ActivityEntrySummary route(std::optional<std::string> tool_id, double cost, std::uint32_t latency) {
    return {"act-1", std::move(tool_id), "gpt-mini", "express", cost, latency, Timestamp::from_unix(1'700'000'000)};
}

}  // namespace tray_fixture

// The daemon's install manifest, ~/.ravo/manifest.json. Read only, never written.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/core_error.h"
#include "core/ipc.h"

namespace ravo_core {

inline constexpr std::uint32_t manifest_schema = 2;
inline constexpr std::size_t manifest_max_bytes = 8'388'608;

struct Manifest {
    std::uint32_t schema = manifest_schema;
    std::string api_key;
    std::map<std::string, InstallReceipt> tools;
    std::optional<Timestamp> updated_at;
    std::optional<double> cost_cap_daily_usd;
    std::optional<std::string> default_tier;
    // null is how the daemon writes "no overrides"; it reads like an absent map.
    std::optional<std::map<std::string, std::string>> tool_tier_overrides;
    bool operator==(const Manifest&) const = default;
};

// A missing file is the default manifest.
std::expected<Manifest, CoreError> load_manifest(const Path& path);

}  // namespace ravo_core

template <> struct ravo_core::json::Record<ravo_core::Manifest> {
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields = std::tuple{
        defaulted("schema", &Manifest::schema),
        defaulted("api_key", &Manifest::api_key),
        defaulted("tools", &Manifest::tools),
        defaulted("updated_at", &Manifest::updated_at),
        defaulted("cost_cap_daily_usd", &Manifest::cost_cap_daily_usd),
        defaulted("default_tier", &Manifest::default_tier),
        defaulted("tool_tier_overrides", &Manifest::tool_tier_overrides)};
};

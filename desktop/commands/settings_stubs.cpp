// Settings the daemon does not serve yet. Each stub reads its arguments like
// any command, so a page's malformed call is told so, then always refuses.
#include <string>

#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

namespace {

// How the refusals name this side of the bridge, and the daemon release that
// is to bring the settings endpoint.
constexpr std::string_view backend_label = "desktop";
constexpr std::string_view release_label = "v0.3";

template <typename... Specs>
Command stub(std::string_view name, std::string detail, Specs... specs) {
    return command(
        name, Kind::async, Managed::none,
        [detail = std::move(detail)](Call&, const auto&...) -> std::optional<Reply> {
            return reply_error(not_implemented(detail));
        },
        specs...);
}

std::string will_land(std::string_view name) {
    return std::string(name) + " — " + std::string(release_label) + " will land /api/settings";
}

}  // namespace

IpcError not_implemented(std::string_view detail) {
    return IpcError::internal("not implemented in " + std::string(backend_label) + " backend: " + std::string(detail));
}

std::vector<Command> settings_stubs() {
    return {
        stub("set_default_tier", will_land("set_default_tier"), Required<std::string>{"tier"}),
        stub("set_tool_tier_override", will_land("set_tool_tier_override"), Required<std::string>{"toolId"},
             Optional<std::string>{"tier"}),
        // Any JSON number, null or nothing: the page may clear the cap.
        stub("set_cost_cap", will_land("set_cost_cap"), Optional<double>{"usdPerDay"}),
        stub("set_telemetry", "set_telemetry — pending /api/settings (default off)", Required<bool>{"enabled"}),
        stub("set_launch_at_login", "set_launch_at_login — pending OS-level login autostart wiring",
             Required<bool>{"enabled"}),
        stub("set_update_channel", "set_update_channel — pending ravo-shell updater channel switch",
             Required<std::string>{"channel"}),
        stub("set_tool_data_share", "set_tool_data_share — pending /api/settings", Required<std::string>{"toolId"},
             Required<bool>{"allow"}),
    };
}

}  // namespace ravo_desktop::commands

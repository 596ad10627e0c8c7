// The window commands: the windows of the window table and the browser.
#include <memory>

#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

namespace {

Reply window_reply(const OpenResult& result) {
    if (!result) return reply_error(IpcError::internal("window: " + result.error()));
    return reply_null();
}

// A row that opens the window `label` of the window table.
Command opener(std::string_view name, std::string_view label) {
    return command(name, Kind::sync, Managed::none, [label](Call& call) -> std::optional<Reply> {
        return window_reply(call.actions.open(call.app, label, std::nullopt));
    });
}

bool is_web_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Answers once xdg-open has exited; the GUI thread does not wait for it.
std::optional<Reply> open_url(Call& call, std::string url) {
    // Page text decides what xdg-open is handed, so the scheme is checked
    // here as well as in the opener.
    if (!is_web_url(url)) return reply_error(IpcError::internal("failed to open url: only http(s) URLs are allowed"));
    // The opener's callback is copyable; the channel is shared into it.
    auto reply = std::make_shared<shell::ReplyChannel>(std::move(call.reply));
    call.actions.open_url(std::move(url), [reply](std::expected<void, std::string> done) {
        send(*reply, done ? reply_null() : reply_error(IpcError::internal("failed to open url: " + done.error())));
    });
    return std::nullopt;
}

}  // namespace

std::vector<Command> window_commands() {
    const auto sync = [](std::string_view name, auto body, auto... specs) {
        return command(name, Kind::sync, Managed::none, std::move(body), specs...);
    };
    return {
        opener("open_wizard", "wizard"),
        sync("close_wizard",
             [](Call& call) -> std::optional<Reply> { return window_reply(call.actions.close(call.app, "wizard")); }),
        sync("open_wizard_sheet",
             [](Call& call) -> std::optional<Reply> {
                 auto may = call.actions.open_wizard_sheet(call.app);
                 if (!may) return reply_error(IpcError::internal("window: " + may.error()));
                 return reply_value(*may);
             }),
        sync("close_wizard_sheet",
             [](Call& call) -> std::optional<Reply> {
                 call.actions.close_wizard_sheet();
                 return reply_null();
             }),
        sync(
            "open_drift_modal",
            [](Call& call, std::string tool_id) -> std::optional<Reply> {
                return window_reply(call.actions.open(call.app, "drift-", std::move(tool_id)));
            },
            Required<std::string>{"toolId"}),
        opener("open_diagnostics", "diagnostics"),
        opener("open_routing_inspector", "inspector"),
        opener("open_settings", "settings"),
        opener("open_logs", "logs"),
        sync("open_url", open_url, Required<std::string>{"url"}),
    };
}

}  // namespace ravo_desktop::commands

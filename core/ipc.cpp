/*
 * Gives the API's records their text forms: enum values pick names from arrays, errors become
 * plain or JSON text, and three report types go to the indented JSON writer.
 */
#include "core/ipc.h"

namespace ravo_core {

std::string display_tool_id(const ToolId& id) { return id.value; }

std::string display_error_code(ErrorCode code) {
    // The enumerator's value is the index, so ErrorCode and its names must keep the same order;
    // drift is 3 in both.
    return std::string(json::EnumNames<ErrorCode>::values[static_cast<std::size_t>(code)]);
}

std::string display_ipc_error(const IpcError& error) { return display_error_code(error.code) + ": " + error.message; }

std::string ipc_error_to_json(const IpcError& error) {
    // Two strings: writing cannot fail, but keep the documented fallback.
    auto text = json::write(error);
    // Should writing fail, the caller gets the writer's message as a bare JSON string, without a
    // code.
    if (text) return *text;
    json::Writer w;
    w.string(text.error().message);
    return *w.take();
}

std::string_view notification_kind_name(NotificationKind kind) {
    // Indexed by NotificationKind, so the order must match the enum.
    static constexpr std::string_view names[] = {"DriftDetected", "BudgetWarning", "UpdateAvailable",
                                                 "SavingsMilestone", "Info", "Error"};
    return names[static_cast<std::size_t>(kind)];
}

json::Result<std::string> serialize_log_tail_pretty(const LogTail& tail) { return json::write_pretty(tail); }

json::Result<std::string> serialize_diagnostics_pretty(const DiagnosticsReport& report) {
    return json::write_pretty(report);
}

json::Result<std::string> serialize_activity_list_pretty(const std::vector<ActivityEntry>& entries) {
    return json::write_pretty(entries);
}

}  // namespace ravo_core

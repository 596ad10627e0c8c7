// The shared library's local error; it never travels in the daemon API.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "core/json.h"

namespace ravo_core {

struct CoreError {
    enum class Kind {
        Io, Json, ToolNotFound, ConfigParse, BackupMissing, Drift,
        NotConfigured, Upstream, InvalidApiKey, Busy, Message,
    };
    Kind kind;
    // Payload texts in template order; Io keeps the system error's text.
    std::string a, b, c;

    static CoreError io(const std::error_code& ec) { return {Kind::Io, ec.message(), {}, {}}; }
    static CoreError json(const json::Error& e) { return {Kind::Json, e.text(), {}, {}}; }
    static CoreError config_parse(std::string path, std::string message) {
        return {Kind::ConfigParse, std::move(path), std::move(message), {}};
    }
    static CoreError message(std::string text) { return {Kind::Message, std::move(text), {}, {}}; }

    bool operator==(const CoreError&) const = default;
};

std::string display_core_error(const CoreError& error);

}  // namespace ravo_core

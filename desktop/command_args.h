// Page arguments of one command call, read by their camelCase keys with the
// core JSON codecs, so that typing rules live in one place.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace ravo_desktop::commands {

// The argument object of one call. Keys are looked up exactly as pages send
// them; keys no command reads are ignored. Every failure is the shell's own
// rejection text, naming the command and the key.
class Arguments {
public:
    // `text` is the JSON of the call's arguments, or a raw payload when
    // `raw` is set. JSON that is not an object counts as an object without keys.
    Arguments(std::string_view command, std::string_view text, bool raw);

    template <typename T>
    std::expected<T, std::string> required(std::string_view key) const {
        auto slice = find(key);
        if (!slice) return std::unexpected(std::move(slice.error()));
        if (!*slice) return std::unexpected(missing_text(key));
        return decode<T>(key, **slice);
    }

    // A missing key and JSON null both mean "not given".
    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        auto slice = find(key);
        if (!slice) return std::unexpected(std::move(slice.error()));
        if (!*slice) return std::optional<T>{};
        return decode<std::optional<T>>(key, **slice);
    }

    std::string_view command() const { return command_; }

private:
    // The member's raw JSON, none when the key is absent, or the rejection
    // for a payload that cannot hold keys at all.
    std::expected<std::optional<std::string_view>, std::string> find(std::string_view key) const;

    template <typename T>
    std::expected<T, std::string> decode(std::string_view key, std::string_view json) const {
        auto value = ravo_core::json::read<T>(json);
        if (!value) return std::unexpected(invalid_text(key, value.error().message));
        return std::move(*value);
    }

    std::string missing_text(std::string_view key) const;
    std::string invalid_text(std::string_view key, std::string_view reason) const;

    std::string command_;
    enum class Form { object, raw, unreadable } form_ = Form::object;
    std::string unreadable_reason_;
    std::map<std::string, ravo_core::json::RawJson, std::less<>> members_;
};

}  // namespace ravo_desktop::commands

// Page arguments of one command call, read by their camelCase keys with the
// core JSON codecs, so that typing rules live in one place.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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

// The declared arguments of a command, read in the order given: a key and
// its type, required or optional (missing and null alike mean not given).
template <typename T>
struct Required {
    std::string_view key;
    using Value = T;
    static constexpr bool required = true;
    std::expected<Value, std::string> read(const Arguments& args) const { return args.required<T>(key); }
};

template <typename T>
struct Optional {
    std::string_view key;
    using Value = std::optional<T>;
    static constexpr bool required = false;
    std::expected<Value, std::string> read(const Arguments& args) const { return args.optional<T>(key); }
};

// One declared argument as the table lists it.
struct ArgumentSpec {
    std::string_view key;
    bool required;
    bool operator==(const ArgumentSpec&) const = default;
};

// Every argument in order; the first that cannot be read ends the reading
// with the shell's rejection text, so later keys are never looked at.
template <typename... Specs>
std::expected<std::tuple<typename Specs::Value...>, std::string> read_all(const Arguments& args,
                                                                          const Specs&... specs) {
    std::optional<std::string> failure;
    [[maybe_unused]] auto one = [&](const auto& declared) {
        using Value = typename std::decay_t<decltype(declared)>::Value;
        if (failure) return Value{};
        auto value = declared.read(args);
        if (!value) {
            failure = std::move(value.error());
            return Value{};
        }
        return std::move(*value);
    };
    // Braced initialisation evaluates its elements in order.
    std::tuple<typename Specs::Value...> values{one(specs)...};
    if (failure) return std::unexpected(std::move(*failure));
    return values;
}

}  // namespace ravo_desktop::commands

/*
 * Splits a call's JSON arguments into raw members by key and words the failed lookups. The
 * constructor does not report an unreadable payload itself: it records the payload's form, and
 * find turns a bad form into a rejection once a key is asked for. A command that reads no keys is
 * therefore not rejected over its payload.
 */
#include "desktop/commands/arguments.h"

namespace ravo_desktop::commands {

namespace json = ravo_core::json;

Arguments::Arguments(std::string_view command, std::string_view text, bool raw) : command_(command) {
    if (raw) {
        form_ = Form::raw;
        return;
    }
    json::Reader probe(text);
    switch (probe.peek()) {
        case json::Token::end:
            return;  // no payload at all: no keys
        case json::Token::object: {
            auto members = json::read<std::map<std::string, json::RawJson>>(text);
            if (members) {
                for (auto& [key, value] : *members) members_.emplace(key, std::move(value));
                return;
            }
            form_ = Form::unreadable;
            unreadable_reason_ = members.error().text();
            return;
        }
        // A well-formed value such as `[1,2]` leaves members_ empty, so a required key is reported
        // missing and an optional one as not given; `[1,` is unreadable.
        default: {
            auto value = json::read<json::RawJson>(text);
            if (value) return;
            form_ = Form::unreadable;
            unreadable_reason_ = value.error().text();
            return;
        }
    }
}

std::expected<std::optional<std::string_view>, std::string> Arguments::find(std::string_view key) const {
    switch (form_) {
        case Form::raw:
            return std::unexpected("command `" + command_ + "` expected a value for key `" + std::string(key) +
                                   "` but received raw content");
        case Form::unreadable: return std::unexpected(invalid_text(key, unreadable_reason_));
        case Form::object: break;
    }
    auto found = members_.find(key);
    // An empty inner optional means absence, not failure; required and optional each decide what
    // to make of it.
    if (found == members_.end()) return std::optional<std::string_view>{};
    return std::optional<std::string_view>{found->second.text};
}

std::string Arguments::missing_text(std::string_view key) const {
    return "command `" + command_ + "` is missing the required key `" + std::string(key) + "`";
}

std::string Arguments::invalid_text(std::string_view key, std::string_view reason) const {
    return "invalid argument `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

}  // namespace ravo_desktop::commands

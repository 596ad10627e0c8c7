/*
 * Turns policy text into a list of directives and back, keeping their order. parse lowers the
 * names, and find relies on that because it compares bytes exactly. Sources keep their spelling,
 * so comparing them without regard to case needs same_source.
 */
#include "core/csp.h"

namespace ravo_core::csp {

namespace {

constexpr std::string_view white_space = " \t\n\f\r";

// Changes A to Z whatever the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The views point into the storage behind `text` and must not outlive it; parse copies them into
// strings.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(white_space, pos)) != std::string_view::npos) {
        auto end = std::min(text.find_first_of(white_space, pos), text.size());
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

}  // namespace

bool same_source(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Policy parse(std::string_view text) {
    Policy policy;
    std::size_t pos = 0;
    // The last piece sets pos to size + 1, which ends the loop; empty text makes one pass and adds
    // nothing.
    while (pos <= text.size()) {
        auto end = std::min(text.find(';', pos), text.size());
        auto parts = words(text.substr(pos, end - pos));
        pos = end + 1;
        if (parts.empty()) continue;
        Directive directive;
        for (char c : parts.front()) directive.name += lower(c);
        // The first directive of a name wins: "Img-src a; img-src b" gives one img-src with the
        // source a.
        if (find(policy, directive.name)) continue;
        directive.sources.assign(parts.begin() + 1, parts.end());
        policy.push_back(std::move(directive));
    }
    return policy;
}

std::string write(const Policy& policy) {
    std::string out;
    for (const Directive& directive : policy) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (const std::string& source : directive.sources) out += " " + source;
    }
    return out;
}

// The pointer leads into the vector, so adding or removing directives can leave it dangling.
Directive* find(Policy& policy, std::string_view name) {
    for (Directive& directive : policy)
        if (directive.name == name) return &directive;
    return nullptr;
}

}  // namespace ravo_core::csp

// Content-security-policy text as directives: read and written back by the
// served pages' policy and by the shell, which tightens its script sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo_core::csp {

struct Directive {
    std::string name;  // in lower case
    std::vector<std::string> sources;

    bool operator==(const Directive&) const = default;
};

using Policy = std::vector<Directive>;

// Directives split at ';', names and sources at ASCII white space. Empty
// directives are dropped, and so is a repeated name, as browsers ignore it.
Policy parse(std::string_view text);

// Directives joined by "; ", each its name and its sources.
std::string write(const Policy& policy);

// The directive of this (lower-case) name, or null.
Directive* find(Policy& policy, std::string_view name);

// Keywords such as 'self' match in any letter case.
bool same_source(std::string_view a, std::string_view b);

}  // namespace ravo_core::csp

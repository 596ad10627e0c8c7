// The texts closest to a secret that a check of it must still refuse. Each
// caller adds the forms its channel has besides (missing, repeated, not a
// text).
#pragma once

#include <string>
#include <vector>

namespace ravo_test {

struct NearMiss {
    std::string name;
    std::string text;
};

// One character changed at the start, the middle and the end (to another of
// the same alphabet, so no format check refuses it first), one shorter, the
// first 16 characters, one longer, followed by a NUL, empty, and in capitals
// (for a secret of small letters and digits).
inline std::vector<NearMiss> near_misses(const std::string& secret) {
    auto changed = [&](std::size_t at) {
        std::string text = secret;
        text[at] = text[at] == '0' ? '1' : '0';
        return text;
    };
    std::string capitals = secret;
    for (char& c : capitals)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return {
        {"changed at the start", changed(0)},
        {"changed in the middle", changed(secret.size() / 2)},
        {"changed at the end", changed(secret.size() - 1)},
        {"one shorter", secret.substr(0, secret.size() - 1)},
        {"its first 16 characters", secret.substr(0, 16)},
        {"one longer", secret + "0"},
        {"followed by a NUL", secret + std::string(1, '\0')},
        {"empty", ""},
        {"in capitals", capitals},
    };
}

}  // namespace ravo_test

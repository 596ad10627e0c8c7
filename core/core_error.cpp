/*
 * Turns a CoreError into one line of text, placing the payloads a, b and c where the sentence for
 * its kind needs them.
 */
#include "core/core_error.h"

namespace ravo_core {

std::string display_core_error(const CoreError& e) {
    using K = CoreError::Kind;
    // Without a default label the compiler can warn about a kind that has no text; a value outside
    // the enum falls through to a alone.
    switch (e.kind) {
        case K::Io: return "io: " + e.a;
        case K::Json: return "json: " + e.a;
        case K::ToolNotFound: return "tool not found: " + e.a;
        case K::ConfigParse: return "config parse error in " + e.a + ": " + e.b;
        case K::BackupMissing: return "backup missing for " + e.a;
        case K::Drift: return "drift detected: managed section in " + e.a + " hash " + e.b + " != " + e.c;
        case K::NotConfigured: return "not configured: " + e.a;
        case K::Upstream: return "upstream error: " + e.a;
        case K::InvalidApiKey: return "invalid api key";
        case K::Busy: return "resource busy: " + e.a;
        case K::Message: return e.a;
    }
    return e.a;
}

}  // namespace ravo_core

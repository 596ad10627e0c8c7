/*
 * Decides which fetched entries are new and escapes body text; neither function locks, so the
 * caller guards `seen`.
 */
#include "desktop/notifications/notifications.h"

namespace ravo_desktop::notifications {

std::vector<NotificationEntry> take_unseen(SeenIds& seen, const std::vector<NotificationEntry>& unread) {
    std::vector<NotificationEntry> fresh;
    for (const NotificationEntry& entry : unread)
        if (seen.insert(entry.id).second) fresh.push_back(entry);
    return fresh;
}

std::string escape_body_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once, so the '&' of an entity just written is not
        // escaped again.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace ravo_desktop::notifications

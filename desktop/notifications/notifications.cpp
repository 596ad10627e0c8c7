#include "desktop/notifications/notifications.h"

namespace ravo_desktop::notifications {

std::vector<NotificationEntry> take_unseen(SeenIds& seen, const std::vector<NotificationEntry>& unread) {
    std::vector<NotificationEntry> fresh;
    for (const NotificationEntry& entry : unread)
        if (seen.insert(entry.id).second) fresh.push_back(entry);
    return fresh;
}

}  // namespace ravo_desktop::notifications

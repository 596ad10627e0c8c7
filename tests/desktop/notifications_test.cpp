/*
 * Checks that each notification is shown once per run. The listed entries are filtered through a
 * set of ids that the caller keeps between passes, and the ones not seen before come back in list
 * order. The set lives only in memory, so a new run shows unread entries again.
 */
#include "desktop/notifications/notifications.h"

#include <gtest/gtest.h>

namespace {

using namespace ravo_desktop::notifications;
using ravo_core::NotificationKind;

NotificationEntry entry(std::string id, std::string title = "t") {
    NotificationEntry e;
    e.id = std::move(id);
    e.kind = NotificationKind::drift_detected;
    e.title = std::move(title);
    e.body = "b";
    return e;
}

std::vector<std::string> ids(const std::vector<NotificationEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// Successive passes of one run share the seen set.
TEST(NotificationDedupe, PassesOfOneRun) {
    struct Pass {
        const char* name;
        std::vector<NotificationEntry> unread;
        std::vector<std::string> emitted;
    };
    // The id alone decides, compared byte for byte: a changed title stays hidden, while "N1" and
    // "n1 " are new. The passes share one set, so their order matters.
    const std::vector<Pass> passes = {
        {"two at start", {entry("n1"), entry("n2")}, {"n1", "n2"}},
        {"ack failed, listed again", {entry("n1"), entry("n2")}, {}},
        {"empty list", {}, {}},
        {"new one between old ones", {entry("n2"), entry("n3"), entry("n1")}, {"n3"}},
        {"same id twice in one reply", {entry("n4"), entry("n4", "other")}, {"n4"}},
        {"changed title, same id", {entry("n3", "changed")}, {}},
        {"ids are case-sensitive", {entry("N1"), entry("n1 ")}, {"N1", "n1 "}},
        {"empty id once", {entry(""), entry("")}, {""}},
    };
    SeenIds seen;
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(ids(take_unseen(seen, p.unread)), p.emitted);
    }
    // The seven are n1, n2, n3, n4, N1, "n1 " and the empty id.
    EXPECT_EQ(seen.size(), 7u);

    // A new run starts empty and shows the still unread ones again.
    SeenIds restarted;
    EXPECT_EQ(ids(take_unseen(restarted, {entry("n1")})), std::vector<std::string>{"n1"});
}

TEST(NotificationDedupe, EmittedEntriesAreWhole) {
    NotificationEntry e = entry("n9", "Drift in codex");
    e.deep_link = "ravo://drift?tool=codex";
    e.read = false;
    SeenIds seen;
    // Of two entries with one id the first wins, with all its fields intact.
    auto out = take_unseen(seen, {e, entry("n9", "dup")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], e);
}

}  // namespace

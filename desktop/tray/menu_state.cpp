/*
 * Turns one fetch result and the memory of earlier passes into a plan, and that plan with its
 * results into the next memory. plan_pass drops repeated tools, picks a snapshot, compares its
 * fingerprint with the installed one and decides on the key re-push. The caller acts on the plan
 * and then gives it to after_pass, which relies on the clock and the refused key the plan carries.
 * Both return new values and leave their inputs as they were.
 */
#include "desktop/tray/menu_state.h"

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace ravo_desktop::tray {

namespace {

namespace json = ravo_core::json;

// Dotted paths of the model's JSON that the fingerprint leaves out.
constexpr std::array<std::string_view, 2> unhashed_paths = {"built_at", "status.uptime_secs"};

bool unhashed(std::string_view path) {
    return std::find(unhashed_paths.begin(), unhashed_paths.end(), path) != unhashed_paths.end();
}

// The drop test sees the full dotted path, so uptime_secs goes only where it sits under status.
std::expected<std::string, std::string> sorted_model_json(const MenuViewModel& model) {
    auto text = json::write(model);
    if (!text) return std::unexpected(text.error().text());
    auto sorted = json::write_sorted(*text, false, [](std::string_view path) {
        return json::MemberEdit{.drop = unhashed(path)};
    });
    if (!sorted) return std::unexpected(sorted.error().text());
    return std::move(*sorted);
}

// The key re-push rule (menu_state.h): whether this pass reads the store and
// sends its key, and which refused key still holds. `daemon_has_key` is this
// pass's answer, nothing when the daemon did not answer.
struct KeyRepush {
    bool read = false;
    std::optional<std::uint64_t> refused;
};

KeyRepush plan_key_repush(const KeyMemory& key, bool was_online, std::optional<bool> daemon_has_key,
                          const KeyStoreClock& clock) {
    // An empty optional also differs from false, so a pass without an answer and a daemon that
    // holds a key both end here: no read, and the refusal is carried on.
    if (daemon_has_key != false) return {false, key.refused};
    // Each of these may turn an earlier refusal stale, so the store is read at once and the
    // refusal forgotten. A missing read_at covers the first pass, before there is a read to
    // measure from.
    bool changed = !key.read_at || key.push_failed || clock.generation != key.generation || !was_online ||
                   key.daemon_had_key;
    if (changed) return {true, std::nullopt};
    // read_at is set here, as its absence counted as a change above. After a read at 12:00:00 a
    // pass at 12:04:59 leaves the store alone and one at 12:05:00 reads it, still holding back the
    // refused key.
    return {clock.now - *key.read_at >= key_reread_interval, key.refused};
}

KeyMemory remember_key(const KeyMemory& key, std::optional<bool> daemon_has_key, const KeyRepush& repush,
                       const KeyStoreClock& clock, const KeyPush& push) {
    KeyMemory next = key;
    // A pass without an answer keeps the last one known.
    if (daemon_has_key) next.daemon_had_key = *daemon_has_key;
    // A key it lost again before the next pass is then a change to act on.
    if (repush.read && push.taken) next.daemon_had_key = true;
    // After a read the push's result replaces the refusal, even with nothing; otherwise the
    // refusal the plan carried stays.
    next.refused = repush.read ? push.refused_key : repush.refused;
    next.push_failed = repush.read && push.failed;
    // A read counts even when it found no key. The generation is the one the plan was made with,
    // so a write counted after that shows up as a change at the next pass.
    if (repush.read) {
        next.read_at = clock.now;
        next.generation = clock.generation;
    }
    return next;
}

std::optional<bool> daemon_has_key(const PassPlan& plan) {
    // Offline, data.last may still hold an older model, whose answer must not pass for this one's.
    // Online, plan_pass has already set data.last, which the dereference below needs.
    if (!plan.online) return std::nullopt;
    return plan.data.last->status.api_key_configured;
}

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::chrono::seconds refresh_wait(bool online) { return online ? online_wait : offline_wait; }

DistinctTools keep_first_tools(MenuViewModel model) {
    DistinctTools out;
    std::set<std::string> ids;
    std::vector<ravo_core::ToolWiring> kept;
    for (auto& tool : model.tools) {
        // The set keeps its own copy of the id, and a tool is moved away only when its id is new,
        // so the other branch can still read it. Ids a, b, a, a keep a and b and report a once.
        if (ids.insert(tool.id.value).second) {
            kept.push_back(std::move(tool));
        } else if (std::find(out.repeated.begin(), out.repeated.end(), tool.id.value) == out.repeated.end()) {
            out.repeated.push_back(tool.id.value);
        }
    }
    model.tools = std::move(kept);
    out.model = std::move(model);
    return out;
}

std::optional<TraySnapshot> choose_snapshot(const std::optional<MenuViewModel>& last, bool online, bool fetched) {
    // A held model decides first; `fetched` matters only without one, where a failed first attempt
    // replaces the initial menu with the offline one.
    if (last) {
        if (online) return FullSnapshot{*last};
        return OfflineSnapshot{last};
    }
    if (!fetched) return std::nullopt;
    return OfflineSnapshot{std::nullopt};
}

tray::MenuSpec menu_for(const TraySnapshot& snapshot) {
    if (const auto* full = std::get_if<FullSnapshot>(&snapshot)) return tray::build_full_tray_menu(full->model);
    const auto& offline = std::get<OfflineSnapshot>(snapshot);
    std::optional<tray::LastSeen> seen;
    if (offline.last_seen) seen = tray::LastSeen{offline.last_seen->spend_today_usd, offline.last_seen->savings_today_usd};
    return tray::build_offline_tray_menu(seen);
}

// OpenSSL's SipHash takes its round counts as parameters, so no code of our
// own is needed for the 1-3 variant.
std::expected<std::uint64_t, std::string> siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    // Fetched once per process and shared by later calls; a failed fetch is remembered as well.
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    if (!mac) return std::unexpected("SipHash is not available from OpenSSL");
    std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return std::unexpected("SipHash context could not be created");

    // Shifting fixes the byte order whatever the host's: k0 = 0x0102 gives key[0] = 0x02 and
    // key[1] = 0x01.
    unsigned char key[16];
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(k0 >> (8 * i));
        key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
    // The parameters point at these locals, which must live until EVP_MAC_init has read them. The
    // size is set because OpenSSL's SipHash gives 16 bytes by default.
    std::size_t size = 8;
    unsigned int c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8];
    std::size_t out_len = 0;
    if (!EVP_MAC_init(ctx.get(), key, sizeof key, params) ||
        !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
        !EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) || out_len != sizeof out)
        return std::unexpected("SipHash computation failed");

    std::uint64_t value = 0;
    // Goes from the last byte down, so out[0] ends up as the lowest byte.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    return value;
}

std::expected<std::string, std::string> fingerprint_input(const TraySnapshot& snapshot) {
    const MenuViewModel* model = nullptr;
    std::string stream;
    if (const auto* full = std::get_if<FullSnapshot>(&snapshot)) {
        // The kind byte keeps a full and an offline snapshot of the same model apart, so losing
        // the daemon alone changes the fingerprint.
        stream.push_back('\x00');
        model = &full->model;
    } else {
        stream.push_back('\x01');
        const auto& offline = std::get<OfflineSnapshot>(snapshot);
        if (offline.last_seen) model = &*offline.last_seen;
    }
    if (!model) {
        // The stream is then 01 00, while a model's text ends in 0xFF, a byte that UTF-8 never
        // contains.
        stream.push_back('\x00');
        return stream;
    }
    auto text = sorted_model_json(*model);
    if (!text) return std::unexpected(text.error());
    stream += *text;
    stream.push_back('\xFF');
    return stream;
}

std::expected<std::uint64_t, std::string> snapshot_fingerprint(const TraySnapshot& snapshot) {
    auto stream = fingerprint_input(snapshot);
    if (!stream) return std::unexpected(stream.error());
    return siphash13(0, 0, *stream);
}

std::optional<MenuInstall> plan_rebuild(const std::optional<MenuViewModel>& last, bool online, bool fetched,
                                        std::optional<std::uint64_t> installed_fingerprint) {
    auto snapshot = choose_snapshot(last, online, fetched);
    if (!snapshot) return std::nullopt;
    auto fingerprint = snapshot_fingerprint(*snapshot);
    std::optional<std::uint64_t> value;
    if (fingerprint) value = *fingerprint;
    // The test of `value` comes first because two empty optionals compare equal: a fingerprint
    // that failed before anything was installed would otherwise suppress the install.
    if (value && installed_fingerprint == value) return std::nullopt;
    return MenuInstall{menu_for(*snapshot), value};
}

std::uint64_t key_fingerprint(std::string_view key) {
    // Keyed per process, so the value says nothing about the key outside it.
    static const std::array<std::uint64_t, 2> secret = [] {
        std::random_device random;
        // random_device yields 32 bits a draw, so two draws make one word.
        auto word = [&random] { return (std::uint64_t{random()} << 32) | random(); };
        return std::array<std::uint64_t, 2>{word(), word()};
    }();
    return siphash13(secret[0], secret[1], key).value_or(0);
}

PassPlan plan_pass(const MenuData& before, const LoopMemory& memory, const FetchResult& fetch,
                   const KeyStoreClock& key_clock) {
    PassPlan plan;
    plan.data = before;
    // Set for failed attempts too, and before plan_rebuild, so a first failure already brings the
    // offline menu.
    plan.data.fetched = true;
    plan.online = fetch.has_value();
    if (plan.online) {
        DistinctTools distinct = keep_first_tools(*fetch);
        for (auto& id : distinct.repeated)
            if (!memory.warned_repeats.contains(id)) plan.new_repeats.push_back(std::move(id));
        plan.data.last = std::move(distinct.model);
    } else if (memory.was_online) plan.offline_warning = ravo_core::display_ipc_error(fetch.error());
    // Asks `before`, since plan.data.fetched is already true. Failed, then answered gives
    // after_failure; answered, failed, answered gives back.
    if (plan.online && !memory.was_online)
        plan.arrival = !before.fetched      ? PassPlan::Arrival::first_pass
                       : memory.ever_online ? PassPlan::Arrival::back
                                            : PassPlan::Arrival::after_failure;
    plan.install = plan_rebuild(plan.data.last, plan.online, plan.data.fetched, memory.last_fingerprint);
    plan.key_clock = key_clock;
    // Must follow the update of plan.online and plan.data.last, from which daemon_has_key takes
    // its answer.
    KeyRepush repush = plan_key_repush(memory.key, memory.was_online, daemon_has_key(plan), key_clock);
    plan.repush_key = repush.read;
    plan.refused_key = repush.refused;
    plan.wait = refresh_wait(plan.online);
    return plan;
}

LoopMemory after_pass(const LoopMemory& memory, const PassPlan& plan, bool installed, const KeyPush& push) {
    LoopMemory next = memory;
    next.was_online = plan.online;
    next.ever_online = memory.ever_online || plan.online;
    // Moves only when the tray took the menu. An installed menu whose fingerprint could not be
    // computed stores an empty value, so the next pass installs again.
    if (installed && plan.install) next.last_fingerprint = plan.install->fingerprint;
    next.warned_repeats.insert(plan.new_repeats.begin(), plan.new_repeats.end());
    next.key = remember_key(memory.key, daemon_has_key(plan), {plan.repush_key, plan.refused_key}, plan.key_clock,
                            push);
    return next;
}

}  // namespace ravo_desktop::tray

/*
 * Stores, reads and deletes one API key, in the Secret Service first and in a file under the home
 * directory when that service counts as unavailable. Each operation asks a Store for a StoreReply,
 * whose outcome decides the rest: Unavailable turns to the file, Failure is returned as an error
 * with the file left alone, and a read that finds no entry also looks in the file. The outcome of
 * a libsecret error comes from classify_store_error. A successful write or delete then advances a
 * process-wide generation counter, by which readers notice that the key may have changed.
 */
#include "desktop/onboarding/keychain.h"

#include "core/bounded_file.h"
#include "core/data_dir.h"
#include "core/text.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "desktop/log/log.h"
#include "shell/glib_owners.h"

#ifndef RAVO_APP_ID
#error "RAVO_APP_ID must name the application identifier"
#endif

namespace ravo_desktop::onboarding::keychain {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "ravo_desktop::keychain";
constexpr const char* service_name = RAVO_APP_ID;
// Together with the service name this identifies the entry; after a change to either, a key that
// is already stored is no longer found.
constexpr const char* account_name = "ravo_api_key";
constexpr const char* secret_label = "Ravo Desktop account API key";
// Far above any account key; a larger file is not one.
constexpr std::size_t max_key_file_bytes = 64 * 1024;

using ErrorPtr = shell::ErrorHandle;
using ValuePtr = shell::Handle<SecretValue, secret_value_unref>;

using ravo_core::UniqueFd;

// Shared by all stores, and advanced by write_key and delete_key once they have succeeded; reads
// leave it alone.
std::atomic<std::uint64_t> generation{0};

// These two do the work and have several successful exits; write_key and delete_key wrap them so
// that the generation is advanced in one place.
Result<> write_key_to(Store& store, std::string_view key);
Result<> delete_key_from(Store& store);

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }
KeychainError io_errno(int err) { return KeychainError::io(errno_text(err)); }

// Matches on service and account only, so an entry made by another tool
// under the same attributes is the same entry.
const SecretSchema* key_schema() {
    // Static because the caller gets a pointer to it: built on the first call and valid from then
    // on.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = RAVO_APP_ID;
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Keeps the value empty and replaces a null message, since a std::string cannot be built from a
// null pointer.
StoreReply failure_reply(const GError& error) {
    return {classify_store_error(error.domain, error.code), {}, error.message ? error.message : "unknown error"};
}


// The object path the service's "default" alias points at. Asked first, since
// storing to an alias with nothing behind it makes gnome-keyring try to create
// its login collection through a password prompt, which fails without a
// display and, with one, waits for the user with no end.
std::expected<std::string, StoreReply> default_collection() {
    GError* raw = nullptr;
    auto service = shell::Ref<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return std::unexpected(failure_reply(*error.get()));
    auto collection = shell::Ref<SecretCollection>::adopt(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    // raw is still null here unless the second call set it, because an error from the first call
    // has already returned.
    error.reset(raw);
    if (error) return std::unexpected(failure_reply(*error.get()));
    // No error and no collection means that the alias points at nothing. Unavailable, rather than
    // Failure, lets write_key_to put the key in the file.
    if (!collection)
        return std::unexpected(
            StoreReply{StoreOutcome::Unavailable, {}, "the Secret Service has no default collection to keep the key in"});
    // Copied, because the path belongs to the proxy, which is released on return.
    return std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())));
}

// Translates libsecret's blocking calls into StoreReply. In each method the GError is looked at
// before the result, since a null or false result alone does not tell an error from a missing
// entry.
class SecretServiceStore final : public Store {
public:
    StoreReply get() override {
        GError* raw = nullptr;
        ValuePtr value(secret_password_lookup_binary_sync(key_schema(), nullptr, &raw, "service", service_name,
                                                          "account", account_name, nullptr));
        ErrorPtr error(raw);
        if (error) return failure_reply(*error.get());
        // Null without an error means that nothing matched, which sends read_key on to the file.
        if (!value) return {StoreOutcome::NoEntry, {}, {}};
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        // Built from pointer and length, so an embedded NUL does not cut the key short.
        return {StoreOutcome::Success, std::string(data, length), {}};
    }

    // Resolves the default collection first and stores to its real path instead of the alias. If
    // that fails, the call ends before the key is handed to libsecret.
    StoreReply set(std::string_view key) override {
        auto collection = default_collection();
        if (!collection) return collection.error();
        // Binary form keeps the key's bytes exactly, an embedded NUL included.
        ValuePtr value(secret_value_new(key.empty() ? "" : key.data(), static_cast<gssize>(key.size()), "text/plain"));
        GError* raw = nullptr;
        gboolean stored = secret_password_store_binary_sync(key_schema(), collection->c_str(), secret_label, value.get(),
                                                             nullptr, &raw, "service", service_name, "account", account_name,
                                                             nullptr);
        ErrorPtr error(raw);
        if (error) return failure_reply(*error.get());
        if (!stored) return {StoreOutcome::Failure, {}, "the secret service did not store the key"};
        return {StoreOutcome::Success, {}, {}};
    }

    StoreReply remove() override {
        GError* raw = nullptr;
        gboolean removed =
            secret_password_clear_sync(key_schema(), nullptr, &raw, "service", service_name, "account", account_name, nullptr);
        ErrorPtr error(raw);
        if (error) return failure_reply(*error.get());
        // False without an error means there was nothing to remove; delete_key_from treats that
        // like a removal.
        return {removed ? StoreOutcome::Success : StoreOutcome::NoEntry, {}, {}};
    }
};

// A missing file is already what removal wants.
Result<> remove_key_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(io_errno(errno));
}

// Writes a fresh 0600 file beside the target and renames it into place: a
// symlink planted at the path is replaced, never written through, and an
// older file's mode or longer content cannot survive.
Result<> write_key_file(const fs::path& path, std::string_view key) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(KeychainError::io(ec.message()));
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_errno(errno));
    ::chmod(dir.c_str(), 0700);  // a refusal (another owner) is not ours to fix

    // The temporary file lies in the target's own directory because rename works only within one
    // file system.
    std::string temp = (dir / ".key.XXXXXX").string();
    // Replaces the six X's in place, so temp then holds the real name that both the cleanup and
    // the rename need.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_errno(errno));
    // From here on an error must also remove the temporary file. The caller passes errno as an
    // argument, so it is saved before unlink can overwrite it.
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return std::unexpected(io_errno(err));
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
    if (auto written = ravo_core::write_all(fd.get(), key); !written) return fail(written.error());
    // Without this, a crash after the rename could leave an empty key file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed by hand, since close can still report a write error and has to do so before the
    // rename. Up to that point an older key file is untouched.
    if (fd.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

std::string display(const KeychainError& error) {
    switch (error.kind) {
        case KeychainError::Kind::CredentialStore: return "keyring backend error: " + error.detail;
        case KeychainError::Kind::Io: return "io error on fallback store: " + error.detail;
        // Carries no detail, so it leaves the switch for the fixed sentence below.
        case KeychainError::Kind::NoHome: break;
    }
    return "home directory could not be determined";
}

Store& secret_service_store() {
    // One instance for the whole process, so its read_outage flag carries over from one read to
    // the next.
    static SecretServiceStore store;
    return store;
}

// Searches the table for the domain and code; what is not listed is Failure. G_IO_ERROR gives
// Unavailable with whatever code, while G_DBUS_ERROR_INVALID_ARGS has no row and gives Failure. A
// new row therefore changes behaviour: it lets the key operations carry on with the file where
// they used to stop with an error.
StoreOutcome classify_store_error(std::uint32_t domain, int code) {
    struct Row {
        GQuark domain;
        int code;  // -1: every code of the domain
    };
    // Filled on the first call and not constexpr, because GLib hands out the numbers of error
    // domains at run time.
    static const Row unavailable[] = {
        {G_IO_ERROR, -1},  // no bus address, bus refused or closed, prompt dismissed
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN},
        {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER},
        {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT},  // no login collection
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER},
        {G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED},
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY},
        {G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT},
        {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT},
        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED},
        {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND},
        {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED},
        {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED},
        {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED},
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED},
        {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT},
    };
    for (const auto& row : unavailable)
        if (row.domain == domain && (row.code == -1 || row.code == code)) return StoreOutcome::Unavailable;
    return StoreOutcome::Failure;
}

Result<fs::path> fallback_key_path() {
    auto home = ravo_core::home_directory();
    if (!home) return std::unexpected(KeychainError::no_home());
    return *home / ".ravo" / "key";
}

Result<StoredKey> read_fallback_key(const fs::path& path) {
    auto bytes = ravo_core::read_bounded_file(path, max_key_file_bytes);
    if (!bytes) {
        // Only a missing file means that there is no key. Other read errors are passed on, so that
        // a key that cannot be read is not mistaken for none.
        if (bytes.error().kind == ravo_core::FileReadError::Kind::missing) return StoredKey{};
        return std::unexpected(KeychainError::io(bytes.error().text()));
    }
    const std::string& content = *bytes;
    if (!ravo_core::json::valid_utf8(content))
        return std::unexpected(KeychainError::io("stream did not contain valid UTF-8"));
    // Drops, for example, the newline an editor leaves at the end: "abc\n" gives "abc".
    std::string_view key = ravo_core::trim_unicode_space(content);
    if (key.empty()) return StoredKey{};
    return StoredKey(std::string(key));
}

// The acquire pairs with the release in fetch_add: a thread that sees the new number also sees
// what the writing thread did before it.
std::uint64_t store_generation() { return generation.load(std::memory_order_acquire); }

Result<StoredKey> read_key(Store& store) {
    StoreReply reply = store.get();
    bool unavailable = reply.outcome == StoreOutcome::Unavailable;
    // exchange returns the previous flag, so only a change is logged: Unavailable, Unavailable,
    // Success gives one warning, then nothing, then one info line. Being atomic, it also keeps two
    // threads from reporting the same change.
    if (store.read_outage.exchange(unavailable) != unavailable) {
        if (unavailable)
            log::warn(log_target, "keyring unavailable for read — using ~/.ravo/key fallback",
                      {{"error", reply.description}});
        else
            log::info(log_target, "keyring available again for read");
    }
    switch (reply.outcome) {
        case StoreOutcome::Success: return StoredKey(std::move(reply.value));
        // A key written to the file during an outage is still found once the store is back. An
        // entry in the store wins over the file.
        case StoreOutcome::NoEntry: break;
        case StoreOutcome::Unavailable: break;
        // The file is not tried here: its key might differ from the one the store holds but could
        // not deliver.
        case StoreOutcome::Failure:
            log::warn(log_target, "keyring read failed", {{"error", reply.description}});
            return std::unexpected(KeychainError::credential_store(reply.description));
    }
    auto path = fallback_key_path();
    if (!path) return std::unexpected(path.error());
    return read_fallback_key(*path);
}

Result<> write_key(Store& store, std::string_view key) {
    auto written = write_key_to(store, key);
    // Advanced only after the key is in place. The other way round, a reader could note the new
    // number, still read the old key and then see no reason to read again.
    if (written) generation.fetch_add(1, std::memory_order_acq_rel);
    return written;
}

Result<> delete_key(Store& store) {
    auto deleted = delete_key_from(store);
    // Also counts a delete that found nothing, since NoEntry and a missing file both succeed.
    if (deleted) generation.fetch_add(1, std::memory_order_acq_rel);
    return deleted;
}

namespace {

Result<> write_key_to(Store& store, std::string_view key) {
    StoreReply reply = store.set(key);
    switch (reply.outcome) {
        case StoreOutcome::Success: {
            // An older fallback file would otherwise outlive this key and be
            // read, or pushed to the daemon, once the store is unavailable.
            // Best effort: the key is safe in the store, and a file that cannot
            // go (a ~/.ravo left owned by root) must not undo that.
            auto path = fallback_key_path();
            if (!path) return {};  // then there is no file to find either
            if (auto removed = remove_key_file(*path); !removed)
                log::warn(log_target, "stale key file could not be removed",
                          {{"error", display(removed.error())}, {"path", path->string()}});
            return {};
        }
        case StoreOutcome::Unavailable: {
            log::warn(log_target, "keyring unavailable for write — using ~/.ravo/key fallback",
                           {{"error", reply.description}});
            auto path = fallback_key_path();
            if (!path) return std::unexpected(path.error());
            // The file is the last resort, so its result is the result of the whole write.
            return write_key_file(*path, key);
        }
        // NoEntry is no sensible answer to a set, so it is handled as a failed write.
        case StoreOutcome::NoEntry:
        case StoreOutcome::Failure: break;
    }
    log::warn(log_target, "keyring write failed", {{"error", reply.description}});
    return std::unexpected(KeychainError::credential_store(reply.description));
}

Result<> delete_key_from(Store& store) {
    StoreReply reply = store.remove();
    switch (reply.outcome) {
        case StoreOutcome::Success:
        // Goes on to the file even without an entry, because read_key would otherwise still find a
        // key there after the delete.
        case StoreOutcome::NoEntry: break;
        case StoreOutcome::Unavailable:
            log::warn(log_target, "keyring unavailable for delete — clearing ~/.ravo/key fallback",
                           {{"error", reply.description}});
            break;
        // Returns with the file still in place and the generation unchanged; the caller can try
        // the delete again.
        case StoreOutcome::Failure:
            log::warn(log_target, "keyring delete failed", {{"error", reply.description}});
            return std::unexpected(KeychainError::credential_store(reply.description));
    }
    auto path = fallback_key_path();
    if (!path) return std::unexpected(path.error());
    return remove_key_file(*path);
}

}  // namespace

Result<StoredKey> read_key() { return read_key(secret_service_store()); }
Result<> write_key(std::string_view key) { return write_key(secret_service_store(), key); }
Result<> delete_key() { return delete_key(secret_service_store()); }

}  // namespace ravo_desktop::onboarding::keychain

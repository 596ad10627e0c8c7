// The account's API key on this machine: an entry of the desktop's Secret
// Service (libsecret), with the file ~/.ravo/key whenever that is unavailable.
// Every operation blocks the calling thread; callers keep them off the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravo_desktop::onboarding::keychain {

struct KeychainError {
    enum class Kind { CredentialStore, Io, NoHome };
    Kind kind;
    std::string detail;  // the store's or the system's text; never the key

    static KeychainError credential_store(std::string text) { return {Kind::CredentialStore, std::move(text)}; }
    static KeychainError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static KeychainError no_home() { return {Kind::NoHome, {}}; }
    bool operator==(const KeychainError&) const = default;
};

// "keyring backend error: ...", "io error on fallback store: ...",
// "home directory could not be determined".
std::string display(const KeychainError& error);

template <typename T = void>
using Result = std::expected<T, KeychainError>;
// std::nullopt: no key is stored.
using StoredKey = std::optional<std::string>;

// The credential store as the key operations see it.
enum class StoreOutcome { Success, NoEntry, Unavailable, Failure };
struct StoreReply {
    StoreOutcome outcome;
    std::string value;        // the secret, for a successful get
    std::string description;  // the store's own text, for every failure
};
class Store {
public:
    virtual ~Store() = default;
    virtual StoreReply get() = 0;
    virtual StoreReply set(std::string_view key) = 0;
    virtual StoreReply remove() = 0;

    // Set while reads find the store unavailable: an outage is logged once.
    std::atomic<bool> read_outage{false};
};

// The Secret Service entry with service = the application identifier and
// account = "ravo_api_key". Keeps no state: every call asks the service afresh.
Store& secret_service_store();

// How a libsecret error (GError domain and code) counts: no bus, no
// Secret Service or no collection to keep the entry in is Unavailable.
StoreOutcome classify_store_error(std::uint32_t domain, int code);

// How many times this process has stored or removed the key so far; a
// reader that saw another value knows the store changed.
std::uint64_t store_generation();

Result<StoredKey> read_key();
Result<> write_key(std::string_view key);
Result<> delete_key();

// The same operations over any store.
Result<StoredKey> read_key(Store& store);
Result<> write_key(Store& store, std::string_view key);
Result<> delete_key(Store& store);

// $HOME, else the password database's home, then .ravo/key; creates nothing.
Result<std::filesystem::path> fallback_key_path();
// The file's UTF-8 text trimmed of Unicode white space; missing or blank: no key.
Result<StoredKey> read_fallback_key(const std::filesystem::path& path);

}  // namespace ravo_desktop::onboarding::keychain

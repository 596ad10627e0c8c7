/*
 * Makes the application the user's handler for a URL scheme. register_url_scheme checks its input,
 * has scheme_handler_entry build the desktop entry text, writes it to the user's applications
 * directory and then runs the desktop's helper programs through run_helper, waiting for each.
 * Input errors come back before anything is written, but a helper that fails leaves the new entry
 * in place. No state is held between calls, and a repeated call replaces the entry.
 */
#include "shell/scheme_registration.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/data_dir.h"
#include "core/text.h"
#include "shell/detail/glib.h"

namespace shell {

namespace {

using detail::ErrorHandle;
using detail::CString;

std::unexpected<Error> invalid(std::string text) { return failure(Error::Kind::invalid_input, std::move(text)); }

// The scheme ends up in a ";"-separated list and in a helper's argument, so the narrow character
// set also keeps separators, spaces and line breaks out of both.
bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return false;
    for (char c : scheme)
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The id becomes a file name; without "/" it cannot point into another directory.
bool valid_desktop_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

Result<std::filesystem::path> running_executable() {
    // The namespace is needed: an unqualified call would find this function and recurse.
    auto path = ravo_core::running_executable();
    if (!path) return failure(Error::Kind::io, "cannot resolve the running executable: " + path.error().message());
    return std::move(*path);
}

// Runs argv[0] found on PATH, directly, with its output captured.
Result<> run_helper(const std::vector<std::string>& argv) {
    // The pointers refer to argv's strings, which must outlive the call, and the list has to end
    // in a null. No shell is involved, so a space in a path needs no quoting.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    CString err_text;
    ErrorHandle error;
    gint status = 0;
    // False means the program could not be started, for instance because it is not on PATH. A
    // program that ran and failed still gives true, and the status check below catches it.
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                      nullptr, nullptr, err_text.out(), &status, error.out()))
        return failure(Error::Kind::spawn, argv[0] + ": " + error.get()->message);
    // Turns a non-zero exit or a death by signal into an error. The helper's stderr, trimmed, is
    // added to the message when there is any.
    if (!g_spawn_check_wait_status(status, error.out())) {
        std::string text = argv[0] + ": " + error.get()->message;
        std::string_view said = ravo_core::trim_ascii_space(err_text ? err_text.get() : "");
        if (!said.empty()) (text += ": ") += said;
        return failure(Error::Kind::spawn, std::move(text));
    }
    return {};
}

}  // namespace

// Quotes an argument for the Exec key when it is empty or holds a reserved character. "%" is
// doubled with or without quotes, since a single one starts a field code: /opt/my app/50% becomes
// "/opt/my app/50%%" with the quotes, and /opt/app stays as it is.
std::string quote_exec_argument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    constexpr std::string_view escaped_in_quotes = "\"`$\\";
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (quote && escaped_in_quotes.find(c) != std::string_view::npos) out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

// Builds the text without touching the disk. The executable has to be absolute because the desktop
// starts it later, from a directory of its own choosing.
Result<std::string> scheme_handler_entry(const SchemeRegistration& registration,
                                                const std::filesystem::path& executable) {
    if (!valid_scheme(registration.scheme))
        return invalid("not a URL scheme: \"" + registration.scheme + "\"");
    const std::string& exe = executable.native();
    if (!executable.is_absolute())
        return invalid("the handler's executable must be an absolute path");
    if (!g_utf8_validate(exe.data(), static_cast<gssize>(exe.size()), nullptr) ||
        !g_utf8_validate(registration.app_name.data(),
                         static_cast<gssize>(registration.app_name.size()), nullptr))
        return invalid("desktop entry texts must be UTF-8");

    // GKeyFile applies the key-file escapes on top of the Exec quoting, so a
    // backslash in the path ends up as four, as the format requires.
    detail::Handle<GKeyFile, g_key_file_unref> file(g_key_file_new());
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, "Application");
    // g_key_file_set_string escapes line breaks, so a name containing one cannot add a line of its
    // own to the entry.
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NAME, registration.app_name.c_str());
    // The field code is added after quoting: inside, its "%" would be doubled and taken literally.
    // The launcher puts a single URL in its place.
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC,
                          (quote_exec_argument(exe) + " %u").c_str());
    g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    // Keeps the entry out of application menus while it still counts as a handler.
    g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
    // The ";" ends the list item. Set as a plain string it is left unescaped and keeps its meaning
    // as separator.
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE,
                          ("x-scheme-handler/" + registration.scheme + ";").c_str());
    CString text(g_key_file_to_data(file.get(), nullptr, nullptr));
    return std::string(text.get());
}

Result<std::filesystem::path> user_applications_dir() {
    auto data = ravo_core::xdg_data_home();
    if (!data) return failure(Error::Kind::unavailable, "no home directory");
    return *data / "applications";
}

Result<std::filesystem::path> register_url_scheme(const SchemeRegistration& registration) {
    if (!valid_desktop_id(registration.desktop_id))
        return invalid("not a desktop file id: \"" + registration.desktop_id + "\"");
    // An empty path stands for the running program. A path given by the caller is still refused
    // later if it is relative.
    auto executable = registration.executable.empty() ? running_executable()
                                                      : Result<std::filesystem::path>(registration.executable);
    if (!executable) return std::unexpected(executable.error());
    auto entry = scheme_handler_entry(registration, *executable);
    if (!entry) return std::unexpected(entry.error());
    auto dir = user_applications_dir();
    if (!dir) return std::unexpected(dir.error());

    // An existing directory counts as success and keeps its mode; 0700 applies to directories
    // created here.
    if (g_mkdir_with_parents(dir->c_str(), 0700) != 0)
        return failure(Error::Kind::io, "cannot create " + dir->string() + ": " + std::system_category().message(errno));
    const std::string file_name = registration.desktop_id + ".desktop";
    const auto path = *dir / file_name;
    ErrorHandle error;
    // Replaced atomically, so a desktop reading the entry never sees half of it.
    if (!g_file_set_contents_full(path.c_str(), entry->data(), static_cast<gssize>(entry->size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out()))
        return failure(Error::Kind::io, error.get()->message);

    // Starts as success, so a system without update-desktop-database is not an error. If the tool
    // runs and fails, the result is held back and xdg-mime still gets its turn.
    Result<> database{};
    if (CString found(g_find_program_in_path("update-desktop-database")); found)
        database = run_helper({"update-desktop-database", dir->string()});
    // Runs after the entry is written, because it names that file as the default handler. Unlike
    // the database tool it is required: if it is missing, registration fails.
    auto handler = run_helper({"xdg-mime", "default", file_name, "x-scheme-handler/" + registration.scheme});
    if (!handler) return std::unexpected(handler.error());
    // Checked last, so when both helpers fail the caller sees the xdg-mime error.
    if (!database) return std::unexpected(database.error());
    return path;
}

}  // namespace shell

// Makes this program the current user's handler of a URL scheme on a
// freedesktop desktop: a hidden desktop entry plus the default-handler setting.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/error.h"

namespace shell {

struct SchemeRegistration {
    std::string scheme;      // "ravo"
    std::string desktop_id;  // file name without ".desktop"
    std::string app_name;    // the entry's Name
    // The program the desktop starts with the URL; empty: the running executable.
    std::filesystem::path executable;
};

// One Exec argument, quoted as desktop entries require; '%' is doubled so that
// it is never read as a field code.
std::string quote_exec_argument(std::string_view argument);

// The desktop entry, in key-file form.
Result<std::string> scheme_handler_entry(const SchemeRegistration& registration,
                                                const std::filesystem::path& executable);

// $XDG_DATA_HOME/applications, or ~/.local/share/applications.
Result<std::filesystem::path> user_applications_dir();

// Writes (or rewrites) the entry, refreshes the desktop database when
// update-desktop-database exists, and sets the default handler with xdg-mime.
// Helpers run without a shell. Returns the entry's path; on error the entry
// may still have been written.
Result<std::filesystem::path> register_url_scheme(const SchemeRegistration& registration);

}  // namespace shell

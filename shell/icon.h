// The application's icon as the desktop asks for it: pixels built into the
// executable, or a name in the installed icon theme. Nothing here points into
// a build or source tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "shell/error.h"

namespace shell {

struct IconPixels {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> rgba;  // straight alpha, rows from the top
};

// PNG bytes of the pixels; an error for a size that does not match.
Result<std::string> encode_png(const IconPixels& pixels);

// The pixels as a PNG file at <runtime dir>/<app_id>/<name>.png, for a desktop
// service that takes only a path. The directory is the user's alone; the file
// is written (whole, by rename) only when absent or different. The runtime
// dir is $XDG_RUNTIME_DIR, or GLib's per-user fallback. Any thread.
Result<std::filesystem::path> icon_file(const IconPixels& pixels, std::string_view app_id, std::string_view name);

// Whether the hicolor theme under $XDG_DATA_HOME or $XDG_DATA_DIRS holds an
// application icon called `name` (as `cmake --install` puts it).
bool installed_theme_icon(std::string_view name);

// The icon a notification server or tray host reads: `theme_name` when the
// theme holds it, else the file of `pixels` (icon_file); empty when neither.
std::string desktop_icon(std::string_view theme_name, const IconPixels& pixels, std::string_view app_id,
                         std::string_view file_name);

}  // namespace shell

/*
 * Turns raw RGBA pixels into a PNG file that another process can open, and chooses between that
 * file and an icon already installed. desktop_icon leads: it asks installed_theme_icon first and,
 * on a miss, calls icon_file, which encodes through encode_png and writes the result if the copy
 * on disk differs. No state is kept in memory between calls; the file itself serves as the cache.
 */
#include "shell/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "shell/detail/glib.h"

namespace shell {

namespace {

using detail::CString;
using detail::ErrorHandle;
using detail::Ref;

std::filesystem::path runtime_directory() {
    // A relative value would be resolved against the current directory, so it is passed over for
    // the fallback.
    if (const char* set = g_getenv("XDG_RUNTIME_DIR"); set && set[0] == '/') return set;
    return g_get_user_runtime_dir();  // GLib's fallback: the user's cache directory
}

std::optional<std::string> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

}  // namespace

Result<std::string> encode_png(const IconPixels& pixels) {
    // size_t{width} widens the product before it is multiplied: in 32 bits 65536 x 65536 would
    // wrap to 0 and match an empty span.
    if (pixels.width == 0 || pixels.height == 0 ||
        pixels.rgba.size() != std::size_t{pixels.width} * pixels.height * 4)
        return failure(Error::Kind::invalid_input, "icon pixels do not match their size");
    // The pixbuf borrows the pixels instead of copying them, hence the null destroy function: the
    // span's memory must stay alive until encoding is done. Rows are packed, so a width of 256
    // gives a row stride of 1024 bytes.
    auto pixbuf = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        pixels.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(pixels.width),
        static_cast<int>(pixels.height), static_cast<int>(pixels.width * 4), nullptr, nullptr));
    gchar* buffer = nullptr;
    gsize size = 0;
    ErrorHandle error;
    if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", error.out(), nullptr))
        return failure(Error::Kind::failed,
                       std::string("icon could not be encoded: ") + (error ? error.get()->message : "no pixbuf"));
    CString owned(buffer);
    // PNG data holds zero bytes, so the length is passed; a C-string copy would stop at the first
    // one.
    return std::string(owned.get(), size);
}

Result<std::filesystem::path> icon_file(const IconPixels& pixels, std::string_view app_id, std::string_view name) {
    auto png = encode_png(pixels);
    if (!png) return std::unexpected(png.error());
    std::filesystem::path directory = runtime_directory() / std::string(app_id);
    std::filesystem::path path = directory / (std::string(name) + ".png");
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0)
        return failure(Error::Kind::failed, "icon directory " + directory.string() + ": " + g_strerror(errno));
    // A missing or unreadable file gives nullopt, which equals no PNG, so the write goes ahead.
    if (file_bytes(path) == *png) return path;
    // Written beside and renamed, so a tray host never reads half a file.
    auto partial = directory / (std::string(name) + ".png." + std::to_string(getpid()));
    ErrorHandle error;
    if (!g_file_set_contents_full(partial.c_str(), png->data(), static_cast<gssize>(png->size()),
                                  G_FILE_SET_CONTENTS_NONE, 0600, error.out()) ||
        g_rename(partial.c_str(), path.c_str()) != 0) {
        // error is set when the write failed and empty when the rename did, which leaves its
        // reason in errno. The text is built before g_unlink, which can overwrite errno.
        std::string why = error ? error.get()->message : g_strerror(errno);
        g_unlink(partial.c_str());
        return failure(Error::Kind::failed, "icon file " + path.string() + ": " + why);
    }
    return path;
}

bool installed_theme_icon(std::string_view name) {
    std::vector<std::filesystem::path> roots{g_get_user_data_dir()};
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) roots.emplace_back(*dir);
    static constexpr const char* sizes[] = {"scalable", "512x512", "256x256", "128x128", "64x64", "48x48", "32x32"};
    std::error_code ignored;
    for (const auto& root : roots)
        for (const char* size : sizes)
            for (const char* extension : {".png", ".svg"}) {
                auto path = root / "icons" / "hicolor" / size / "apps" / (std::string(name) + extension);
                // The error_code overload makes a missing or unreadable directory count as "not
                // here" instead of throwing.
                if (std::filesystem::is_regular_file(path, ignored)) return true;
            }
    return false;
}

std::string desktop_icon(std::string_view theme_name, const IconPixels& pixels, std::string_view app_id,
                         std::string_view file_name) {
    // The empty name is tested first because the search would otherwise look for a file called
    // just ".png".
    if (!theme_name.empty() && installed_theme_icon(theme_name)) return std::string(theme_name);
    auto file = icon_file(pixels, app_id, file_name);
    if (!file) {
        g_warning("%s", file.error().message.c_str());
        return {};
    }
    return file->string();
}

}  // namespace shell

/*
 * Opens the AppIndicator library at run time and fills a table of four function pointers from it.
 * Candidate names are tried in order and the first library with all four wins; the process-wide
 * accessor does this once and keeps the outcome, a failure included.
 */
#include "shell/detail/appindicator.h"

#include <dlfcn.h>
#include <glib.h>

#include <array>

namespace shell::detail {

namespace {

template <typename Fn>
bool find(void* library, const char* name, Fn& out) {
    // dlsym gives an untyped address; Fn, deduced from the table's field, supplies the signature
    // it is called with.
    out = reinterpret_cast<Fn>(dlsym(library, name));
    return out != nullptr;
}

}  // namespace

Result<IndicatorApi> load_indicator_api(std::span<const char* const> names) {
    std::string tried;
    for (const char* name : names) {
        if (!tried.empty()) tried += "; ";
        // Kept loaded for the life of the process: indicators outlive any scope.
        void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = dlerror();
            tried += why ? why : name;
            continue;
        }
        // A fresh table for each library, so pointers from one that lacks a function never mix
        // with the next one's.
        IndicatorApi api;
        if (find(library, "app_indicator_new", api.create) &&
            find(library, "app_indicator_set_status", api.set_status) &&
            find(library, "app_indicator_set_menu", api.set_menu) &&
            find(library, "app_indicator_set_title", api.set_title))
            return api;
        tried += std::string(name) + ": missing AppIndicator functions";
        dlclose(library);
    }
    return failure(Error::Kind::unavailable, "no AppIndicator library: " + tried);
}

const IndicatorApi* indicator_api() {
    static const Result<IndicatorApi> loaded = [] {
        static constexpr std::array names{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
        auto api = load_indicator_api(names);
        if (!api)
            g_warning("tray disabled: %s", api.error().message.c_str());
        return api;
    }();
    return loaded ? &*loaded : nullptr;
}

}  // namespace shell::detail

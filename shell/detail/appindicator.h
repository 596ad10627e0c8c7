// The few AppIndicator functions the tray uses, looked up at run time so that
// the application runs, without a tray, where the library is missing.
#pragma once

#include "shell/error.h"

#include <span>

namespace shell::detail {

struct IndicatorApi {
    // AppIndicator* app_indicator_new(const gchar* id, const gchar* icon, AppIndicatorCategory)
    using NewFn = void* (*)(const char*, const char*, int);
    using SetStatusFn = void (*)(void*, int);
    using SetMenuFn = void (*)(void*, void*);  // (AppIndicator*, GtkMenu*)
    using SetTitleFn = void (*)(void*, const char*);

    static constexpr int category_application_status = 0;
    static constexpr int status_active = 1;

    NewFn create = nullptr;
    SetStatusFn set_status = nullptr;
    SetMenuFn set_menu = nullptr;
    SetTitleFn set_title = nullptr;
};

// The first library of names that opens and has every function; the error
// names what was tried.
Result<IndicatorApi> load_indicator_api(std::span<const char* const> names);

// The process-wide table, loaded once from the Ayatana library or the older
// one; nullptr after a single warning when neither can be used.
const IndicatorApi* indicator_api();

}  // namespace shell::detail

#include "shell/gui_thread.h"

#include "shell/detail/glib.h"

namespace shell {

void post_to_gui(std::function<void()> fn) {
    using Box = detail::UserData<std::function<void()>>;
    // An idle source, not g_main_context_invoke: that one runs at once on the
    // GUI thread, under whatever the caller is in the middle of.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            detail::guarded("a function posted to the GUI thread", [&] { Box::from(data)(); });
            return G_SOURCE_REMOVE;
        },
        Box::make(std::move(fn)), Box::destroy);
}

bool on_gui_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace shell

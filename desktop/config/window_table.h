// The application's windows, one row each: everything the opener, the
// capability and the second-start hand-over need to know about a window.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ravo_desktop::config {

struct WindowSize {
    double width = 0;
    double height = 0;
};

enum class Centre { never, when_created, every_open };

// What an open does to a window that already exists: put its size back (and
// report a failure, or not), or leave the size alone.
enum class Reopen { resize, resize_quietly, keep_size };

// The one argument an opener may take: the shell's view, or a drift
// window's tool.
enum class Argument { none, view, tool };

struct WindowRow {
    // The label; with Argument::tool, the prefix of a label per tool.
    std::string_view label;
    std::string_view page;
    std::string_view title;
    WindowSize size;
    std::optional<WindowSize> min_size = std::nullopt;
    bool framed = false;
    bool resizable = false;
    bool minimizable = false;
    bool maximizable = false;
    bool in_taskbar = false;
    bool always_on_top = false;
    Centre centre = Centre::never;
    bool hides_on_close = false;  // a close request hides it, so its page lives on
    bool hides_on_blur = false;
    Reopen reopen = Reopen::resize;
    Argument argument = Argument::none;
    // Place in the order in which a second start brings windows forward;
    // 0: never brought forward.
    int focus_rank = 0;
    // A second open while one is under way returns at once.
    bool one_at_a_time = false;
};

inline constexpr std::array<WindowRow, 7> window_table{{
    {.label = "shell", .page = "shell/index.html", .title = "Ravo", .size = {960, 680}, .min_size = WindowSize{820, 560},
     .framed = true, .resizable = true, .minimizable = true, .maximizable = true, .in_taskbar = true,
     .hides_on_close = true, .reopen = Reopen::keep_size, .argument = Argument::view},
    {.label = "wizard", .page = "wizard/index.html", .title = "Ravo", .size = {540, 560},
     .centre = Centre::every_open, .focus_rank = 1, .one_at_a_time = true},
    {.label = "settings", .page = "settings/index.html", .title = "Ravo", .size = {460, 380}, .focus_rank = 2},
    {.label = "inspector", .page = "inspector/index.html", .title = "Ravo \u2014 Routing Inspector",
     .size = {820, 560}, .min_size = WindowSize{720, 480}, .resizable = true, .minimizable = true,
     .centre = Centre::when_created, .hides_on_close = true, .reopen = Reopen::resize_quietly, .focus_rank = 3},
    {.label = "diagnostics", .page = "diagnostics/index.html", .title = "Ravo Diagnostics", .size = {680, 500},
     .min_size = WindowSize{600, 400}, .resizable = true, .minimizable = true, .maximizable = true,
     .in_taskbar = true, .centre = Centre::when_created, .focus_rank = 4},
    {.label = "logs", .page = "logs/index.html", .title = "Ravo", .size = {720, 480}, .focus_rank = 5},
    // The drift page opens compact and grows itself for its diff, so both
    // of its buttons always fit.
    {.label = "drift-", .page = "drift/index.html", .title = "Ravo", .size = {480, 460}, .always_on_top = true,
     .hides_on_blur = true, .argument = Argument::tool},
}};

// The row with this label (or, for a per-tool row, this prefix).
constexpr const WindowRow* find_window(std::string_view label) {
    for (const auto& row : window_table)
        if (row.label == label) return &row;
    return nullptr;
}

}  // namespace ravo_desktop::config

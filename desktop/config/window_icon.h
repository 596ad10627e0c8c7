// The built-in icons: the route mark on a dark rounded square (windows,
// notifications) and on a transparent ground (the tray), rendered at build
// time by ravo-icon from the same geometry as the bundle icons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ravo_desktop::config {

inline constexpr std::size_t window_icon_size = 32;
inline constexpr std::size_t window_icon_bytes = window_icon_size * window_icon_size * 4;
inline constexpr std::size_t tray_icon_size = 64;
inline constexpr std::size_t tray_icon_bytes = tray_icon_size * tray_icon_size * 4;

// RGBA, straight alpha, rows from the top.
extern const std::array<std::uint8_t, window_icon_bytes> default_window_icon_rgba;
extern const std::array<std::uint8_t, tray_icon_bytes> tray_icon_rgba;

}  // namespace ravo_desktop::config

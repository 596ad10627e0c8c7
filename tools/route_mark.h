// The product's route mark as pixels: an S-shaped route between two ring
// nodes (upper right, lower left) in orange, drawn with cairo from one
// geometry at every size.
#pragma once

#include <cstdint>
#include <vector>

namespace ravo_tools {

enum class MarkBackground {
    dark_square,  // window and bundle icons: on a dark rounded square
    transparent,  // tray icon
};

// size x size pixels, RGBA with straight alpha, rows from the top.
std::vector<std::uint8_t> render_route_mark(int size, MarkBackground background);

}  // namespace ravo_tools

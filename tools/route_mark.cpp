/*
 * Draws the mark with cairo in unit coordinates scaled to the requested size, then converts
 * cairo's pixels to a plain RGBA byte vector. The background, if wanted, is filled first so that
 * the rings and the route lie on top of it. Drawing must be finished and flushed before the pixels
 * are read.
 */
#include "tools/route_mark.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace ravo_tools {

namespace {

struct Point {
    double x, y;
};

// Geometry in a unit square, y downwards.
constexpr double corner_radius = 0.20;
// The two nodes mirror each other through the centre (0.5, 0.5): their coordinates add up to 1 on
// both axes.
constexpr Point node_lower_left{0.27, 0.73};
constexpr Point node_upper_right{0.73, 0.27};
constexpr double ring_radius = 0.095;
constexpr double ring_width = 0.055;
// With these widths the route starts 0.105 from the node centre; its cap reaches back 0.0375 to
// 0.0675, which is the ring's inner edge, 0.095 - 0.0275.
constexpr double route_width = 0.075;
// The route's round caps end flush with the inside of the rings.
constexpr double route_start = ring_radius + (route_width - ring_width) / 2;

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Adds the path without painting it. Only the corners are given, as cairo joins successive arcs
// with straight lines.
void rounded_square(cairo_t* cr) {
    constexpr double r = corner_radius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, 1 - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, 1 - r, 1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, 1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void draw_mark(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0xff / 255.0, 0x6b / 255.0, 0x35 / 255.0);  // #FF6B35
    cairo_set_line_width(cr, ring_width);
    for (Point node : {node_lower_left, node_upper_right}) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, node.x, node.y, ring_radius, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    cairo_set_line_width(cr, route_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, node_lower_left.x + route_start, node_lower_left.y);
    // The control points also mirror through the centre, and each is level with its own end, so
    // the route leaves both rings horizontally and bends into an S.
    cairo_curve_to(cr, 0.80, 0.73, 0.20, 0.27, node_upper_right.x - route_start, node_upper_right.y);
    cairo_stroke(cr);
}

}  // namespace

std::vector<std::uint8_t> render_route_mark(int size, MarkBackground background) {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    {
        std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        // Scales line widths as well as positions: at size 100 the ring stroke is 5.5 pixels wide.
        cairo_scale(cr.get(), size, size);
        if (background == MarkBackground::dark_square) {
            rounded_square(cr.get());
            cairo_set_source_rgb(cr.get(), 0x14 / 255.0, 0x14 / 255.0, 0x14 / 255.0);  // #141414
            cairo_fill(cr.get());
        }
        draw_mark(cr.get());
    }
    cairo_surface_flush(surface.get());

    // Cairo keeps native-endian premultiplied ARGB; the icon is straight RGBA.
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    // Rows may be padded beyond size * 4 bytes, so they are addressed by stride; the output has no
    // padding.
    int stride = cairo_image_surface_get_stride(surface.get());
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            std::uint32_t argb;
            std::memcpy(&argb, data + y * stride + x * 4, sizeof argb);
            std::uint32_t a = argb >> 24;
            // Undoes the premultiplication, rounding to nearest: c = 64 at a = 128 gives (16320 +
            // 64) / 128 = 128. Fully transparent pixels become zero, which also avoids dividing by
            // zero.
            auto straight = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a);
            };
            out.insert(out.end(), {straight((argb >> 16) & 0xff), straight((argb >> 8) & 0xff),
                                   straight(argb & 0xff), static_cast<std::uint8_t>(a)});
        }
    }
    return out;
}

}  // namespace ravo_tools

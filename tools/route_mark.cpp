#include "tools/route_mark.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ravo_tools {

namespace {

struct Point {
    double x, y;
};

struct Colour {
    double r, g, b;
};

constexpr Colour orange{255, 107, 53};  // #FF6B35
constexpr Colour dark{20, 20, 20};      // #141414

// Geometry in a unit square, y downwards.
constexpr double corner_radius = 0.20;
constexpr Point node_lower_left{0.27, 0.73};
constexpr Point node_upper_right{0.73, 0.27};
constexpr double ring_radius = 0.095;
constexpr double ring_width = 0.055;
constexpr double route_width = 0.075;
// The route's round caps end flush with the inside of the rings.
constexpr double route_start = ring_radius + (route_width - ring_width) / 2;
constexpr std::array<Point, 4> route = {{
    {0.27 + route_start, 0.73}, {0.80, 0.73}, {0.20, 0.27}, {0.73 - route_start, 0.27},
}};
constexpr int route_segments = 96;

Point bezier(double t) {
    double u = 1 - t;
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * route[0].x + b * route[1].x + c * route[2].x + d * route[3].x,
            a * route[0].y + b * route[1].y + c * route[2].y + d * route[3].y};
}

double segment_distance(Point p, Point a, Point b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

double rounded_square_distance(Point p) {
    double qx = std::abs(p.x - 0.5) - (0.5 - corner_radius);
    double qy = std::abs(p.y - 0.5) - (0.5 - corner_radius);
    double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - corner_radius;
}

double mark_distance(Point p, const std::vector<Point>& polyline) {
    double d = 1e9;
    for (Point node : {node_lower_left, node_upper_right}) {
        d = std::min(d, std::abs(std::hypot(p.x - node.x, p.y - node.y) - ring_radius) - ring_width / 2);
    }
    double route_d = 1e9;
    for (std::size_t i = 0; i + 1 < polyline.size(); ++i) {
        route_d = std::min(route_d, segment_distance(p, polyline[i], polyline[i + 1]));
    }
    return std::min(d, route_d - route_width / 2);
}

// One pixel of anti-aliasing band around each edge.
double coverage(double distance, int size) { return std::clamp(0.5 - distance * size, 0.0, 1.0); }

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::vector<std::uint8_t> render_route_mark(int size, MarkBackground background) {
    std::vector<Point> polyline;
    for (int i = 0; i <= route_segments; ++i) polyline.push_back(bezier(static_cast<double>(i) / route_segments));

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Point p{(x + 0.5) / size, (y + 0.5) / size};
            double mark = coverage(mark_distance(p, polyline), size);
            if (background == MarkBackground::transparent) {
                out.insert(out.end(), {channel(orange.r), channel(orange.g), channel(orange.b), channel(mark * 255)});
                continue;
            }
            double square = coverage(rounded_square_distance(p), size);
            out.insert(out.end(), {channel(dark.r + (orange.r - dark.r) * mark),
                                   channel(dark.g + (orange.g - dark.g) * mark),
                                   channel(dark.b + (orange.b - dark.b) * mark), channel(square * 255)});
        }
    }
    return out;
}

}  // namespace ravo_tools

#include "Floor.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Orvo::Tracker {

namespace {

/// A small deterministic generator: the floor must not depend on a seed.
class Draws {
public:
    std::uint32_t Below(std::uint32_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((state >> 33) % n);
    }

private:
    std::uint64_t state = 0x853c49e6748fea9bULL;
};

constexpr double kCosMostTilt = 0.82;  // cos 35 degrees
constexpr int kTries = 80;

std::optional<Plane> PlaneThrough(Vec3 a, Vec3 b, Vec3 c) {
    Vec3 normal = Cross(b - a, c - a);
    const double length = Length(normal);
    if (length < 1e-6) {
        return std::nullopt;
    }
    normal = normal * (1.0 / length);
    // The sensor, at the origin, is above the floor.
    if (Dot(Vec3{} - a, normal) < 0.0) {
        normal = -normal;
    }
    if (normal.y < kCosMostTilt) {
        return std::nullopt;
    }
    return Plane{a, normal};
}

/// Along the floor a reading's error is mostly along the floor: a quarter of
/// it shows in the height, as far as the sensor sees.
bool Near(const Plane& plane, Vec3 p) {
    const double d = plane.Height(p);
    const double tolerance = 15.0 + 0.25 * DepthTolerance(p.z);
    return d < tolerance && d > -tolerance;
}

/// The least-squares plane through `points` (z as a function of x and y
/// would fail for a level camera: fit y against x and z).
std::optional<Plane> Refine(const std::vector<Vec3>& points, const Plane& rough) {
    double sx = 0, sz = 0, sy = 0, sxx = 0, sxz = 0, szz = 0, sxy = 0, szy = 0;
    double n = 0;
    for (const Vec3& p : points) {
        if (!Near(rough, p)) {
            continue;
        }
        n += 1;
        sx += p.x;
        sz += p.z;
        sy += p.y;
        sxx += p.x * p.x;
        sxz += p.x * p.z;
        szz += p.z * p.z;
        sxy += p.x * p.y;
        szy += p.z * p.y;
    }
    if (n < 10) {
        return rough;
    }
    // y = a x + b z + c, centred.
    const double mx = sx / n, mz = sz / n, my = sy / n;
    const double cxx = sxx / n - mx * mx, cxz = sxz / n - mx * mz, czz = szz / n - mz * mz;
    const double cxy = sxy / n - mx * my, czy = szy / n - mz * my;
    const double det = cxx * czz - cxz * cxz;
    if (std::abs(det) < 1e-9) {
        return rough;
    }
    const double a = (cxy * czz - czy * cxz) / det;
    const double b = (czy * cxx - cxy * cxz) / det;
    Plane plane{{mx, my, mz}, Normalized({-a, 1.0, -b})};
    if (Dot(Vec3{} - plane.point, plane.normal) < 0.0 || plane.normal.y < kCosMostTilt) {
        return rough;
    }
    return plane;
}

}  // namespace

std::optional<Plane> FindFloor(const DepthImage& image, const std::optional<Plane>& hint) {
    // About 1500 points of the lower half, on a grid.
    const std::uint32_t step = std::max<std::uint32_t>(1, image.width / 48);
    std::vector<Vec3> points;
    points.reserve(std::size_t{image.width / step + 1} * (image.height / 2 / step + 1));
    for (std::uint32_t v = image.height / 2; v < image.height; v += step) {
        for (std::uint32_t u = 0; u < image.width; u += step) {
            const std::uint16_t z = image.depth[std::size_t{v} * image.width + u];
            if (z != 0) {
                points.push_back(image.Point(u, v, z));
            }
        }
    }
    if (points.size() < 30) {
        return std::nullopt;
    }
    const auto count = [&](const Plane& plane) {
        return std::count_if(points.begin(), points.end(), [&](Vec3 p) { return Near(plane, p); });
    };
    std::optional<Plane> best;
    std::ptrdiff_t bestCount = 0;
    const std::ptrdiff_t hintCount = hint ? count(*hint) : 0;
    Draws draws;
    const auto n = static_cast<std::uint32_t>(points.size());
    for (int i = 0; i < kTries; ++i) {
        const auto plane = PlaneThrough(points[draws.Below(n)], points[draws.Below(n)], points[draws.Below(n)]);
        if (!plane) {
            continue;
        }
        const std::ptrdiff_t inliers = count(*plane);
        if (inliers > bestCount) {
            best = plane;
            bestCount = inliers;
        }
    }
    // The floor stays where it was unless a plane fits clearly better (the
    // sensor was moved): people's feet and a wall's foot would tilt it a
    // little from frame to frame.
    if (hint && hintCount >= static_cast<std::ptrdiff_t>(points.size() / 10) && bestCount * 10 <= hintCount * 12) {
        return hint;
    }
    // A floor covers a good part of the lower half of a sensor's view.
    if (!best || bestCount < static_cast<std::ptrdiff_t>(points.size() / 10)) {
        return std::nullopt;
    }
    // Twice: the second fit keeps only what is near the first.
    const auto once = Refine(points, *best);
    return once ? Refine(points, *once) : once;
}

}  // namespace Orvo::Tracker

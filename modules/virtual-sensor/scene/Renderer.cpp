#include "Renderer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "SensorModel.hpp"

namespace Orvo::VirtualSensor {

namespace {

constexpr double kNoHit = -1.0;
const Vec3 kLight = Normalized({0.4, 1.0, -0.5});  // room frame, towards the light

/// Distance along the unit ray `direction` from the camera to a sphere.
double IntersectSphere(Vec3 direction, Vec3 centre, double radius) {
    const double b = -Dot(direction, centre);
    const double c = Dot(centre, centre) - radius * radius;
    const double h = b * b - c;
    if (h < 0.0) {
        return kNoHit;
    }
    const double t = -b - std::sqrt(h);
    return t > 0.0 ? t : kNoHit;
}

/// Distance along the unit ray `direction` from the camera to a capsule.
double IntersectCapsule(Vec3 direction, Vec3 a, Vec3 b, double radius) {
    const Vec3 ba = b - a;
    const Vec3 oa = -a;
    const double baba = Dot(ba, ba);
    const double bard = Dot(ba, direction);
    const double baoa = Dot(ba, oa);
    const double rdoa = Dot(direction, oa);
    const double oaoa = Dot(oa, oa);
    const double qa = baba - bard * bard;
    if (qa <= 1e-9 * baba) {
        // Looking along the axis: only the nearer end cap can be hit first.
        const double ta = IntersectSphere(direction, a, radius);
        const double tb = IntersectSphere(direction, b, radius);
        if (ta < 0.0) {
            return tb;
        }
        return tb < 0.0 ? ta : std::min(ta, tb);
    }
    const double qb = baba * rdoa - baoa * bard;
    const double qc = baba * oaoa - baoa * baoa - radius * radius * baba;
    const double h = qb * qb - qa * qc;
    if (h < 0.0) {
        return kNoHit;
    }
    const double t = (-qb - std::sqrt(h)) / qa;
    const double y = baoa + t * bard;
    if (y > 0.0 && y < baba) {
        return t > 0.0 ? t : kNoHit;
    }
    return IntersectSphere(direction, y <= 0.0 ? a : b, radius);
}

Vec3 ClosestOnSegment(Vec3 p, Vec3 a, Vec3 b) {
    const Vec3 ab = b - a;
    const double t = std::clamp(Dot(p - a, ab) / Dot(ab, ab), 0.0, 1.0);
    return a + ab * t;
}

/// A solid moved into the camera's real-world frame, with its pixel rectangle.
struct Placed {
    Solid solid;
    std::uint16_t owner = 0;
    bool unseen = false;  ///< dark or shiny: no depth reading
    Rgb colour;
    std::int64_t left = 0, right = -1, top = 0, bottom = -1;  // inclusive
};

void Bound(Vec3 centre, double radius, double& minX, double& maxX, double& minY, double& maxY) {
    const double nearZ = std::max(centre.z - radius, 1.0);
    const double farZ = std::max(centre.z + radius, 1.0);
    for (double x : {centre.x - radius, centre.x + radius}) {
        for (double z : {nearZ, farZ}) {
            minX = std::min(minX, x / z);
            maxX = std::max(maxX, x / z);
        }
    }
    for (double y : {centre.y - radius, centre.y + radius}) {
        for (double z : {nearZ, farZ}) {
            minY = std::min(minY, y / z);
            maxY = std::max(maxY, y / z);
        }
    }
}

/// The columns of row `v` whose rays may meet `solid`, or an empty span.
/// The row's rays lie in a plane through the camera; only the part of the
/// solid's axis within its radius of that plane can be met, and those rays
/// lie between the sides of that part.
std::pair<std::int64_t, std::int64_t> Span(const Solid& solid, const Camera& camera, std::int64_t v, double yToZ,
                                           double xToZ) {
    const double slope = (0.5 - static_cast<double>(v) / camera.height) * yToZ;  // y / z of the row's rays
    const double norm = std::sqrt(1.0 + slope * slope);
    const auto distance = [&](Vec3 p) { return (p.y - slope * p.z) / norm; };
    const Vec3 axis = solid.b - solid.a;
    const double from = distance(solid.a);
    const double along = solid.kind == Solid::Kind::Sphere ? 0.0 : distance(solid.b) - from;
    double t0 = 0.0;
    double t1 = solid.kind == Solid::Kind::Sphere ? 0.0 : 1.0;
    if (std::abs(along) < 1e-9) {
        if (std::abs(from) > solid.radius) {
            return {1, 0};
        }
    } else {
        const double ta = (-solid.radius - from) / along;
        const double tb = (solid.radius - from) / along;
        t0 = std::max(t0, std::min(ta, tb));
        t1 = std::min(t1, std::max(ta, tb));
        if (t0 > t1) {
            return {1, 0};
        }
    }
    double minX = std::numeric_limits<double>::max(), maxX = -minX, minY = minX, maxY = -minX;
    Bound(solid.a + axis * t0, solid.radius, minX, maxX, minY, maxY);
    Bound(solid.a + axis * t1, solid.radius, minX, maxX, minY, maxY);
    const double w = camera.width;
    return {
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((minX / xToZ + 0.5) * w)) - 1),
        std::min<std::int64_t>(camera.width - 1, static_cast<std::int64_t>(std::ceil((maxX / xToZ + 0.5) * w)) + 1)};
}

Placed Place(const Camera& camera, const Solid& solid, std::uint16_t owner, const Appearance& look, bool unseen) {
    Placed placed;
    placed.solid = solid;
    placed.solid.a = camera.ToRealWorld(solid.a);
    placed.solid.b = camera.ToRealWorld(solid.b);
    placed.owner = owner;
    placed.unseen = unseen;
    switch (solid.material) {
        case Material::Furniture:
            placed.colour = {110, 110, 110};
            break;
        case Material::Skin:
            placed.colour = look.skin;
            break;
        case Material::Shirt:
            placed.colour = look.shirt;
            break;
        case Material::Trousers:
            placed.colour = look.trousers;
            break;
        default:
            placed.colour = look.shoes;
            break;
    }
    double minX = std::numeric_limits<double>::max(), maxX = -minX, minY = minX, maxY = -minX;
    Bound(placed.solid.a, solid.radius, minX, maxX, minY, maxY);
    if (solid.kind == Solid::Kind::Capsule) {
        Bound(placed.solid.b, solid.radius, minX, maxX, minY, maxY);
    }
    const double w = camera.width;
    const double h = camera.height;
    placed.left =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((minX / camera.XToZ() + 0.5) * w)) - 1);
    placed.right = std::min<std::int64_t>(camera.width - 1,
                                          static_cast<std::int64_t>(std::ceil((maxX / camera.XToZ() + 0.5) * w)) + 1);
    placed.top = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((0.5 - maxY / camera.YToZ()) * h)) - 1);
    placed.bottom = std::min<std::int64_t>(camera.height - 1,
                                           static_cast<std::int64_t>(std::ceil((0.5 - minY / camera.YToZ()) * h)) + 1);
    return placed;
}

std::uint8_t Shade(std::uint8_t channel, double light) {
    return static_cast<std::uint8_t>(std::lround(channel * light));
}

}  // namespace

std::uint16_t QuantizeDepth(double z) {
    if (!(z > 0.0) || z > Optics::kMaxDepth) {
        return 0;
    }
    return static_cast<std::uint16_t>(z + 0.5);
}

void Renderer::Prepare(const Camera& camera, bool colour) {
    if (!ready || !(camera == prepared)) {
        prepared = camera;
        ready = true;
        roomColoured = false;
        const std::size_t count = std::size_t{camera.width} * camera.height;
        rays.resize(count);
        roomZ.resize(count);
        roomDepth.resize(count);
        const double floorY = -camera.position.y;
        const double wallZ = Room::kWallDistance - camera.position.z;
        Camera plain = camera;
        plain.mirror = false;
        for (std::uint32_t v = 0; v < camera.height; ++v) {
            for (std::uint32_t u = 0; u < camera.width; ++u) {
                const std::size_t i = std::size_t{v} * camera.width + u;
                // A mirrored camera's column u is the exact reflection of the
                // plain camera's column (width - u): mirrored frames are plain
                // frames reflected about the optical axis, bit for bit.
                const Vec3 ray = camera.mirror
                                     ? camera.DirectionToRealWorld(plain.FromProjective(camera.width - u, v, 1.0))
                                     : camera.FromProjective(u, v, 1.0);
                rays[i] = Normalized(ray);
                double z = wallZ;
                if (ray.y < 0.0) {
                    z = std::min(z, floorY / ray.y);
                }
                roomZ[i] = z;
                roomDepth[i] = QuantizeDepth(z);
            }
        }
    }
    if (colour && !roomColoured) {
        roomColoured = true;
        roomRgb.resize(rays.size() * 3);
        const double wallZ = Room::kWallDistance - camera.position.z;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            const Vec3 ray = rays[i] * (1.0 / rays[i].z);
            const double z = roomZ[i];
            std::uint8_t grey = 205;
            Vec3 normal{0.0, 0.0, -1.0};
            if (z < wallZ) {
                const Vec3 room = camera.FromRealWorld(ray * z);
                const auto tileX = static_cast<std::int64_t>(std::floor(room.x / Room::kTileSize));
                const auto tileZ = static_cast<std::int64_t>(std::floor(room.z / Room::kTileSize));
                grey = ((tileX + tileZ) % 2 == 0) ? 180 : 120;
                normal = {0.0, 1.0, 0.0};
            }
            const double light = (0.45 + 0.55 * std::max(0.0, Dot(normal, kLight))) * (1.0 - 0.25 * z / wallZ);
            std::fill_n(roomRgb.begin() + static_cast<std::ptrdiff_t>(i * 3), 3, Shade(grey, light));
        }
    }
}

/// One frame being drawn: what is in it, and how it is to be read.
struct Renderer::Job {
    const Camera& camera;
    Picture picture;
    const Exposure& exposure;
    std::vector<Placed> placed;
    Frame& frame;
};

void Renderer::Render(const std::vector<PersonInView>& people, const std::vector<Solid>& furniture,
                      const Camera& camera, Picture picture, const Exposure& exposure, Frame& frame) {
    Prepare(camera, picture.colour);
    const std::size_t count = rays.size();
    zBuffer.resize(count);
    hits.resize(count);
    Job job{camera, picture, exposure, {}, frame};
    for (const Solid& solid : furniture) {
        job.placed.push_back(Place(camera, solid, 0, {}, false));
    }
    for (const PersonInView& person : people) {
        for (const Solid& solid : person.body.solids) {
            const bool unseen =
                std::find(person.unseen.begin(), person.unseen.end(), solid.material) != person.unseen.end();
            job.placed.push_back(Place(camera, solid, person.id, person.appearance, unseen));
        }
    }
    frame.width = camera.width;
    frame.height = camera.height;
    frame.depth.resize(picture.depth ? count : 0);
    frame.labels.resize(picture.depth ? count : 0);
    frame.rgb.resize(picture.colour ? count * 3 : 0);

    // Rows are drawn independently of each other: in bands, one per core.
    const std::uint32_t bands = std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1,
                                                          std::min<std::uint32_t>(kMostBands, camera.height));
    std::vector<std::jthread> helpers;
    for (std::uint32_t band = 1; band < bands; ++band) {
        helpers.emplace_back(
            [&, band] { DrawRows(job, camera.height * band / bands, camera.height * (band + 1) / bands); });
    }
    DrawRows(job, 0, camera.height / bands);
}

void Renderer::DrawRows(const Job& job, std::uint32_t first, std::uint32_t last) {
    const Camera& camera = job.camera;
    const std::size_t begin = std::size_t{first} * camera.width;
    const std::size_t end = std::size_t{last} * camera.width;
    std::copy(roomZ.begin() + static_cast<std::ptrdiff_t>(begin), roomZ.begin() + static_cast<std::ptrdiff_t>(end),
              zBuffer.begin() + static_cast<std::ptrdiff_t>(begin));
    std::fill(hits.begin() + static_cast<std::ptrdiff_t>(begin), hits.begin() + static_cast<std::ptrdiff_t>(end), -1);
    const double xToZ = camera.XToZ();
    const double yToZ = camera.YToZ();
    for (std::size_t s = 0; s < job.placed.size(); ++s) {
        const Placed& p = job.placed[s];
        for (std::int64_t v = std::max<std::int64_t>(p.top, first); v <= std::min<std::int64_t>(p.bottom, last - 1);
             ++v) {
            const auto [left, right] = Span(p.solid, camera, v, yToZ, xToZ);
            for (std::int64_t u = left; u <= right; ++u) {
                const std::size_t i = static_cast<std::size_t>(v) * camera.width + static_cast<std::size_t>(u);
                const Vec3 ray = rays[i];
                const double t = p.solid.kind == Solid::Kind::Sphere
                                     ? IntersectSphere(ray, p.solid.a, p.solid.radius)
                                     : IntersectCapsule(ray, p.solid.a, p.solid.b, p.solid.radius);
                if (t > 0.0) {
                    const double z = t * ray.z;
                    if (z < zBuffer[i]) {
                        zBuffer[i] = z;
                        hits[i] = static_cast<std::int32_t>(s);
                    }
                }
            }
        }
    }
    if (job.picture.depth) {
        if (job.exposure.realism == Realism::Sensor) {
            Measure(job, first, last);
        } else {
            Exact(job, begin, end);
        }
    }
    if (job.picture.colour) {
        Colour(job, begin, end);
    }
}

void Renderer::Exact(const Job& job, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) {
        const std::int32_t hit = hits[i];
        job.frame.depth[i] = hit < 0 ? roomDepth[i] : QuantizeDepth(zBuffer[i]);
        job.frame.labels[i] = hit < 0 ? 0 : job.placed[static_cast<std::size_t>(hit)].owner;
    }
}

void Renderer::Measure(const Job& job, std::uint32_t first, std::uint32_t last) const {
    const Camera& camera = job.camera;
    const std::uint32_t width = camera.width;
    // A surface the projector cannot light reads nothing. Seen from the
    // projector, to the camera's right, a point lies at plain column
    // u - f b / z; walking a row away from the projector these columns fall,
    // until a nearer surface has already covered them: its shadow, a band on
    // the far side of its edge. The noise and the shadows belong to the plain
    // picture: a mirrored frame is the plain one reflected, flaws and all.
    const double baseline = SensorModel::kProjectorX - camera.position.x;
    const double shift = (width / camera.XToZ()) * baseline / (SensorModel::Focal() * SensorModel::kProjectorX);
    const double* nearest = zBuffer.data();
    const std::int32_t* hit = hits.data();
    std::uint16_t* depths = job.frame.depth.data();
    std::uint16_t* labels = job.frame.labels.data();
    for (std::uint32_t v = first; v < last; ++v) {
        double covered = std::numeric_limits<double>::infinity();
        for (std::uint32_t k = 0; k < width; ++k) {
            const std::uint32_t u = camera.mirror ? k : width - 1 - k;
            const std::uint32_t plain = camera.mirror ? width - u : u;
            const std::size_t i = std::size_t{v} * width + u;
            const double z = nearest[i];
            const double disparity = SensorModel::Disparity(z);
            const double column = plain - disparity * shift;
            const Placed* surface = hit[i] < 0 ? nullptr : &job.placed[static_cast<std::size_t>(hit[i])];
            std::uint16_t depth = 0;
            if (column < covered) {
                covered = column;
                if (z >= SensorModel::kMinDepth && (surface == nullptr || !surface->unseen)) {
                    // Two uniform numbers from one hash: a noise that is
                    // most often small.
                    const std::uint64_t bits =
                        Mix(job.exposure.key ^ ((std::uint64_t{v} * (width + 1) + plain) * 0x9E3779B97F4A7C15ull));
                    const double spread = static_cast<double>(bits >> 32) / 4294967296.0 +
                                          static_cast<double>(bits & 0xFFFFFFFFu) / 4294967296.0 - 1.0;
                    depth = SensorModel::Reading(disparity, SensorModel::kDisparityNoise * spread);
                }
            }
            depths[i] = depth;
            labels[i] = depth == 0 || surface == nullptr ? 0 : surface->owner;
        }
    }
}

void Renderer::Colour(const Job& job, std::size_t begin, std::size_t end) const {
    std::copy(roomRgb.begin() + static_cast<std::ptrdiff_t>(begin * 3),
              roomRgb.begin() + static_cast<std::ptrdiff_t>(end * 3),
              job.frame.rgb.begin() + static_cast<std::ptrdiff_t>(begin * 3));
    const Vec3 light = job.camera.DirectionToRealWorld(kLight);
    for (std::size_t i = begin; i < end; ++i) {
        const std::int32_t hit = hits[i];
        if (hit < 0) {
            continue;
        }
        const Placed& p = job.placed[static_cast<std::size_t>(hit)];
        const Vec3 point = rays[i] * (zBuffer[i] / rays[i].z);
        const Vec3 axis =
            p.solid.kind == Solid::Kind::Sphere ? p.solid.a : ClosestOnSegment(point, p.solid.a, p.solid.b);
        const double shade = 0.35 + 0.65 * std::max(0.0, Dot(Normalized(point - axis), light));
        job.frame.rgb[i * 3 + 0] = Shade(p.colour.r, shade);
        job.frame.rgb[i * 3 + 1] = Shade(p.colour.g, shade);
        job.frame.rgb[i * 3 + 2] = Shade(p.colour.b, shade);
    }
}

std::shared_ptr<const Frame> BlankFrame(std::uint32_t width, std::uint32_t height) {
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    frame->depth.assign(std::size_t{width} * height, 0);
    frame->labels = frame->depth;
    frame->rgb.assign(std::size_t{width} * height * 3, 0);
    return frame;
}

}  // namespace Orvo::VirtualSensor

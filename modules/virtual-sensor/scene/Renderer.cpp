#include "Renderer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>

#include "SensorModel.hpp"

namespace Orvo::VirtualSensor {

namespace {

const Vec3 kLight = Normalized({0.4, 1.0, -0.5});  // room frame, towards the light

/// A solid moved into the camera's real-world frame, with its pixel
/// rectangle and what its intersections need that no ray changes.
struct Placed {
    Solid solid;
    std::uint16_t owner = 0;
    bool unseen = false;  ///< dark or shiny: no depth reading
    Rgb colour;
    std::int64_t left = 0, right = -1, top = 0, bottom = -1;  // inclusive
    double nearZ = 0.0;                                       ///< no point of the solid is nearer the camera
    double radiusInverse = 0.0;
    Vec3 axis;                 ///< b - a
    double axisSquared = 0.0;  ///< |b - a|^2
    double axisInverse = 0.0;  ///< 1 / |b - a|^2, 0 for a sphere
    double axisOffset = 0.0;   ///< (b - a) . -a
    double sideTerm = 0.0;     ///< |b - a|^2 |a|^2 - ((b - a) . a)^2 - r^2 |b - a|^2
    double capA = 0.0;         ///< |a|^2 - r^2
    double capB = 0.0;         ///< |b|^2 - r^2

    void Precompute() {
        const double r2 = solid.radius * solid.radius;
        capA = Dot(solid.a, solid.a) - r2;
        capB = Dot(solid.b, solid.b) - r2;
        radiusInverse = solid.radius > 0.0 ? 1.0 / solid.radius : 0.0;
        nearZ = (solid.kind == Solid::Kind::Capsule ? std::min(solid.a.z, solid.b.z) : solid.a.z) - solid.radius;
        if (solid.kind == Solid::Kind::Capsule) {
            axis = solid.b - solid.a;
            axisSquared = Dot(axis, axis);
            axisInverse = axisSquared > 0.0 ? 1.0 / axisSquared : 0.0;
            axisOffset = -Dot(axis, solid.a);
            sideTerm = axisSquared * Dot(solid.a, solid.a) - axisOffset * axisOffset - r2 * axisSquared;
        }
    }
};

/// Where a ray (X, Y, 1) from the camera meets a solid: at the depth
/// num / den, den > 0, or nowhere in front of the camera when num <= 0. Kept
/// as a fraction so that a miss, or a hit behind what is already seen, costs
/// no division.
struct Meeting {
    double num = -1.0;
    double den = 1.0;
};

/// The ray meets a sphere: `dc` is the ray's dot product with the centre,
/// `dd` with itself, `cap` is |centre|^2 - r^2.
Meeting MeetSphere(double dc, double dd, double cap) {
    const double h = dc * dc - dd * cap;
    if (h < 0.0) {
        return {};
    }
    return {dc - std::sqrt(h), dd};
}

/// The ray meets a placed capsule: `bard`, `da` and `db` are its dot products
/// with the axis and the two ends, `dd` with itself.
Meeting MeetCapsule(const Placed& p, double bard, double da, double db, double dd) {
    const double qa = p.axisSquared * dd - bard * bard;
    if (qa <= 1e-9 * p.axisSquared * dd) {
        // Looking along the axis: only the nearer end cap can be hit first.
        const Meeting ma = MeetSphere(da, dd, p.capA);
        const Meeting mb = MeetSphere(db, dd, p.capB);
        if (ma.num <= 0.0) {
            return mb;
        }
        return mb.num <= 0.0 || ma.num < mb.num ? ma : mb;
    }
    const double qb = -p.axisSquared * da - p.axisOffset * bard;
    const double h = qb * qb - qa * p.sideTerm;
    if (h < 0.0) {
        return {};
    }
    const double num = -qb - std::sqrt(h);
    const double along = p.axisOffset * qa + num * bard;  // how far along the axis, times qa
    if (along > 0.0 && along < p.axisSquared * qa) {
        return {num, qa};
    }
    return along <= 0.0 ? MeetSphere(da, dd, p.capA) : MeetSphere(db, dd, p.capB);
}

void Bound(Vec3 centre, double radius, double& minX, double& maxX, double& minY, double& maxY) {
    const double nearInverse = 1.0 / std::max(centre.z - radius, 1.0);
    const double farInverse = 1.0 / std::max(centre.z + radius, 1.0);
    for (double x : {centre.x - radius, centre.x + radius}) {
        for (double inverse : {nearInverse, farInverse}) {
            minX = std::min(minX, x * inverse);
            maxX = std::max(maxX, x * inverse);
        }
    }
    for (double y : {centre.y - radius, centre.y + radius}) {
        for (double inverse : {nearInverse, farInverse}) {
            minY = std::min(minY, y * inverse);
            maxY = std::max(maxY, y * inverse);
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
    placed.Precompute();
    return placed;
}

/// A channel lit by `light` in [0, 1], rounded.
std::uint8_t Shade(std::uint8_t channel, double light) {
    return static_cast<std::uint8_t>(channel * light + 0.5);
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
        columnX.resize(camera.width);
        rowY.resize(camera.height);
        roomZ.resize(camera.height);
        roomDepth.resize(camera.height);
        roomDisparity.resize(camera.height);
        Camera plain = camera;
        plain.mirror = false;
        for (std::uint32_t u = 0; u < camera.width; ++u) {
            // A mirrored camera's column u is the exact reflection of the
            // plain camera's column (width - u): mirrored frames are plain
            // frames reflected about the optical axis, bit for bit.
            columnX[u] = camera.mirror ? camera.DirectionToRealWorld(plain.FromProjective(camera.width - u, 0, 1.0)).x
                                       : camera.FromProjective(u, 0, 1.0).x;
        }
        const double floorY = -camera.position.y;
        const double wallZ = Room::kWallDistance - camera.position.z;
        for (std::uint32_t v = 0; v < camera.height; ++v) {
            rowY[v] = camera.FromProjective(0.0, v, 1.0).y;
            // The camera is level and faces the back wall: the rays of a row
            // meet the floor, or the wall, all at the same depth.
            const double z = rowY[v] < 0.0 ? std::min(wallZ, floorY / rowY[v]) : wallZ;
            roomZ[v] = z;
            roomDepth[v] = QuantizeDepth(z);
            roomDisparity[v] = SensorModel::Disparity(z);
        }
    }
    if (colour && !roomColoured) {
        roomColoured = true;
        roomRgb.resize(std::size_t{camera.width} * camera.height * 3);
        const double wallZ = Room::kWallDistance - camera.position.z;
        for (std::uint32_t v = 0; v < camera.height; ++v) {
            const double z = roomZ[v];
            for (std::uint32_t u = 0; u < camera.width; ++u) {
                std::uint8_t grey = 205;
                Vec3 normal{0.0, 0.0, -1.0};
                if (z < wallZ) {
                    const Vec3 room = camera.FromRealWorld(Vec3{columnX[u], rowY[v], 1.0} * z);
                    const auto tileX = static_cast<std::int64_t>(std::floor(room.x / Room::kTileSize));
                    const auto tileZ = static_cast<std::int64_t>(std::floor(room.z / Room::kTileSize));
                    grey = ((tileX + tileZ) % 2 == 0) ? 180 : 120;
                    normal = {0.0, 1.0, 0.0};
                }
                const double light = (0.45 + 0.55 * std::max(0.0, Dot(normal, kLight))) * (1.0 - 0.25 * z / wallZ);
                std::fill_n(roomRgb.begin() + static_cast<std::ptrdiff_t>((std::size_t{v} * camera.width + u) * 3), 3,
                            Shade(grey, light));
            }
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
    const std::size_t count = std::size_t{camera.width} * camera.height;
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
    // Nearest first: a pixel already nearer than all of a solid skips it.
    std::stable_sort(job.placed.begin(), job.placed.end(),
                     [](const Placed& a, const Placed& b) { return a.nearZ < b.nearZ; });
    frame.width = camera.width;
    frame.height = camera.height;
    // Every pixel asked for is written below: a frame used before keeps its
    // buffers and is not cleared first.
    frame.depth.resize(picture.depth ? count : 0);
    frame.labels.resize(picture.depth ? count : 0);
    frame.labelled.resize(picture.depth ? camera.height : 0);
    frame.rgb.resize(picture.colour ? count * 3 : 0);

    // Rows are drawn independently of each other: in bands, one per core.
    const std::uint32_t bands = std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1,
                                                          std::min<std::uint32_t>(kMostBands, camera.height));
    workers.Run(bands, [&](std::uint32_t band) {
        DrawRows(job, camera.height * band / bands, camera.height * (band + 1) / bands);
    });
}

void Renderer::DrawRows(const Job& job, std::uint32_t first, std::uint32_t last) const {
    // A row at a time, start to finish, so that what it needs stays in the
    // nearest cache: the nearest surface of each pixel and which
    // solid that is.
    const Camera& camera = job.camera;
    const std::uint32_t width = camera.width;
    std::vector<double> nearest(width);
    std::vector<std::int32_t> hit(width);
    const double xToZ = camera.XToZ();
    const double yToZ = camera.YToZ();
    const double shift = ShadowShift(camera);
    for (std::uint32_t v = first; v < last; ++v) {
        // Where nothing has been hit the room is seen, at the row's depth;
        // `nearest` counts only where something has.
        const double roomRowZ = roomZ[v];
        std::fill(hit.begin(), hit.end(), -1);
        // The ray of column u is (X_u, Y, 1): what a solid's dot products with
        // it share along the row is worked out once per row.
        const double y = rowY[v];
        const double rowSquared = y * y + 1.0;
        for (std::size_t s = 0; s < job.placed.size(); ++s) {
            const Placed& p = job.placed[s];
            if (v < p.top || v > p.bottom) {
                continue;
            }
            const auto [left, right] = Span(p.solid, camera, v, yToZ, xToZ);
            const Vec3& a = p.solid.a;
            const Vec3& b = p.solid.b;
            const double rowA = a.y * y + a.z;
            const double rowB = b.y * y + b.z;
            const double rowAxis = p.axis.y * y + p.axis.z;
            const bool sphere = p.solid.kind == Solid::Kind::Sphere;
            for (std::int64_t u = left; u <= right; ++u) {
                const auto c = static_cast<std::size_t>(u);
                const double seen = hit[c] < 0 ? roomRowZ : nearest[c];
                if (seen <= p.nearZ) {
                    continue;
                }
                const double x = columnX[c];
                const double dd = x * x + rowSquared;
                const double da = a.x * x + rowA;
                const Meeting m = sphere ? MeetSphere(da, dd, p.capA)
                                         : MeetCapsule(p, p.axis.x * x + rowAxis, da, b.x * x + rowB, dd);
                if (m.num > 0.0 && m.num < seen * m.den) {
                    nearest[c] = m.num / m.den;
                    hit[c] = static_cast<std::int32_t>(s);
                }
            }
        }
        if (job.picture.depth) {
            if (job.exposure.realism == Realism::Sensor) {
                Measure(job, v, shift, nearest.data(), hit.data());
            } else {
                Exact(job, v, nearest.data(), hit.data());
            }
        }
        if (job.picture.colour) {
            Colour(job, v, nearest.data(), hit.data());
        }
    }
}

void Renderer::Exact(const Job& job, std::uint32_t v, const double* nearest, const std::int32_t* hit) const {
    const std::uint32_t width = job.camera.width;
    const std::size_t row = std::size_t{v} * width;
    std::uint16_t* depths = job.frame.depth.data() + row;
    std::uint16_t* labels = job.frame.labels.data() + row;
    std::uint32_t first = width;
    std::uint32_t last = 0;
    for (std::uint32_t u = 0; u < width; ++u) {
        depths[u] = hit[u] < 0 ? roomDepth[v] : QuantizeDepth(nearest[u]);
        labels[u] = hit[u] < 0 ? 0 : job.placed[static_cast<std::size_t>(hit[u])].owner;
        if (labels[u] != 0) {
            first = std::min(first, u);
            last = u + 1;
        }
    }
    job.frame.labelled[v] = first < last ? std::pair{first, last} : std::pair{0u, 0u};
}

double Renderer::ShadowShift(const Camera& camera) {
    // Seen from the projector, to the camera's right, a point lies at plain
    // column u - f b / z: this is the f b of the picture's columns, over the
    // native disparity.
    const double baseline = SensorModel::kProjectorX - camera.position.x;
    return (camera.width / camera.XToZ()) * baseline / (SensorModel::Focal() * SensorModel::kProjectorX);
}

void Renderer::Measure(const Job& job, std::uint32_t v, double shift, const double* nearest,
                       const std::int32_t* hit) const {
    // A surface the projector cannot light reads nothing. Walking a row away
    // from the projector, the columns at which the projector sees its points
    // fall, until a nearer surface has already covered them: its shadow, a
    // band on the far side of its edge. The noise and the shadows belong to
    // the plain picture: a mirrored frame is the plain one reflected, flaws
    // and all.
    const Camera& camera = job.camera;
    const std::uint32_t width = camera.width;
    const std::size_t row = std::size_t{v} * width;
    std::uint16_t* depths = job.frame.depth.data() + row;
    std::uint16_t* labels = job.frame.labels.data() + row;
    const double focalBaseline = SensorModel::Focal() * SensorModel::kProjectorX;
    const double roomRowDisparity = roomDisparity[v];
    const std::int8_t* noise = SensorModel::NoiseRow(job.exposure.key, v);
    constexpr double kNoise = SensorModel::kDisparityNoise * SensorModel::kNoiseUnit;
    const SensorModel::Reader read;
    // One loop for each way of walking the row, so that neither tests the mirror per pixel.
    std::uint32_t first = width;
    std::uint32_t last = 0;
    const auto walk = [&](auto mirrored) {
        double covered = std::numeric_limits<double>::infinity();
        for (std::uint32_t k = 0; k < width; ++k) {
            const std::uint32_t u = mirrored ? k : width - 1 - k;
            const std::uint32_t plain = mirrored ? width - u : u;
            // The room is far and its disparities are known; only people and
            // furniture need a division.
            double disparity = roomRowDisparity;
            bool readable = true;
            std::uint16_t owner = 0;
            if (const std::int32_t h = hit[u]; h >= 0) {
                const Placed& surface = job.placed[static_cast<std::size_t>(h)];
                disparity = focalBaseline / nearest[u];
                readable = nearest[u] >= SensorModel::kMinDepth && !surface.unseen;
                owner = surface.owner;
            }
            const double column = static_cast<double>(static_cast<std::int32_t>(plain)) - disparity * shift;
            const bool lit = column < covered;
            covered = std::min(column, covered);
            const std::uint16_t depth = lit && readable ? read(disparity, kNoise * noise[plain]) : std::uint16_t{0};
            depths[u] = depth;
            labels[u] = depth != 0 ? owner : std::uint16_t{0};
            if (labels[u] != 0) {
                first = std::min(first, u);
                last = std::max(last, u + 1);
            }
        }
    };
    if (camera.mirror) {
        walk(std::true_type{});
    } else {
        walk(std::false_type{});
    }
    job.frame.labelled[v] = first < last ? std::pair{first, last} : std::pair{0u, 0u};
}

void Renderer::Colour(const Job& job, std::uint32_t v, const double* nearest, const std::int32_t* hit) const {
    const std::uint32_t width = job.camera.width;
    const std::size_t row = std::size_t{v} * width;
    std::uint8_t* rgb = job.frame.rgb.data() + row * 3;
    std::copy_n(roomRgb.begin() + static_cast<std::ptrdiff_t>(row * 3), std::size_t{width} * 3, rgb);
    const Vec3 light = job.camera.DirectionToRealWorld(kLight);
    for (std::uint32_t u = 0; u < width; ++u) {
        if (hit[u] < 0) {
            continue;
        }
        const Placed& p = job.placed[static_cast<std::size_t>(hit[u])];
        const double z = nearest[u];
        const Vec3 point{columnX[u] * z, rowY[v] * z, z};
        // The surface's normal: away from the nearest point of the solid's
        // axis, which is a radius away.
        Vec3 axis = p.solid.a;
        if (p.solid.kind == Solid::Kind::Capsule) {
            axis = p.solid.a + p.axis * std::clamp(Dot(point - p.solid.a, p.axis) * p.axisInverse, 0.0, 1.0);
        }
        const double shade = 0.35 + 0.65 * std::max(0.0, Dot(point - axis, light) * p.radiusInverse);
        rgb[u * 3 + 0] = Shade(p.colour.r, shade);
        rgb[u * 3 + 1] = Shade(p.colour.g, shade);
        rgb[u * 3 + 2] = Shade(p.colour.b, shade);
    }
}

void Bands::Run(std::uint32_t count, const std::function<void(std::uint32_t)>& draw) {
    std::uint32_t helped = 0;
    {
        std::lock_guard lock(mutex);
        try {
            while (threads.size() + 1 < count) {
                const auto band = static_cast<std::uint32_t>(threads.size() + 1);
                threads.emplace_back([this, band](const std::stop_token& stop) { Serve(stop, band); });
            }
        } catch (const std::system_error&) {
            // No thread to be had: this thread draws the bands that have none.
        }
        helped = std::min<std::uint32_t>(count - 1, static_cast<std::uint32_t>(threads.size()));
        job = &draw;
        bands = helped + 1;
        pending = helped;
        failure = nullptr;
        ++generation;
    }
    wake.notify_all();
    std::exception_ptr own;
    try {
        draw(0);
        for (std::uint32_t band = helped + 1; band < count; ++band) {
            draw(band);
        }
    } catch (...) {
        own = std::current_exception();
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return pending == 0; });
    job = nullptr;
    if (own) {
        std::rethrow_exception(own);
    }
    if (failure) {
        std::rethrow_exception(std::exchange(failure, nullptr));
    }
}

void Bands::Serve(const std::stop_token& stop, std::uint32_t band) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    while (wake.wait(lock, stop, [&] { return generation != seen; })) {
        seen = generation;
        if (band >= bands) {
            continue;
        }
        const auto* draw = job;
        lock.unlock();
        std::exception_ptr caught;
        try {
            (*draw)(band);
        } catch (...) {
            caught = std::current_exception();
        }
        lock.lock();
        if (caught && !failure) {
            failure = caught;
        }
        if (--pending == 0) {
            done.notify_one();
        }
    }
}

std::shared_ptr<Frame> FramePool::Take(std::size_t pixels, Picture picture) {
    std::unique_ptr<Frame> frame;
    {
        std::lock_guard lock(mutex);
        const auto fits = std::find_if(free.begin(), free.end(), [&](const std::unique_ptr<Frame>& f) {
            return f->depth.size() == (picture.depth ? pixels : 0) &&
                   f->rgb.size() == (picture.colour ? pixels * 3 : 0);
        });
        if (fits != free.end()) {
            frame = std::move(*fits);
            free.erase(fits);
        }
    }
    if (!frame) {
        frame = std::make_unique<Frame>();
    }
    return {frame.release(), [pool = weak_from_this()](Frame* back) {
                std::unique_ptr<Frame> owned(back);
                if (const auto alive = pool.lock()) {
                    alive->Give(std::move(owned));
                }
            }};
}

void FramePool::Give(std::unique_ptr<Frame> frame) {
    std::lock_guard lock(mutex);
    if (free.size() < kKept) {
        free.push_back(std::move(frame));
    }
}

std::shared_ptr<const Frame> BlankFrame(std::uint32_t width, std::uint32_t height) {
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    frame->depth.assign(std::size_t{width} * height, 0);
    frame->labels = frame->depth;
    frame->labelled.assign(height, {0, 0});
    frame->rgb.assign(std::size_t{width} * height * 3, 0);
    return frame;
}

}  // namespace Orvo::VirtualSensor

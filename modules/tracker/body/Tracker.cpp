/*
 * Turns each depth frame into a label map, a list of users and their skeletons, and keeps the
 * state that links one frame to the next. Update runs the steps in a fixed order: check the map,
 * resize the per-pixel buffers, refit the floor, then Segment, Calibrate and Skeletons. Each step
 * reads what the one before it wrote into a Person: Segment sets visibility, extent and pixel
 * counts; Calibrate turns those into a body height; Skeletons fits poses from the labels and that
 * height. The public requests (RequestCalibration, AbortCalibration, StartTracking and the rest)
 * only change a Person's state, and that state takes effect during the next Update.
 */
#include "Tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Floor.hpp"
#include "Pose.hpp"

namespace Orvo::Tracker {

namespace {

/// What one connected part of the picture holds.
struct Part {
    // All pixels of a part share one kind, because Segment joins only neighbours of equal kind.
    // count is never zero for a part that exists, since its root pixel is always added.
    std::uint32_t count = 0;
    double sumX = 0, sumY = 0, sumZ = 0;
    double minX = std::numeric_limits<double>::max(), maxX = std::numeric_limits<double>::lowest();
    double top = std::numeric_limits<double>::lowest();  ///< highest point above the floor (or Y)
    std::uint32_t minU = std::numeric_limits<std::uint32_t>::max(), maxU = 0;
    bool came = false;        ///< nearer than anything seen there before
    std::uint16_t user = 0;   ///< the one user it is, when only one
    int users = 0;            ///< how many users it was given to

    // Keeps running sums and extents only, so a part of any size costs a fixed amount of memory.
    // `above` is the height over the floor, or the point's y when no floor is known.
    void Add(std::uint32_t u, Vec3 p, double above) {
        ++count;
        sumX += p.x;
        sumY += p.y;
        sumZ += p.z;
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        top = std::max(top, above);
        minU = std::min(minU, u);
        maxU = std::max(maxU, u);
    }
    [[nodiscard]] Vec3 Centre() const { return Vec3{sumX, sumY, sumZ} * (1.0 / count); }
};

/// Whole-number statistics of one user's pixels in a frame.
struct Seen {
    // Built only from pixels written to the label map under this user's id. It is what Segment
    // copies into the Person at the end of the frame.
    std::uint32_t count = 0;
    double sumX = 0, sumY = 0, sumZ = 0;
    double top = std::numeric_limits<double>::lowest();
    double bottom = std::numeric_limits<double>::max();
    std::uint32_t minU = std::numeric_limits<std::uint32_t>::max(), maxU = 0;
    std::uint32_t minV = std::numeric_limits<std::uint32_t>::max(), maxV = 0;
};

/// Fewer pixels than this say nothing of a body.
constexpr std::uint32_t kFewestPixels = 50;

// Path halving: each step points a node at its grandparent. An index never points to a larger one,
// because Join always keeps the smaller root and halving only moves a pointer further down.
std::uint32_t Root(std::vector<std::uint32_t>& parent, std::uint32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// The root of every set is therefore its smallest pixel index. Segment's two-pass numbering relies
// on this.
void Join(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    a = Root(parent, a);
    b = Root(parent, b);
    if (a != b) {
        parent[std::max(a, b)] = std::min(a, b);
    }
}

// Takes its own copy, so nth_element can reorder it freely. With an even count it returns the
// upper of the two middle values; for 4 heights that is the third smallest. The caller must pass
// at least one value.
double Median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The size text is built first so that every refusal can name it. Each check throws Refused, so
// nothing after it reads a map without pixels or with an unusable scale.
void Validate(const DepthImage& image) {
    const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
    if (image.width == 0 || image.height == 0) {
        throw Refused("a depth map of " + size + " pixels has nothing to read");
    }
    if (image.width > kLargestSide || image.height > kLargestSide) {
        throw Refused("a depth map of " + size + " pixels is larger than the tracker reads (each side at most " +
                      std::to_string(kLargestSide) + ")");
    }
    if (image.depth == nullptr) {
        throw Refused("a depth map of " + size + " pixels came without its pixels");
    }
    if (!(image.xToZ > 0.0 && image.xToZ < 100.0 && image.yToZ > 0.0 && image.yToZ < 100.0)) {
        throw Refused("a depth map whose field of view is not between 0 and 180 degrees cannot be turned into points");
    }
}

}  // namespace

// Must run before Segment, because background, parent and kind are indexed by width × height. The
// learnt background depth and the floor belong to the old picture and are reset; users are kept.
void Tracker::Reshape(const DepthImage& image) {
    if (image.width == width && image.height == height) {
        return;
    }
    // A new mode: what was learnt of the picture no longer applies; the
    // people, in real-world coordinates, still do.
    width = image.width;
    height = image.height;
    const std::size_t n = std::size_t{width} * height;
    background.assign(n, 0);
    parent.assign(n, 0);
    kind.assign(n, 0);
    floor.reset();
}

// The order matters. The floor is found before Segment, which uses it for heights. Segment writes
// the labels and per-user extents that Calibrate and Skeletons read.
Frame Tracker::Update(const DepthImage& image, std::vector<Event>& events) {
    Validate(image);
    if (image.timestamp < lastTimestamp) {
        // Time went back (a recording started over): these frames do not
        // follow the last ones, so nobody is carried over.
        for (auto& [id, person] : users) {
            if (person.calibration == CalibrationState::Calibrating) {
                // A user who was mid-calibration is told it ended before being reported lost, the
                // same order Segment uses when it drops someone.
                events.push_back({Event::Kind::CalibrationEnd, id, CalibrationResult::NoUser});
            }
            events.push_back({Event::Kind::Lost, id});
        }
        users.clear();
    }
    lastTimestamp = image.timestamp;
    Reshape(image);
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.timestamp = image.timestamp;
    frame.labels.assign(std::size_t{width} * height, 0);
    // The previous floor is passed in, so FindFloor can build on it from frame to frame.
    floor = FindFloor(image, floor);
    frame.floor = floor;
    Segment(image, frame, events);
    Calibrate(image, frame, events);
    Skeletons(image, frame);
    return frame;
}

// Classifies pixels against the room seen before, merges agreeing neighbours into parts, and gives
// parts to users near where they are predicted to be. It then creates users for new bodies, writes
// the label map, and updates each Person, adding events as it goes.
void Tracker::Segment(const DepthImage& image, Frame& frame, std::vector<Event>& events) {
    const std::uint32_t w = width;
    const std::uint32_t h = height;
    const std::uint64_t now = image.timestamp;
    // The height of pixel (u, v) at depth z above the floor is z (cu[u] + cv[v]) - k.
    std::vector<double> cu(w), cv(h);
    // Height = dot(point - floor.point, normal). Split by column and row, it costs one multiply
    // and one subtract per pixel.
    double k = 0.0;
    if (floor) {
        for (std::uint32_t u = 0; u < w; ++u) {
            cu[u] = floor->normal.x * (u / static_cast<double>(w) - 0.5) * image.xToZ + floor->normal.z;
        }
        for (std::uint32_t v = 0; v < h; ++v) {
            cv[v] = floor->normal.y * (0.5 - v / static_cast<double>(h)) * image.yToZ;
        }
        k = Dot(floor->point, floor->normal);
    }
    // A pixel's point is (across[u] z, upward[v] z, z): no division per pixel.
    std::vector<double> across(w), upward(h);
    for (std::uint32_t u = 0; u < w; ++u) {
        // The depth-1 point's x is taken from column u alone and y from row v alone. The per-pixel
        // point is then just these scales times z.
        across[u] = image.Point(u, 0, 1.0).x;
    }
    for (std::uint32_t v = 0; v < h; ++v) {
        upward[v] = image.Point(0, v, 1.0).y;
    }
    const auto above = [&](std::uint32_t u, std::uint32_t v, double z, Vec3 p) {
        return floor ? z * (cu[u] + cv[v]) - k : p.y;
    };

    // Kinds: 0 nothing (no reading, floor), 1 the room as seen before, 2 nearer than ever seen there.
    const std::uint16_t* depth = image.depth;
    for (std::uint32_t v = 0; v < h; ++v) {
        for (std::uint32_t u = 0; u < w; ++u) {
            const std::size_t i = std::size_t{v} * w + u;
            const std::uint16_t z = depth[i];
            parent[i] = static_cast<std::uint32_t>(i);
            if (z == 0) {
                kind[i] = 0;
                continue;
            }
            const double tolerance = DepthTolerance(z);
            // Never read here before, or nearer than ever: something came.
            const bool nearer = background[i] == 0 || z + 2.0 * tolerance + 40.0 < background[i];
            // Because it keeps the maximum, whoever stands still from the first frame becomes
            // background. Such people are kind 1 and are only claimed through bodyLike.
            background[i] = std::max(background[i], z);
            if (floor) {
                const double height = z * (cu[u] + cv[v]) - k;
                // Pixels within 35 mm plus 0.3 tolerance of the plane count as floor. They are
                // dropped from every part, although they still update the background.
                if (height < 35.0 + 0.3 * tolerance) {
                    kind[i] = 0;
                    continue;
                }
            }
            kind[i] = nearer ? 2 : 1;
        }
    }
    // Neighbours of one kind whose depths agree are one part.
    for (std::uint32_t v = 0; v < h; ++v) {
        for (std::uint32_t u = 0; u < w; ++u) {
            const std::size_t i = std::size_t{v} * w + u;
            if (kind[i] == 0) {
                continue;
            }
            const double z = depth[i];
            const double tolerance = 1.5 * DepthTolerance(z);
            // Looking only at the left and upper neighbours is enough for 4-connected parts in one
            // raster pass.
            if (u > 0 && kind[i - 1] == kind[i] && std::abs(z - depth[i - 1]) < tolerance) {
                Join(parent, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - 1));
            }
            if (v > 0 && kind[i - w] == kind[i] && std::abs(z - depth[i - w]) < tolerance) {
                Join(parent, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - w));
            }
        }
    }
    // The parts, numbered: roots come before their members (Join keeps the
    // smaller), so one pass in order flattens, and a second numbers.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    const std::size_t n = std::size_t{w} * h;
    for (std::size_t i = 0; i < n; ++i) {
        // Every parent is at or below its own index. In index order, parent[parent[i]] has
        // therefore already been flattened to its root, so one pass gives each pixel its root.
        // Pixels of kind 0 are marked kNone.
        parent[i] = kind[i] == 0 ? kNone : parent[parent[i]];
    }
    std::vector<Part> parts;
    for (std::uint32_t v = 0; v < h; ++v) {
        for (std::uint32_t u = 0; u < w; ++u) {
            const std::size_t i = std::size_t{v} * w + u;
            if (parent[i] == kNone) {
                continue;
            }
            // A root is met before any of its members, so it takes the next part number first. Its
            // members then read that number through their root's slot. A member's parent is always
            // smaller than its own index, so this test is never true for a member.
            if (parent[i] == i) {
                parent[i] = static_cast<std::uint32_t>(parts.size());
                parts.emplace_back();
            } else {
                parent[i] = parent[parent[i]];
            }
            const double z = depth[i];
            const Vec3 p{across[u] * z, upward[v] * z, z};
            Part& part = parts[parent[i]];
            part.Add(u, p, above(u, v, z, p));
            // The same value for every pixel of the part, so overwriting it each time is harmless.
            part.came = kind[i] == 2;
        }
    }

    // Which parts are people: enough pixels to say anything, big enough to be seen, narrower than a wall,
    // lower than a ceiling; a new one reaches higher than a stool.
    const auto pixelArea = [&](double z) { return (z * image.xToZ / w) * (z * image.yToZ / h); };
    const auto bodyLike = [&](const Part& part) {
        const double z = part.sumZ / part.count;
        // The conditions are at least 50 pixels, at least 0.03 m² of surface, at most 1.6 m wide,
        // and, with a floor, no higher than 2.6 m.
        return part.count >= kFewestPixels && part.count * pixelArea(z) >= 30'000.0 && part.maxX - part.minX <= 1600.0 &&
               (!floor || part.top <= 2600.0);
    };
    const auto newBodyLike = [&](const Part& part) {
        // With a floor, a new body must reach 0.9 m up. Without one, it must cover 0.15 m²
        // instead.
        return bodyLike(part) && (floor ? part.top >= 900.0 : part.count * pixelArea(part.sumZ / part.count) >= 150'000.0);
    };

    // Each part goes to the users around it, where they were and moving as
    // they moved: a body-like part to all of them (people touching), a
    // smaller one (an arm or leg cut off by a nearer limb) to the nearest.
    // What was always there (the room) is nobody's, but for people standing
    // still since the first frame.
    std::map<std::uint16_t, Vec3> predicted;
    for (const auto& [id, person] : users) {
        // Timestamps are in microseconds and velocity in mm per second. The look-ahead is capped
        // at 0.3 s. Example: 100 ms since last seen at 1000 mm/s moves the prediction 100 mm.
        const double ahead = std::min<double>(static_cast<double>(now - std::min(now, person.lastSeen)), 300'000.0) / 1e6;
        predicted[id] = person.centre + person.velocity * ahead;
    }
    std::vector<std::vector<std::uint16_t>> around(parts.size());
    for (std::uint32_t index = 0; index < parts.size(); ++index) {
        Part& part = parts[index];
        const bool body = bodyLike(part);
        // Room-coloured parts are considered only if they are body-like, so a still person stays
        // claimed. Scraps under 8 pixels are never assigned.
        if ((!part.came && !body) || part.count < 8) {
            continue;
        }
        const Vec3 centre = part.Centre();
        double nearest = std::numeric_limits<double>::max();
        for (const auto& [id, at] : predicted) {
            // dx is the sideways gap from the predicted centre to the part's x range, or 0 inside
            // it. Height plays no part in the distance. Example: range 100..500 with x = 700 gives
            // dx 200.
            const double dx = std::max({0.0, part.minX - at.x, at.x - part.maxX});
            const double distance = std::hypot(dx, centre.z - at.z);
            // Someone hidden may come back anywhere behind what hid them.
            const double reach = (body ? 700.0 : 500.0) + (users.at(id).visible ? 0.0 : 300.0);
            if (distance > reach) {
                continue;
            }
            // users is a std::map, so a body part's candidate list is in ascending id order, and
            // front() is the lowest id.
            if (body) {
                around[index].push_back(id);
            } else if (distance < nearest) {
                nearest = distance;
                around[index] = {id};
            }
        }
        part.users = static_cast<int>(around[index].size());
        part.user = around[index].empty() ? 0 : around[index].front();
    }
    // A body-like part that came and that nobody went to is someone new;
    // the largest first, so that a limb cut off beside a new body joins it.
    std::vector<std::uint32_t> unclaimed;
    for (std::uint32_t index = 0; index < parts.size(); ++index) {
        // Only parts that came count here, but they need not be body-like. Limbs are kept so they
        // can join a body made new this frame.
        if (parts[index].users == 0 && parts[index].came && parts[index].count >= 8) {
            unclaimed.push_back(index);
        }
    }
    // Largest first, so a new body is created before its smaller pieces look for it. Parts of
    // equal size may be taken in either order.
    std::sort(unclaimed.begin(), unclaimed.end(),
              [&](std::uint32_t a, std::uint32_t b) { return parts[a].count > parts[b].count; });
    std::vector<std::uint16_t> fresh;
    for (const std::uint32_t index : unclaimed) {
        Part& part = parts[index];
        const Vec3 centre = part.Centre();
        for (const std::uint16_t id : fresh) {
            const Vec3 at = predicted[id];
            const double dx = std::max({0.0, part.minX - at.x, at.x - part.maxX});
            // A piece within 500 mm of someone created earlier in this loop joins them instead of
            // being tested as a body.
            if (std::hypot(dx, centre.z - at.z) < 500.0) {
                part.user = id;
                part.users = 1;
                around[index] = {id};
                break;
            }
        }
        // A part that is not a new body, or arrives when kMostUsers are already tracked, stays
        // unlabelled.
        if (part.users != 0 || !newBodyLike(part) || users.size() >= kMostUsers) {
            continue;
        }
        // The lowest free id from 1 is reused; 0 in the label map means nobody.
        std::uint16_t id = 1;
        while (users.contains(id)) {
            ++id;
        }
        Person& person = users[id];
        person.centre = centre;
        person.lastSeen = now;
        // Pieces later in the loop measure against this centre, since the new user has no velocity
        // yet.
        predicted[id] = centre;
        fresh.push_back(id);
        part.user = id;
        part.users = 1;
        around[index] = {id};
        events.push_back({Event::Kind::New, id});
    }

    // The label map; a part shared by people touching goes to the nearest of them.
    std::map<std::uint16_t, Seen> seen;
    for (std::uint32_t v = 0; v < h; ++v) {
        for (std::uint32_t u = 0; u < w; ++u) {
            const std::size_t i = std::size_t{v} * w + u;
            if (parent[i] == kNone) {
                continue;
            }
            const Part& part = parts[parent[i]];
            if (part.users == 0) {
                continue;
            }
            const double z = depth[i];
            const Vec3 p{across[u] * z, upward[v] * z, z};
            std::uint16_t id = part.user;
            // For a part shared by people touching, each pixel is decided separately. Squared
            // distances are compared, so no root is needed.
            if (part.users > 1) {
                double best = std::numeric_limits<double>::max();
                for (const std::uint16_t candidate : around[parent[i]]) {
                    const Vec3 at = predicted[candidate];
                    const double distance = (p.x - at.x) * (p.x - at.x) + (p.z - at.z) * (p.z - at.z);
                    if (distance < best) {
                        best = distance;
                        id = candidate;
                    }
                }
            }
            frame.labels[i] = id;
            Seen& s = seen[id];
            ++s.count;
            s.sumX += p.x;
            s.sumY += p.y;
            s.sumZ += p.z;
            const double height = above(u, v, z, p);
            s.top = std::max(s.top, height);
            s.bottom = std::min(s.bottom, height);
            s.minU = std::min(s.minU, u);
            s.maxU = std::max(s.maxU, u);
            s.minV = std::min(s.minV, v);
            s.maxV = std::max(s.maxV, v);
        }
    }

    // Who is seen, who went, who came back, who is gone for good.
    for (auto it = users.begin(); it != users.end();) {
        const std::uint16_t id = it->first;
        Person& person = it->second;
        const auto found = seen.find(id);
        // A user created in this frame has lastSeen equal to now but no pixels yet. This tells
        // them apart from someone coming back, so no ReEnter is raised for them.
        const bool isNew = person.lastSeen == now && !person.visible && person.pixels == 0;
        if (found != seen.end()) {
            const Seen& s = found->second;
            const Vec3 centre = Vec3{s.sumX, s.sumY, s.sumZ} * (1.0 / s.count);
            // A centre that moves because more or less of the body shows is no motion.
            const bool alike = s.count * 10 >= person.pixels * 7 && s.count * 7 <= person.pixels * 10;
            if (person.visible && alike && now > person.lastSeen) {
                const Vec3 velocity = (centre - person.centre) * (1e6 / static_cast<double>(now - person.lastSeen));
                // Averaging with the old velocity at weight 1/2 damps jitter from one frame to the
                // next.
                person.velocity = person.velocity * 0.5 + velocity * 0.5;
            } else {
                person.velocity = person.velocity * 0.5;
            }
            if (!person.visible && !isNew) {
                events.push_back({Event::Kind::ReEnter, id});
            }
            person.centre = centre;
            person.lastSeen = now;
            person.visible = true;
            person.pixels = s.count;
            // Set when the body touches the first three or last three columns. It decides how long
            // the user is kept after they vanish.
            person.leftAtSide = s.minU <= 2 || s.maxU + 3 >= w;
            person.top = s.top;
            person.bottom = s.bottom;
            // Head and feet count as seen only when they are clear of the top two and bottom two
            // rows. Calibrate relies on this.
            person.headInView = s.minV > 1;
            person.feetInView = s.maxV + 2 < h;
            ++it;
            continue;
        }
        if (person.visible) {
            events.push_back({Event::Kind::Exit, id});
        }
        person.visible = false;
        person.pixels = 0;
        const std::uint64_t keep = person.leftAtSide ? kKeepGoneAtSide : kKeepHidden;
        // min() keeps the subtraction from wrapping if lastSeen were later than now.
        if (now - std::min(now, person.lastSeen) <= keep) {
            ++it;
            continue;
        }
        if (person.calibration == CalibrationState::Calibrating) {
            events.push_back({Event::Kind::CalibrationEnd, id, CalibrationResult::NoUser});
        }
        events.push_back({Event::Kind::Lost, id});
        it = users.erase(it);
    }
}

// Requested becomes Calibrating only here, so a request takes one frame to start, and that frame
// gives no height. An abort set between frames is reported on the next call.
void Tracker::Calibrate(const DepthImage& image, const Frame&, std::vector<Event>& events) {
    const std::uint64_t now = image.timestamp;
    for (auto& [id, person] : users) {
        if (person.calibration == CalibrationState::Requested) {
            person.calibration = CalibrationState::Calibrating;
            person.calibrationStart = now;
            person.heights.clear();
            person.headSeen = false;
            person.feetSeen = false;
            events.push_back({Event::Kind::CalibrationStart, id});
            continue;
        }
        if (person.calibration != CalibrationState::Calibrating) {
            continue;
        }
        if (person.aborted) {
            person.aborted = false;
            person.calibration = CalibrationState::None;
            events.push_back({Event::Kind::CalibrationEnd, id, CalibrationResult::Aborted});
            continue;
        }
        // The whole body in the picture, standing on the floor: its height.
        if (person.visible && floor) {
            const bool head = person.headInView;
            // Feet count only when the lowest point is under 250 mm above the floor. A body whose
            // feet are hidden lower in the frame then gives no height.
            const bool feet = person.feetInView && person.bottom < 250.0;
            person.headSeen = person.headSeen || head;
            person.feetSeen = person.feetSeen || feet;
            if (head && feet) {
                // top is the highest point above the floor, so each sample is a standing height in
                // millimetres.
                person.heights.push_back(person.top);
            }
        }
        const std::uint64_t spent = now - std::min(now, person.calibrationStart);
        // Both enough time and enough samples are needed. Until kCalibrationLimit passes, a short
        // run simply keeps reporting progress.
        if (spent >= kCalibrationTime && static_cast<int>(person.heights.size()) >= kCalibrationFrames) {
            person.bodyHeight = Median(person.heights);
            person.calibration = CalibrationState::Calibrated;
            events.push_back({Event::Kind::CalibrationEnd, id, CalibrationResult::Ok});
        } else if (spent >= kCalibrationLimit) {
            person.calibration = CalibrationState::None;
            events.push_back(
                {Event::Kind::CalibrationEnd, id, person.headSeen ? CalibrationResult::Legs : CalibrationResult::Head});
        } else {
            events.push_back({Event::Kind::CalibrationProgress, id});
        }
    }
}

// Every user gets a User entry, visible or not, in ascending id order. A skeleton is fitted only
// for users who are tracking while a floor is known.
void Tracker::Skeletons(const DepthImage& image, Frame& frame) {
    for (auto& [id, person] : users) {
        User user;
        user.id = id;
        user.centre = person.visible ? person.centre : Vec3{};
        user.pixels = person.pixels;
        user.calibration = person.calibration;
        if (person.tracking && floor) {
            const PoseResult pose = FitPose(image, frame.labels, id, *floor, person.centre, person.bodyHeight);
            Skeleton skeleton = pose.skeleton;
            if (person.skeleton && smoothing > 0.0) {
                for (Joint joint : kJoints) {
                    const auto j = static_cast<std::size_t>(joint);
                    // Only positions are blended, with weight smoothing on the previous pose.
                    // Example: 0.25 gives 0.25·old + 0.75·new. Confidences come from the new fit
                    // alone.
                    skeleton[j].position =
                        (*person.skeleton)[j].position * smoothing + skeleton[j].position * (1.0 - smoothing);
                }
            }
            person.skeleton = skeleton;
            // Too little of the body seen for a while: no longer tracked.
            if (pose.read >= kFewestReadJoints) {
                person.poorlySeenSince.reset();
            } else {
                // Keeps the time of the first poor frame in the run. Any good frame clears it, so
                // only an unbroken kLosingTime of poor fits stops tracking.
                person.poorlySeenSince = std::min(person.poorlySeenSince.value_or(image.timestamp), image.timestamp);
                if (image.timestamp - *person.poorlySeenSince >= kLosingTime) {
                    person.tracking = false;
                    person.skeleton.reset();
                    person.poorlySeenSince.reset();
                }
            }
        } else if (person.tracking) {
            // tracking stays set, so a skeleton is fitted again once a floor is found.
            person.skeleton.reset();  // no floor, no heights: nothing to fit to
        }
        user.tracking = person.tracking && person.skeleton.has_value();
        if (user.tracking) {
            user.skeleton = *person.skeleton;
        }
        frame.users.push_back(user);
    }
}

// Returns true for any known user. Without force, a request already pending or running is left as
// it is. With force, the run restarts, and Calibrate clears the collected heights when it starts
// it again.
bool Tracker::RequestCalibration(std::uint16_t id, bool force) {
    const auto it = users.find(id);
    if (it == users.end()) {
        return false;
    }
    Person& person = it->second;
    const bool busy =
        person.calibration == CalibrationState::Requested || person.calibration == CalibrationState::Calibrating;
    if (busy && !force) {
        return true;
    }
    person.calibration = CalibrationState::Requested;
    person.aborted = false;
    person.tracking = false;
    person.skeleton.reset();
    return true;
}

// A request that has not started is simply dropped. A running one is flagged, and Calibrate ends
// it with Aborted on the next frame. Other states do not change.
bool Tracker::AbortCalibration(std::uint16_t id) {
    const auto it = users.find(id);
    if (it == users.end()) {
        return false;
    }
    Person& person = it->second;
    if (person.calibration == CalibrationState::Requested) {
        person.calibration = CalibrationState::None;  // never started: nothing to end
    } else if (person.calibration == CalibrationState::Calibrating) {
        person.aborted = true;
    }
    return true;
}

// Only a calibrated user can be tracked, because FitPose needs their body height. The first
// skeleton appears on the next Update.
bool Tracker::StartTracking(std::uint16_t id) {
    const auto it = users.find(id);
    if (it == users.end() || it->second.calibration != CalibrationState::Calibrated) {
        return false;
    }
    it->second.tracking = true;
    return true;
}

bool Tracker::StopTracking(std::uint16_t id) {
    const auto it = users.find(id);
    if (it == users.end()) {
        return false;
    }
    it->second.tracking = false;
    it->second.skeleton.reset();
    return true;
}

// bodyHeight is kept, but BodyHeight reports nothing until the user is calibrated again.
bool Tracker::Reset(std::uint16_t id) {
    const auto it = users.find(id);
    if (it == users.end()) {
        return false;
    }
    it->second.calibration = CalibrationState::None;
    it->second.tracking = false;
    it->second.skeleton.reset();
    return true;
}

bool Tracker::LoadCalibration(std::uint16_t id, double bodyHeight) {
    const auto it = users.find(id);
    // Accepts 500 to 2600 mm. The negated test also refuses NaN. Tracking is not started.
    if (it == users.end() || !(bodyHeight >= 500.0 && bodyHeight <= 2600.0)) {
        return false;
    }
    it->second.calibration = CalibrationState::Calibrated;
    it->second.bodyHeight = bodyHeight;
    return true;
}

std::optional<double> Tracker::BodyHeight(std::uint16_t id) const {
    const auto it = users.find(id);
    if (it == users.end() || it->second.calibration != CalibrationState::Calibrated) {
        return std::nullopt;
    }
    return it->second.bodyHeight;
}

}  // namespace Orvo::Tracker

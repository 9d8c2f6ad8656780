/*
 * Estimates a skeleton for one labelled user from a depth image, the floor plane, the user's
 * centre and body height. A frame standing on the floor and facing along the level line of sight
 * is built, and the user's sampled pixels are turned into that frame. Each joint is then read from
 * the points in a band of heights and widths scaled by the height through fixed proportions. A
 * joint with too few points is placed from proportions alone. `place` writes every estimate into
 * the result, grades its confidence and counts the joints read in full.
 */
#include "Pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Orvo::Tracker {

namespace {

/// A point in the body's frame: across (to the picture's right), up from
/// the floor, along the line of sight (away from the sensor).
struct Local {
    // `across` and `up` are millimetres from the body's floor point. `along` is measured from
    // there too, positive away from the sensor.
    double across;
    double up;
    double along;
};

/// Grown-up proportions of the body's height (after Drillis and Contini).
struct Proportion {
    // Each value is a fraction of the body height `H`. Heights are above the floor; the `Across`
    // values are half-widths from the torso axis. For H = 1700 mm the shoulders are at 1394 mm,
    // 178.5 mm to each side of the axis.
    static constexpr double kHead = 0.935;
    static constexpr double kNeck = 0.85;
    static constexpr double kShoulder = 0.82;
    static constexpr double kShoulderAcross = 0.105;
    static constexpr double kTorso = 0.68;
    static constexpr double kHip = 0.53;
    static constexpr double kHipAcross = 0.055;
    static constexpr double kKnee = 0.285;
    static constexpr double kFoot = 0.04;
    static constexpr double kUpperArm = 0.186;
    static constexpr double kForearm = 0.146;
    static constexpr double kHandBeyondWrist = 0.05;
};

/// How far below the surface seen a joint lies (the body's half depth).
constexpr double kTorsoDepth = 90.0;
// Each depth is added to a surface `along` value to move the joint behind the surface the sensor
// sees.
constexpr double kHeadDepth = 80.0;
constexpr double kLimbDepth = 45.0;

/// The middle value of `values` (reordered); `fallback` when empty.
double Middle(std::vector<double>& values, double fallback) {
    // Only the empty case uses the fallback.
    if (values.empty()) {
        return fallback;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    // `nth_element` only partly sorts the values, putting the element at index size/2 where full
    // sorting would. With an even count this is the upper middle: of 4 values, the third smallest.
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// When `floor.normal` is of unit length, the three axes built in `FitPose` are orthonormal.
// `ToLocal` then projects onto them, and `ToWorld` is its exact inverse.
struct BodyFrame {
    Vec3 origin;  ///< on the floor, below the centre
    Vec3 up;
    Vec3 across;
    Vec3 along;

    [[nodiscard]] Local ToLocal(Vec3 p) const {
        const Vec3 d = p - origin;
        return {Dot(d, across), Dot(d, up), Dot(d, along)};
    }
    [[nodiscard]] Vec3 ToWorld(Local l) const { return origin + across * l.across + up * l.up + along * l.along; }
};

/// Points in a box of the body's frame.
struct Region {
    double upMin, upMax;
    double acrossMin, acrossMax;
};

struct Gathered {
    int count = 0;
    std::vector<double> across, along;
};

}  // namespace

PoseResult FitPose(const DepthImage& image, const std::vector<std::uint16_t>& labels, std::uint16_t id,
                   const Plane& floor, Vec3 centre, double bodyHeight) {
    const double H = bodyHeight;
    BodyFrame body;
    body.up = floor.normal;
    // This drops the centre along the floor normal by its height above the floor, onto the floor.
    body.origin = centre - body.up * floor.Height(centre);
    // With the sensor at the origin, the vector to the floor point is the line of sight; taking
    // away its part along `up` leaves it level. The next line repeats the projection before
    // normalising.
    const Vec3 sight = body.origin - body.up * Dot(body.origin, body.up);  // the line of sight, level
    body.along = Normalized(sight - body.up * Dot(sight, body.up), {0.0, 0.0, 1.0});
    // `up` × `along` gives the third axis, completing a right-handed frame.
    body.across = Normalized(Cross(body.up, body.along), {1.0, 0.0, 0.0});

    // The user's points, every other pixel at 640 columns.
    const std::uint32_t step = std::max<std::uint32_t>(1, image.width / 320);
    std::vector<Local> points;
    points.reserve(4096);
    for (std::uint32_t v = 0; v < image.height; v += step) {
        for (std::uint32_t u = 0; u < image.width; u += step) {
            const std::size_t i = std::size_t{v} * image.width + u;
            // `labels` is indexed like `depth`, so it must hold width × height entries.
            if (labels[i] == id) {
                points.push_back(body.ToLocal(image.Point(u, v, image.depth[i])));
            }
        }
    }
    // The box is half-open in both directions: a point exactly on `upMax` or `acrossMax` falls
    // outside.
    const auto gather = [&](const Region& r) {
        Gathered g;
        for (const Local& p : points) {
            if (p.up >= r.upMin && p.up < r.upMax && p.across >= r.acrossMin && p.across < r.acrossMax) {
                ++g.count;
                g.across.push_back(p.across);
                g.along.push_back(p.along);
            }
        }
        return g;
    };
    // Used as across bounds, this makes a box unbounded sideways.
    constexpr double kWide = 1e9;
    // At least 6 points, or one in 400 of the user's points: 8000 points give 20.
    const int enough = std::max(6, static_cast<int>(points.size() / 400));

    // The torso's axis and front, from the chest and belly.
    Gathered chest = gather({Proportion::kHip * H, Proportion::kShoulder * H, -kWide, kWide});
    double axis = Middle(chest.across, 0.0);
    chest = gather({Proportion::kHip * H, Proportion::kShoulder * H, axis - 0.1 * H, axis + 0.1 * H});
    const bool torsoRead = chest.count >= enough;
    axis = Middle(chest.across, axis);
    std::vector<double> allAlong;
    allAlong.reserve(points.size());
    for (const Local& p : points) {
        allAlong.push_back(p.along);
    }
    // The chest's median depth is the torso front. Without chest points, the median depth of the
    // whole user is used instead.
    const double front = Middle(chest.along, Middle(allAlong, 0.0));

    PoseResult result;
    // The person's left is on the picture's right, unless the picture is mirrored.
    const double leftSide = image.mirror ? -1.0 : 1.0;
    // x points to the person's left, y up from the floor, z away from the sensor.
    const Axes upright{body.across * leftSide, body.up, body.along};
    // Projecting back into the picture grades each joint. A joint behind the sensor or outside the
    // picture gets confidence 0; otherwise it gets 1 when read and 0.5 when placed from
    // proportions. Only joints at 1 add to `result.read`.
    const auto place = [&](Joint joint, Local at, bool read, const Axes& orientation) {
        JointEstimate& e = result.skeleton[static_cast<std::size_t>(joint)];
        e.given = true;
        e.position = body.ToWorld(at);
        const double z = e.position.z;
        const double u = z > 0 ? (e.position.x / (z * image.xToZ) + 0.5) * image.width : -1.0;
        const double v = z > 0 ? (0.5 - e.position.y / (z * image.yToZ)) * image.height : -1.0;
        const bool inPicture = u >= 0 && v >= 0 && u < image.width && v < image.height;
        e.confidence = !inPicture ? 0.0 : read ? 1.0 : 0.5;
        e.orientation = orientation;
        e.orientationConfidence = e.confidence;
        result.read += e.confidence == 1.0 ? 1 : 0;
    };
    /// Where points are seen in `region`, their middle, a depth below the surface; else `fallback`.
    const auto seenAt = [&](const Region& region, double up, Local fallback, double depth, bool& read) {
        Gathered g = gather(region);
        read = g.count >= enough / 2 + 1;
        if (!read) {
            return fallback;
        }
        return Local{Middle(g.across, fallback.across), up, Middle(g.along, fallback.along - depth) + depth};
    };

    bool read = false;
    // The head is looked for between 0.87H and 1.1H, within ±0.07H of the axis. Its `read` is
    // reused for the neck.
    const Local headAt = seenAt({0.87 * H, 1.1 * H, axis - 0.07 * H, axis + 0.07 * H}, Proportion::kHead * H,
                                {axis, Proportion::kHead * H, front + kHeadDepth}, kHeadDepth, read);
    place(Joint::Head, headAt, read, upright);
    // The neck sits halfway across between head and axis, and counts as read only when both the
    // head and the torso were.
    const Local neckAt{(headAt.across + axis) / 2.0, Proportion::kNeck * H, front + kTorsoDepth * 0.7};
    place(Joint::Neck, neckAt, read && torsoRead, upright);
    const Local torsoAt{axis, Proportion::kTorso * H, front + kTorsoDepth};
    place(Joint::Torso, torsoAt, torsoRead, upright);

    for (const double side : {1.0, -1.0}) {
        // side: +1 the picture's right.
        const bool left = side == leftSide;
        const Local shoulder{axis + side * Proportion::kShoulderAcross * H, Proportion::kShoulder * H,
                             front + kTorsoDepth * 0.6};
        const Local hip{axis + side * Proportion::kHipAcross * H, Proportion::kHip * H, front + kTorsoDepth * 0.8};

        // The arm's points: beside the torso, above the shoulder, or well in front of it.
        Local hand{};
        double farthest = 0.0;
        int armPoints = 0;
        // The arm points of this side: above 0.3H and not across the axis. Each is well outside
        // the shoulder, clearly above it, or at least 0.15H ahead of the torso front. The hand is
        // the one farthest from the shoulder within 0.45H.
        for (const Local& p : points) {
            const double out = side * (p.across - axis);
            if (p.up < 0.3 * H || out < 0.0) {
                continue;
            }
            const bool beside = out > (Proportion::kShoulderAcross + 0.06) * H && p.up > 0.45 * H;
            const bool raised = p.up > (Proportion::kShoulder + 0.08) * H && out > 0.06 * H;
            const bool forward = p.along < front - 0.15 * H && p.up > 0.45 * H;
            if (!beside && !raised && !forward) {
                continue;
            }
            ++armPoints;
            const double d = std::hypot(p.across - shoulder.across, p.up - shoulder.up, p.along - shoulder.along);
            if (d > farthest && d < 0.45 * H) {
                farthest = d;
                hand = p;
            }
        }
        // A seen arm needs `enough` points and a hand more than 0.15H from the shoulder.
        bool armSeen = armPoints >= enough && farthest > 0.15 * H;
        Local elbow{};
        if (armSeen) {
            hand.along += kLimbDepth;
            // The elbow: the arm's point best placed between shoulder and hand.
            const double upper = Proportion::kUpperArm * H;
            const double fore = Proportion::kForearm * H + Proportion::kHandBeyondWrist * H;
            const double reach = std::hypot(hand.across - shoulder.across, hand.up - shoulder.up, hand.along - shoulder.along);
            // With the fixed proportions, t = 0.186 / (0.186 + 0.196) ≈ 0.487, so the elbow starts
            // just short of halfway along the shoulder-to-hand line.
            const double t = std::clamp(upper / (upper + fore), 0.0, 1.0);
            elbow = {shoulder.across + (hand.across - shoulder.across) * t, shoulder.up + (hand.up - shoulder.up) * t,
                     shoulder.along + (hand.along - shoulder.along) * t};
            if (reach < upper + fore) {
                // A bent arm: the elbow drops below the line (or out, when raised).
                const double sag = std::sqrt(std::max(0.0, upper * upper - (reach * t) * (reach * t)));
                // Below the shoulder the elbow drops; with the hand raised, it goes outward
                // instead.
                elbow.up -= hand.up > shoulder.up ? 0.0 : sag;
                elbow.across += hand.up > shoulder.up ? side * sag : 0.0;
            }
        } else {
            // A hanging arm: beside the torso, below the shoulder. Its lowest
            // points are the hand, those an upper arm below the shoulder the elbow.
            const double reach = (Proportion::kUpperArm + Proportion::kForearm + Proportion::kHandBeyondWrist) * H;
            // These are the defaults, kept whenever the hanging arm is not read.
            elbow = {shoulder.across + side * 0.01 * H, shoulder.up - Proportion::kUpperArm * H, shoulder.along};
            hand = {shoulder.across + side * 0.02 * H, shoulder.up - reach, shoulder.along - 0.02 * H};
            // Swapped into order by min/max, so the region is valid for both sides.
            const double inner = axis + side * (Proportion::kShoulderAcross - 0.02) * H;
            const double outer = axis + side * (Proportion::kShoulderAcross + 0.1) * H;
            const Region hanging{shoulder.up - reach - 0.03 * H, shoulder.up - 0.1 * H, std::min(inner, outer),
                             std::max(inner, outer)};
            double lowest = std::numeric_limits<double>::max();
            for (const Local& p : points) {
                if (p.up >= hanging.upMin && p.up < hanging.upMax && p.across >= hanging.acrossMin && p.across < hanging.acrossMax) {
                    lowest = std::min(lowest, p.up);
                }
            }
            // Points only reach this low for an arm longer than 0.25H. Otherwise `armSeen` stays
            // false and the defaults stand.
            if (lowest < shoulder.up - 0.25 * H) {
                bool handRead = false;
                // The hand is read from the lowest 0.04H of the region, and the elbow from ±0.02H
                // around one upper arm below the shoulder. The arm counts as seen only when both
                // are read.
                hand = seenAt({lowest, lowest + 0.04 * H, hanging.acrossMin, hanging.acrossMax}, lowest + 0.03 * H, hand,
                              kLimbDepth, handRead);
                bool elbowRead = false;
                const double at = shoulder.up - Proportion::kUpperArm * H;
                elbow = seenAt({at - 0.02 * H, at + 0.02 * H, hanging.acrossMin, hanging.acrossMax}, at, elbow, kLimbDepth,
                               elbowRead);
                armSeen = handRead && elbowRead;
            }
        }
        // The leg's box spans from the axis to 0.25H out on this side.
        const double inner = std::min(axis, axis + side * 0.25 * H), outer = std::max(axis, axis + side * 0.25 * H);
        bool kneeRead = false;
        const Local knee =
            seenAt({(Proportion::kKnee - 0.04) * H, (Proportion::kKnee + 0.04) * H, inner, outer}, Proportion::kKnee * H,
                   {axis + side * Proportion::kHipAcross * H, Proportion::kKnee * H, front + kLimbDepth}, kLimbDepth,
                   kneeRead);
        // The foot: where the lowest points come nearest the sensor (the
        // shoe, ahead of the shin).
        Gathered low = gather({0.0, 0.1 * H, inner, outer});
        const bool footRead = low.count >= enough / 2 + 1;
        Local foot{knee.across, Proportion::kFoot * H, knee.along};
        if (footRead) {
            // This picks the nearest tenth of the low points' depths, the shoe's front, not the
            // median; `kLimbDepth` is then added.
            const auto near = low.along.begin() + static_cast<std::ptrdiff_t>(low.along.size() / 10);
            std::nth_element(low.along.begin(), near, low.along.end());
            foot = {Middle(low.across, knee.across), Proportion::kFoot * H, *near + kLimbDepth};
        }

        const Axes armAxes{};
        // y runs along the bone from `to` towards `from`, x is y × `along`, and z completes the
        // frame. When y lies along the line of sight, x falls back to the upright x.
        const auto limb = [&](Local from, Local to) {
            // Y along the bone towards the body, Z to the back as near as it goes.
            const Vec3 y = Normalized(body.ToWorld(from) - body.ToWorld(to), body.up);
            const Vec3 x = Normalized(Cross(y, body.along), upright.x);
            return Axes{x, y, Cross(x, y)};
        };
        (void)armAxes;
        // Shoulders and hips are read only through the torso. Each joint takes the orientation of
        // the bone below it; the shoulder shares the upper arm's with the elbow.
        place(left ? Joint::LeftShoulder : Joint::RightShoulder, shoulder, torsoRead, limb(shoulder, elbow));
        place(left ? Joint::LeftElbow : Joint::RightElbow, elbow, armSeen, limb(shoulder, elbow));
        place(left ? Joint::LeftHand : Joint::RightHand, hand, armSeen, limb(elbow, hand));
        place(left ? Joint::LeftHip : Joint::RightHip, hip, torsoRead, limb(hip, knee));
        place(left ? Joint::LeftKnee : Joint::RightKnee, knee, kneeRead, limb(hip, knee));
        place(left ? Joint::LeftFoot : Joint::RightFoot, foot, footRead, limb(knee, foot));
    }
    return result;
}

}  // namespace Orvo::Tracker

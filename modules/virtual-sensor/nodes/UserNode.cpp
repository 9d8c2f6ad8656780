/*
 * Turns the frames a DepthFollower draws into users, user pixels and skeletons for the framework.
 * Each UpdateData builds a UserFrame, publishes it under `mutex`, and compares the ids present in
 * the scene with the `users` map to queue New, Lost, Exit and ReEnter events. It then advances
 * each calibration, smooths the tracked skeletons and, with the Sensor realism, stops tracking
 * users who stay mostly hidden. Events are only queued while the lock is held and are fired after
 * it is released, in two batches. The query and skeleton methods take the same lock and read
 * `users` or the current published frame.
 */
#include "UserNode.hpp"

#include <XnPrdNode.h>

#include "Random.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace Orvo::VirtualSensor {

namespace {

// SaveCalibrationToFile writes only this line and LoadCalibrationFromFile only checks it, so a
// file holds no data about any user.
constexpr const char* kCalibrationFileHeader = "OrvoVirtualSensor calibration 1";

bool ValidJoint(XnSkeletonJoint joint) {
    return ModuleGlue::ActiveJoints::Valid(joint);
}

// Narrows each double coordinate to the framework's float type.
XnPoint3D ToPoint(Vec3 v) {
    return {static_cast<XnFloat>(v.x), static_cast<XnFloat>(v.y), static_cast<XnFloat>(v.z)};
}

}  // namespace

// `frames` starts with a blank UserFrame, so Current() has a frame to return before the first
// update. The lambda uses `follower`, which the header declares before `frames`, so it is already
// built.
UserNode::UserNode(XnContext* context, std::string name, XnNodeHandle depth)
    : Generator(context, std::move(name)), follower(context, depth, TheSensor()), frames([&] {
          auto blank = std::make_shared<UserFrame>();
          blank->followed = follower.Blank();
          return blank;
      }()) {}

bool UserNode::IsCapabilitySupported(std::string_view capability) const {
    return capability == XN_CAPABILITY_SKELETON || Generator::IsCapabilitySupported(capability);
}

bool UserNode::IsNewDataAvailable(XnUInt64& timestamp) {
    return IsGenerating() && follower.HasNewFrame(timestamp);
}

XnStatus UserNode::UpdateData() {
    if (!IsGenerating()) {
        return XN_STATUS_OK;
    }
    // Draw gives nothing when no new frame is ready. `fresh` records whether this update brought
    // one, and GetUserPixels reports it.
    const auto drawn = follower.Draw();
    fresh = drawn.has_value();
    if (!drawn) {
        return XN_STATUS_OK;
    }
    // The new frame is made whole before anyone sees it; the per-pixel work
    // is done outside the lock.
    auto next = std::make_shared<UserFrame>();
    next->followed = drawn->followed;
    next->people = drawn->followed->timeline->PeopleAt(drawn->followed->timestamp);
    // Centres walks every pixel, so it runs before the lock is taken.
    const std::map<XnUserID, XnPoint3D> centres = Centres(drawn->view, *drawn->followed);
    const std::vector<std::uint16_t> present = drawn->followed->timeline->PresentAt(drawn->followed->timestamp);

    // Who left, then who came, then how calibrations go. The callbacks may
    // call back into this node, so they are fired once the lock is let go.
    std::vector<Event> events;
    {
        std::lock_guard lock(mutex);
        // The frame is published under the same lock as the user changes below, so a locked reader
        // never sees one without the other.
        frames.Publish(next);
        timestamp = next->followed->timestamp;
        frameId = next->followed->frameId;
        // A departing user whose calibration is Calibrating or Aborted gets its end event
        // (NO_USER) before its Lost event. A user still only Requested is dropped without an end,
        // because that calibration never started.
        for (auto it = users.begin(); it != users.end();) {
            if (std::find(present.begin(), present.end(), it->first) != present.end()) {
                ++it;
                continue;
            }
            if (it->second.calibration == Calibration::Calibrating || it->second.calibration == Calibration::Aborted) {
                EndCalibration(events, it->first, XN_CALIBRATION_STATUS_NO_USER);
            }
            events.push_back({Event::Kind::Lost, it->first});
            it = users.erase(it);
        }
        // try_emplace adds a default User (None, not visible) only for an id not already in the
        // map.
        for (std::uint16_t id : present) {
            if (users.try_emplace(id).second) {
                events.push_back({Event::Kind::New, id});
            }
        }
        for (auto& [id, user] : users) {
            const auto centre = centres.find(id);
            const bool visible = centre != centres.end();
            user.centre = visible ? centre->second : XnPoint3D{0.0f, 0.0f, 0.0f};
            // Wholly hidden or just outside the picture, and back.
            const bool isNew = std::any_of(events.begin(), events.end(),
                                           [&](const Event& e) { return e.kind == Event::Kind::New && e.id == id; });
            // A change of visibility queues Exit or ReEnter. A user who arrives already visible
            // gets only New: their stored `visible` is false, but isNew suppresses the ReEnter. A
            // user who arrives unseen gets no change event at all.
            if (user.visible != visible && !(isNew && visible)) {
                events.push_back({visible ? Event::Kind::ReEnter : Event::Kind::Exit, id});
            }
            user.visible = visible;
        }
    }
    Fire(events);
    // What the new-user callbacks asked for starts with this frame.
    events.clear();
    {
        std::lock_guard lock(mutex);
        // The order matters. Calibration moves first, then skeletons are smoothed for this frame,
        // and LoseTheHidden judges those freshly smoothed joints.
        AdvanceCalibration(*next->followed, events);
        ComputeSkeletons(*next);
        LoseTheHidden(*next->followed);
    }
    Fire(events);
    return XN_STATUS_OK;
}

// Handlers run in queue order. A CalibrationEnd fires two callbacks: the end callback with a
// success flag, then the complete callback with the full status.
void UserNode::Fire(const std::vector<Event>& events) {
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Kind::New:
                newUser.Fire(e.id);
                break;
            case Event::Kind::Lost:
                lostUser.Fire(e.id);
                break;
            case Event::Kind::Exit:
                userExit.Fire(e.id);
                break;
            case Event::Kind::ReEnter:
                userReEnter.Fire(e.id);
                break;
            case Event::Kind::CalibrationStart:
                calibrationStart.Fire(e.id);
                break;
            case Event::Kind::CalibrationProgress:
                calibrationInProgress.Fire(e.id, e.status);
                break;
            case Event::Kind::CalibrationEnd:
                calibrationEnd.Fire(e.id, XnBool{e.status == XN_CALIBRATION_STATUS_OK});
                calibrationComplete.Fire(e.id, e.status);
                break;
        }
    }
}

// Only queues the event. Callers set the user's calibration state themselves.
void UserNode::EndCalibration(std::vector<Event>& events, XnUserID id, XnCalibrationStatus status) {
    events.push_back({Event::Kind::CalibrationEnd, id, status});
}

// Moves each user's calibration one step: Requested becomes Calibrating and queues a start,
// Calibrating either ends or queues progress, and Aborted ends as a manual abort. Any other state
// is left unchanged.
void UserNode::AdvanceCalibration(const FollowedFrame& frame, std::vector<Event>& events) {
    const std::uint64_t now = frame.timestamp;
    const SceneSettings& settings = frame.timeline->Settings();
    for (auto& [id, user] : users) {
        switch (user.calibration) {
            case Calibration::Requested:
                user.calibration = Calibration::Calibrating;
                user.calibrationStart = now;
                events.push_back({Event::Kind::CalibrationStart, id});
                break;
            case Calibration::Calibrating:
                // Time goes back when a recording loops: start over from there.
                user.calibrationStart = std::min(user.calibrationStart, now);
                // With a start at 2,000,000, the first frame stamped at 3,000,000 or later ends
                // the calibration. Every frame before that queues a progress event.
                if (now - user.calibrationStart >= kCalibrationTime) {
                    // A real tracker's first try fails now and then; the
                    // second always works.
                    const bool fails =
                        settings.realism == Realism::Sensor && user.calibrations == 0 && Hash(settings.seed, id) < -0.2;
                    // `calibrations` counts tries that have ended, so only a user's first try can
                    // fail. A failure goes back to None with the TORSO status, and the application
                    // must request calibration again.
                    ++user.calibrations;
                    user.calibration = fails ? Calibration::None : Calibration::Calibrated;
                    EndCalibration(events, id, fails ? XN_CALIBRATION_STATUS_TORSO : XN_CALIBRATION_STATUS_OK);
                } else {
                    events.push_back({Event::Kind::CalibrationProgress, id});
                }
                break;
            // AbortCalibration sets Aborted; the end event with MANUAL_ABORT is only queued here,
            // on the next update.
            case Calibration::Aborted:
                user.calibration = Calibration::None;
                EndCalibration(events, id, XN_CALIBRATION_STATUS_MANUAL_ABORT);
                break;
            default:
                break;
        }
    }
}

// Gives one centre per label that has at least one pixel with a depth reading. Users with no such
// pixel are absent from the map, and UpdateData treats them as not visible.
std::map<XnUserID, XnPoint3D> UserNode::Centres(const DepthFollower::View& view, const FollowedFrame& followed) {
    // The mean of the real-world positions of the user's pixels, from the
    // depth map the application sees when it is whole, else from our own.
    const Frame& frame = *followed.frame;
    // `view.depth` may be null, in which case the frame's own depth is used.
    const XnDepthPixel* depth = view.depth != nullptr ? view.depth : frame.depth.data();
    const XnLabel* labels = frame.labels.data();
    // Sums of whole numbers, exact in any order: depth, column times depth
    // and row times depth, turned into real-world coordinates once.
    struct Sum {
        std::uint64_t z = 0, uz = 0, vz = 0, count = 0;
    };
    // Labels are the ids of the people present, all small numbers.
    std::vector<Sum> sums;
    const std::uint32_t width = frame.width;
    const std::uint32_t height = frame.height;
    // When `labelled` has one entry per row, only that row's labelled span [first, last) is
    // scanned. Otherwise the whole row is scanned.
    const bool spans = frame.labelled.size() == height;
    for (std::uint32_t v = 0; v < height; ++v) {
        const std::size_t row = std::size_t{v} * width;
        const auto [first, last] = spans ? frame.labelled[v] : std::pair{0u, width};
        for (std::uint32_t u = first; u < last; ++u) {
            const XnLabel label = labels[row + u];
            const std::uint64_t z = depth[row + u];
            // Label 0 is background and depth 0 means no reading; neither counts toward any
            // centre.
            if (label == 0 || z == 0) {
                continue;
            }
            // `sums` grows to the largest label seen, so its size follows the ids present.
            if (label >= sums.size()) {
                sums.resize(std::size_t{label} + 1);
            }
            Sum& sum = sums[label];
            sum.z += z;
            sum.uz += u * z;
            sum.vz += v * z;
            ++sum.count;
        }
    }
    // Projective to real world, as Camera::FromProjective:
    // x = (u / width - 0.5) z XToZ, y = (0.5 - v / height) z YToZ.
    std::map<XnUserID, XnPoint3D> centres;
    for (std::size_t id = 1; id < sums.size(); ++id) {
        const Sum& sum = sums[id];
        if (sum.count != 0) {
            const double n = static_cast<double>(sum.count);
            const auto z = static_cast<double>(sum.z);
            // Σ(u·z)/width − 0.5·Σz equals Σ(u/width − 0.5)·z, and dividing by n below gives the
            // mean. For example, one pixel at u 320 of width 640 with z 1000 gives 320000/640 −
            // 500 = 0, so x is 0.
            const double x = static_cast<double>(sum.uz) / width - 0.5 * z;
            const double y = 0.5 * z - static_cast<double>(sum.vz) / height;
            centres[static_cast<XnUserID>(id)] =
                ToPoint({x * followed.camera.XToZ() / n, y * followed.camera.YToZ() / n, z / n});
        }
    }
    return centres;
}

// A user absent from frame.people gets all-zero joints.
std::array<Vec3, kLastJoint + 1> UserNode::RawJoints(const UserFrame& frame, XnUserID user) {
    const FollowedFrame& followed = *frame.followed;
    // A frame without a timeline gets no jitter.
    const bool jitter = followed.timeline != nullptr && followed.timeline->Settings().realism == Realism::Sensor;
    // The key mixes the seed, the timestamp and the user id, so the jitter changes every frame and
    // differs between users, yet the same frame always gives the same offsets.
    const std::uint64_t key =
        jitter ? Mix(followed.timeline->Settings().seed ^ Mix(followed.timestamp + 1) ^ (std::uint64_t{user} << 48))
               : 0;
    std::array<Vec3, kLastJoint + 1> joints{};
    for (const PersonInView& person : frame.people) {
        if (person.id != user) {
            continue;
        }
        for (int joint = kFirstJoint; joint <= kLastJoint; ++joint) {
            Vec3 position = followed.camera.ToRealWorld(person.body.skeleton.position[joint]);
            if (jitter) {
                // A few millimetres near the sensor, more further away.
                const double amplitude = 3.0 + 3.0 * position.z / 1000.0;
                // Each joint uses six hash items, two per axis. The offset is the amplitude times
                // the mean of those two hashes. At z = 2000 the amplitude is 3 + 6 = 9.
                const auto off = [&](std::uint64_t axis) {
                    const std::uint64_t item = static_cast<std::uint64_t>(joint) * 6 + axis * 2;
                    return amplitude * 0.5 * (Hash(key, item) + Hash(key, item + 1));
                };
                position = position + Vec3{off(0), off(1), off(2)};
            }
            joints[joint] = position;
        }
    }
    return joints;
}

// Projects the joint and rounds it to a pixel. It is Hidden if that pixel falls outside the
// picture or is not labelled with this user; otherwise the depth comparison below decides.
UserNode::Sight UserNode::SightOf(const FollowedFrame& followed, XnUserID user, Vec3 joint) {
    const Frame& frame = *followed.frame;
    const Vec3 projective = followed.camera.ToProjective(joint);
    const long u = std::lround(projective.x);
    const long v = std::lround(projective.y);
    if (u < 0 || v < 0 || u >= static_cast<long>(frame.width) || v >= static_cast<long>(frame.height)) {
        return Sight::Hidden;
    }
    const std::size_t pixel = static_cast<std::size_t>(v) * frame.width + static_cast<std::size_t>(u);
    if (frame.labels[pixel] != user) {
        return Sight::Hidden;
    }
    // For a joint at z 2100: a pixel depth of 2000 gives 2200 ≥ 2100, so Seen; a pixel depth of
    // 1800 gives 2000 < 2100, so BehindOwnBody.
    return frame.depth[pixel] + kSeenDepth >= projective.z ? Sight::Seen : Sight::BehindOwnBody;
}

// Only tracked users with smoothed joints are checked. Losing tracking here fires no event; the
// user stays in the map and keeps their calibration.
void UserNode::LoseTheHidden(const FollowedFrame& frame) {
    if (frame.timeline->Settings().realism != Realism::Sensor) {
        return;
    }
    for (auto& [id, user] : users) {
        if (!user.tracking || !user.smoothed) {
            continue;
        }
        int seen = 0;
        for (int joint = kFirstJoint; joint <= kLastJoint; ++joint) {
            seen += SightOf(frame, id, (*user.smoothed)[joint]) == Sight::Seen;
        }
        if (seen >= kFewestSeenJoints) {
            user.mostlyHiddenSince.reset();
            continue;
        }
        // The first mostly-hidden frame starts the timer. If time goes back, as when a recording
        // loops, the start moves back with it, so the subtraction below cannot wrap.
        user.mostlyHiddenSince = std::min(user.mostlyHiddenSince.value_or(frame.timestamp), frame.timestamp);
        // Hidden since 1,000,000, tracking is lost at the first frame stamped 1,500,000 or later.
        if (frame.timestamp - *user.mostlyHiddenSince >= kLosingTime) {
            user.tracking = false;
            user.smoothed.reset();
            user.mostlyHiddenSince.reset();
        }
    }
}

// Applies exponential smoothing: new = old·s + raw·(1 − s). With s 0.5, an old 100 and a raw 200
// give 150. With s 0 the raw joints pass straight through, and with s 1 the skeleton never moves.
void UserNode::ComputeSkeletons(const UserFrame& frame) {
    for (auto& [id, user] : users) {
        if (!user.tracking) {
            user.smoothed.reset();
            continue;
        }
        const auto raw = RawJoints(frame, id);
        // The first tracked frame takes the raw joints as they are, so smoothing never starts from
        // zeros.
        if (!user.smoothed) {
            user.smoothed = raw;
            continue;
        }
        for (int joint = kFirstJoint; joint <= kLastJoint; ++joint) {
            (*user.smoothed)[joint] = (*user.smoothed)[joint] * smoothing + raw[joint] * (1.0 - smoothing);
        }
    }
}

XnStatus UserNode::Find(XnUserID user, const User*& found) const {
    const auto it = users.find(user);
    if (it == users.end()) {
        return XN_STATUS_NO_SUCH_USER;
    }
    found = &it->second;
    return XN_STATUS_OK;
}

XnStatus UserNode::Find(XnUserID user, User*& found) {
    const auto it = users.find(user);
    if (it == users.end()) {
        return XN_STATUS_NO_SUCH_USER;
    }
    found = &it->second;
    return XN_STATUS_OK;
}

XnUInt16 UserNode::NumberOfUsers() const {
    std::lock_guard lock(mutex);
    return static_cast<XnUInt16>(users.size());
}

// `count` is the buffer capacity on entry and the number written on return. On overflow the buffer
// is full, `count` equals the capacity and the status is an error. Ids come out in ascending
// order.
XnStatus UserNode::GetUsers(XnUserID* ids, XnUInt16& count) const {
    std::lock_guard lock(mutex);
    const XnUInt16 capacity = count;
    count = 0;
    for (const auto& entry : users) {
        if (count == capacity) {
            return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
        }
        ids[count++] = entry.first;
    }
    return XN_STATUS_OK;
}

XnStatus UserNode::GetCoM(XnUserID id, XnPoint3D& centre) const {
    std::lock_guard lock(mutex);
    const User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    centre = user->centre;
    return XN_STATUS_OK;
}

// Id 0 returns the frame's whole label map. Any other id gets a copy that keeps only that user's
// label, built once per frame and cached in the frame.
XnStatus UserNode::GetUserPixels(XnUserID id, XnSceneMetaData* scene) {
    // Written through the record's own map and output parts: a record
    // without them is refused, never written through.
    if (scene == nullptr || scene->pMap == nullptr || scene->pMap->pOutput == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    std::shared_ptr<const UserFrame> current;
    {
        std::lock_guard lock(mutex);
        if (id != 0 && !users.contains(id)) {
            return XN_STATUS_NO_SUCH_USER;
        }
        // Holding this shared_ptr keeps the frame, and so the returned pixels, alive after the
        // lock is released.
        current = frames.Current();
    }
    // The pixels live as long as their frame, which the node keeps until the
    // update after the next.
    const Frame& frame = *current->followed->frame;
    const XnLabel* data = frame.labels.data();
    if (id != 0) {
        // The frame is shared with other callers and `pixels` is mutable, so the cache has its own
        // lock separate from `mutex`.
        std::lock_guard lock(current->pixelsMutex);
        auto [it, made] = current->pixels.try_emplace(id);
        if (made) {
            it->second.resize(frame.labels.size());
            std::transform(frame.labels.begin(), frame.labels.end(), it->second.begin(),
                           [id](XnLabel label) { return label == id ? label : XnLabel{0}; });
        }
        data = it->second.data();
    }
    return ModuleGlue::DescribeUserPixels({frame.width, frame.height, current->followed->fps,
                                           current->followed->timestamp, current->followed->frameId, fresh, data},
                                          scene);
}

bool UserNode::IsJointAvailable(XnSkeletonJoint joint) {
    return ValidJoint(joint);
}

// Checks run in this order: a bad joint, an unknown user, a user not being tracked, then an
// inactive joint. The position is the smoothed joint when there is one, else the raw one.
XnStatus UserNode::GetJoint(XnUserID id, XnSkeletonJoint joint, XnSkeletonJointTransformation& out) const {
    if (!ValidJoint(joint)) {
        return XN_STATUS_BAD_PARAM;
    }
    std::lock_guard lock(mutex);
    const User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    if (!user->tracking) {
        return XN_STATUS_USER_IS_NOT_BEING_TRACKED;
    }
    if (!joints.IsActive(joint)) {
        return XN_STATUS_JOINT_IS_NOT_ACTIVE;
    }
    const auto current = frames.Current();
    const Camera& camera = current->followed->camera;
    const Vec3 position = user->smoothed ? (*user->smoothed)[joint] : RawJoints(*current, id)[joint];
    // A joint not seen is only inferred: a little less sure behind the
    // user's own body; a real tracker has nothing on it otherwise.
    const bool ideal =
        current->followed->timeline == nullptr || current->followed->timeline->Settings().realism == Realism::Ideal;
    XnConfidence confidence = 1.0f;
    switch (SightOf(*current->followed, id, position)) {
        case Sight::Seen:
            break;
        case Sight::BehindOwnBody:
            confidence = 0.5f;
            break;
        case Sight::Hidden:
            // A hidden joint keeps 0.5 confidence under the Ideal realism or with no timeline;
            // under any other realism it drops to 0.
            confidence = ideal ? 0.5f : 0.0f;
            break;
    }
    out.position.position = ToPoint(position);
    out.position.fConfidence = confidence;

    Mat3 rotation;
    // If the user is not among the frame's people, `rotation` keeps its default value.
    for (const PersonInView& person : current->people) {
        if (person.id == id) {
            rotation = camera.ToRealWorld(person.body.skeleton.orientation[joint]);
        }
    }
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // The matrix is written row by row into the nine elements.
            out.orientation.orientation.elements[row * 3 + column] = static_cast<XnFloat>(rotation.At(row, column));
        }
    }
    out.orientation.fConfidence = confidence;
    return XN_STATUS_OK;
}

bool UserNode::IsTracking(XnUserID id) const {
    std::lock_guard lock(mutex);
    const auto it = users.find(id);
    return it != users.end() && it->second.tracking;
}

bool UserNode::IsCalibrated(XnUserID id) const {
    std::lock_guard lock(mutex);
    return IsCalibratedLocked(id);
}

bool UserNode::IsCalibratedLocked(XnUserID id) const {
    const auto it = users.find(id);
    return it != users.end() && it->second.calibration == Calibration::Calibrated;
}

bool UserNode::IsCalibrating(XnUserID id) const {
    std::lock_guard lock(mutex);
    const auto it = users.find(id);
    return it != users.end() &&
           (it->second.calibration == Calibration::Requested || it->second.calibration == Calibration::Calibrating);
}

// A request while one is already pending or running does nothing unless forced. A forced request
// stops tracking and restarts from Requested. The interrupted try gets no end event; the next
// update queues a new start.
XnStatus UserNode::RequestCalibration(XnUserID id, bool force) {
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    const bool busy = user->calibration == Calibration::Requested || user->calibration == Calibration::Calibrating;
    if (busy && !force) {
        return XN_STATUS_OK;
    }
    // A forced request while calibrating starts over, with a new start callback.
    user->calibration = Calibration::Requested;
    user->tracking = false;
    return XN_STATUS_OK;
}

// Aborting a user who is not calibrating leaves their state as it is and still returns OK.
XnStatus UserNode::AbortCalibration(XnUserID id) {
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    if (user->calibration == Calibration::Requested) {
        user->calibration = Calibration::None;  // never started: nothing to end
    } else if (user->calibration == Calibration::Calibrating) {
        user->calibration = Calibration::Aborted;
    }
    return XN_STATUS_OK;
}

// Tracking needs a finished calibration. Seeding `smoothed` from the current frame lets GetJoint
// give positions before the next update.
XnStatus UserNode::StartTracking(XnUserID id) {
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    if (user->calibration != Calibration::Calibrated) {
        return XN_STATUS_INVALID_OPERATION;
    }
    // Starting a user who is already tracked keeps their smoothed joints.
    if (!user->tracking) {
        user->tracking = true;
        user->smoothed = RawJoints(*frames.Current(), id);
    }
    return XN_STATUS_OK;
}

XnStatus UserNode::StopTracking(XnUserID id) {
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    user->tracking = false;
    user->smoothed.reset();
    return XN_STATUS_OK;
}

// Both calibration and tracking are cleared. UpdateData then treats the user as never calibrated.
XnStatus UserNode::Reset(XnUserID id) {
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    user->calibration = Calibration::None;
    user->tracking = false;
    user->smoothed.reset();
    return XN_STATUS_OK;
}

// A slot stores only its number, not any user's data. Loading it later makes any user Calibrated.
XnStatus UserNode::SaveCalibration(XnUserID id, XnUInt32 slot) {
    std::lock_guard lock(mutex);
    if (!IsCalibratedLocked(id)) {
        return users.contains(id) ? XnStatus{XN_STATUS_INVALID_OPERATION} : XnStatus{XN_STATUS_NO_SUCH_USER};
    }
    slots.insert(slot);
    return XN_STATUS_OK;
}

XnStatus UserNode::LoadCalibration(XnUserID id, XnUInt32 slot) {
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    if (!slots.contains(slot)) {
        return XN_STATUS_NO_MATCH;
    }
    user->calibration = Calibration::Calibrated;
    return XN_STATUS_OK;
}

// Clearing a slot that was never saved still returns OK.
XnStatus UserNode::ClearCalibration(XnUInt32 slot) {
    std::lock_guard lock(mutex);
    slots.erase(slot);
    return XN_STATUS_OK;
}

bool UserNode::HasCalibration(XnUInt32 slot) const {
    std::lock_guard lock(mutex);
    return slots.contains(slot);
}

// The calibration check is made under the lock; the file is written after it is released. The
// stream's state after the write covers both a failure to open and a failure to write.
XnStatus UserNode::SaveCalibrationToFile(XnUserID id, const XnChar* path) const {
    {
        std::lock_guard lock(mutex);
        if (!IsCalibratedLocked(id)) {
            return users.contains(id) ? XnStatus{XN_STATUS_INVALID_OPERATION} : XnStatus{XN_STATUS_NO_SUCH_USER};
        }
    }
    std::ofstream out(path);
    out << kCalibrationFileHeader << '\n';
    return out ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_ERROR};
}

// The header is read before the lock is taken. An unknown user is reported before a bad file, and
// a missing or empty file fails the getline and counts as corrupt.
XnStatus UserNode::LoadCalibrationFromFile(XnUserID id, const XnChar* path) {
    std::ifstream in(path);
    std::string header;
    const bool ours = std::getline(in, header) && header == kCalibrationFileHeader;
    std::lock_guard lock(mutex);
    User* user = nullptr;
    if (const XnStatus status = Find(id, user); status != XN_STATUS_OK) {
        return status;
    }
    if (!ours) {
        return XN_STATUS_CORRUPT_FILE;
    }
    user->calibration = Calibration::Calibrated;
    return XN_STATUS_OK;
}

XnStatus UserNode::SetSmoothing(XnFloat factor) {
    // Written in negated form so that NaN fails both comparisons and is refused.
    if (!(factor >= 0.0f && factor <= 1.0f)) {
        return XN_STATUS_BAD_PARAM;
    }
    std::lock_guard lock(mutex);
    smoothing = factor;
    return XN_STATUS_OK;
}

}  // namespace Orvo::VirtualSensor

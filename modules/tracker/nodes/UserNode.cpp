/*
 * Serves the user generator and its skeleton capability over the shared Tracking. UpdateData
 * advances the shared tracking, keeps the returned frame and then fires this node's queued tracker
 * events as the framework's user and calibration callbacks. Users, centres, pixels and joints are
 * read from the kept frame. Calibration and tracking state and commands go to the live tracker
 * through Tracking::With, under its mutex. A saved calibration is a single body height, kept in
 * numbered slots under this node's mutex or written to a two-line text file. Every id is checked
 * to fit a 16-bit label before it reaches the tracker.
 */
#include "UserNode.hpp"

#include <XnPrdNode.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace Orvo::Tracker::Nodes {

namespace {

// This is the first line of a calibration file; the second holds the body height, as in "1712.5".
constexpr const char* kCalibrationFileHeader = "OrvoTracker calibration 1";

XnCalibrationStatus StatusOf(CalibrationResult result) {
    switch (result) {
        case CalibrationResult::Ok:
            return XN_CALIBRATION_STATUS_OK;
        case CalibrationResult::NoUser:
            return XN_CALIBRATION_STATUS_NO_USER;
        case CalibrationResult::Aborted:
            return XN_CALIBRATION_STATUS_MANUAL_ABORT;
        case CalibrationResult::Head:
            return XN_CALIBRATION_STATUS_HEAD;
        case CalibrationResult::Legs:
            return XN_CALIBRATION_STATUS_LEG;
    }
    // Every enumerator returns inside the switch; this is reached only for a value outside the
    // enumeration.
    return XN_CALIBRATION_STATUS_TIMEOUT_FAIL;
}

XnPoint3D ToPoint(Vec3 v) {
    return {static_cast<XnFloat>(v.x), static_cast<XnFloat>(v.y), static_cast<XnFloat>(v.z)};
}

/// Users are told by their 16-bit label.
bool FitsLabel(XnUserID id) {
    // XnUserID is wider than a label, so 70000 is rejected here instead of being cut to 4464. Zero
    // is the room, never a user.
    return id != 0 && id <= 0xffff;
}

}  // namespace

// The node listens from its construction, so it hears events of frames tracked after it was made,
// whichever node tracked them. this->tracking is used because the parameter was moved into the
// base.
UserNode::UserNode(std::shared_ptr<Tracking> tracking)
    : Node(std::move(tracking)), listener(this->tracking->Listen()), frames(this->tracking->Latest()) {}

UserNode::~UserNode() {
    // Drops this node's queue, so events stop piling up for a node that is gone.
    tracking->StopListening(listener);
}

bool UserNode::IsCapabilitySupported(std::string_view capability) const {
    return capability == XN_CAPABILITY_SKELETON;
}

XnStatus UserNode::UpdateData() {
    if (!IsGenerating()) {
        return XN_STATUS_OK;
    }
    const auto before = frames.Current();
    const auto next = tracking->Advance();
    // Pointers are compared: fresh is true when the shared tracking has a frame other than the one
    // this node showed, even if another node tracked it. fresh is passed on with the user pixels.
    fresh = next != before;
    frames.Publish(next);
    // Fired with no lock held: a handler may call back into the node.
    Fire(tracking->TakeEvents(listener));
    return XN_STATUS_OK;
}

// Events are fired in the order the tracker produced them.
void UserNode::Fire(const std::vector<Event>& events) {
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Kind::New:
                newUser.Fire(XnUserID{e.id});
                break;
            case Event::Kind::Lost:
                lostUser.Fire(XnUserID{e.id});
                break;
            case Event::Kind::Exit:
                userExit.Fire(XnUserID{e.id});
                break;
            case Event::Kind::ReEnter:
                userReEnter.Fire(XnUserID{e.id});
                break;
            case Event::Kind::CalibrationStart:
                calibrationStart.Fire(XnUserID{e.id});
                break;
            case Event::Kind::CalibrationProgress:
                calibrationInProgress.Fire(XnUserID{e.id}, XN_CALIBRATION_STATUS_OK);
                break;
            case Event::Kind::CalibrationEnd:
                // An end fires both callback styles. For example, Head fires calibrationEnd with
                // false and calibrationComplete with XN_CALIBRATION_STATUS_HEAD.
                calibrationEnd.Fire(XnUserID{e.id}, XnBool{e.result == CalibrationResult::Ok});
                calibrationComplete.Fire(XnUserID{e.id}, StatusOf(e.result));
                break;
        }
    }
}

// This is a linear search over the frame's users; the pointer stays valid while the caller holds
// the frame.
const User* UserNode::Find(const TrackedFrame& frame, XnUserID id) {
    const auto it = std::find_if(frame.users.begin(), frame.users.end(), [&](const User& u) { return u.id == id; });
    return it != frame.users.end() ? &*it : nullptr;
}

XnUInt16 UserNode::NumberOfUsers() const {
    return static_cast<XnUInt16>(Current()->users.size());
}

// count is the buffer's capacity on entry and the number written on return. With three users and a
// capacity of 2, two ids are written, count is 2 and XN_STATUS_OUTPUT_BUFFER_OVERFLOW is returned.
XnStatus UserNode::GetUsers(XnUserID* ids, XnUInt16& count) const {
    const auto current = Current();
    const XnUInt16 capacity = count;
    count = 0;
    for (const User& user : current->users) {
        if (count == capacity) {
            return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
        }
        ids[count++] = user.id;
    }
    return XN_STATUS_OK;
}

XnStatus UserNode::GetCoM(XnUserID id, XnPoint3D& centre) const {
    const auto current = Current();
    const User* user = Find(*current, id);
    if (user == nullptr) {
        return XN_STATUS_NO_SUCH_USER;
    }
    centre = ToPoint(user->centre);
    return XN_STATUS_OK;
}

XnStatus UserNode::GetUserPixels(XnUserID id, XnSceneMetaData* scene) const {
    if (scene == nullptr || scene->pMap == nullptr || scene->pMap->pOutput == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    const auto current = Current();
    if (id != 0 && Find(*current, id) == nullptr) {
        return XN_STATUS_NO_SUCH_USER;
    }
    // Id 0 gives the whole label map as it stands.
    const XnLabel* data = current->labels.data();
    if (id != 0) {
        // Kept with their frame, which lives until the update after the next.
        std::lock_guard lock(current->pixelsMutex);
        // Each user's map is built once per frame and shared by later calls on any thread. For
        // labels 0,2,3,2 and id 2 it holds 0,2,0,2.
        auto [it, made] = current->pixels.try_emplace(id);
        if (made) {
            it->second.resize(current->labels.size());
            std::transform(current->labels.begin(), current->labels.end(), it->second.begin(),
                           [id](XnLabel label) { return label == id ? label : XnLabel{0}; });
        }
        data = it->second.data();
    }
    return ModuleGlue::DescribeUserPixels(
        {current->width, current->height, current->fps, current->timestamp, current->frameId, fresh, data}, scene);
}

bool UserNode::IsJointAvailable(XnSkeletonJoint joint) {
    // The framework's number is compared with the 15 given joints, so a number not among them,
    // such as 4, is not available.
    return std::find(kJoints.begin(), kJoints.end(), static_cast<Joint>(joint)) != kJoints.end();
}

XnStatus UserNode::GetJoint(XnUserID id, XnSkeletonJoint joint, XnSkeletonJointTransformation& out) const {
    // The checks go in order: a valid joint, an active joint, a user in the kept frame, and then
    // tracking in the live tracker.
    if (!ModuleGlue::ActiveJoints::Valid(joint)) {
        return XN_STATUS_BAD_PARAM;
    }
    if (!joints.IsActive(joint)) {
        return XN_STATUS_JOINT_IS_NOT_ACTIVE;
    }
    const auto current = Current();
    const User* user = Find(*current, id);
    if (user == nullptr) {
        return XN_STATUS_NO_SUCH_USER;
    }
    if (!IsTracking(id)) {
        return XN_STATUS_USER_IS_NOT_BEING_TRACKED;
    }
    // Tracking that started after this frame has no joints in it yet, and
    // a joint this tracker does not give is never known: confidence 0.
    out = XnSkeletonJointTransformation{};
    const JointEstimate& e = user->skeleton[static_cast<std::size_t>(joint)];
    if (!user->tracking || !e.given) {
        for (int i = 0; i < 9; ++i) {
            // Elements 0, 4 and 8 are set, which gives the identity rotation with zero confidence.
            out.orientation.orientation.elements[i] = i % 4 == 0 ? 1.0f : 0.0f;
        }
        return XN_STATUS_OK;
    }
    out.position.position = ToPoint(e.position);
    out.position.fConfidence = static_cast<XnConfidence>(e.confidence);
    const Vec3 axes[3] = {e.orientation.x, e.orientation.y, e.orientation.z};
    // The axes are the matrix's columns and elements are stored row by row. So element row * 3 +
    // column is that axis's component: element 1 is the Y axis's x.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const Vec3& axis = axes[column];
            const double value = row == 0 ? axis.x : row == 1 ? axis.y : axis.z;
            out.orientation.orientation.elements[row * 3 + column] = static_cast<XnFloat>(value);
        }
    }
    out.orientation.fConfidence = static_cast<XnConfidence>(e.orientationConfidence);
    return XN_STATUS_OK;
}

bool UserNode::IsTracking(XnUserID id) const {
    // This asks the live tracker, which can differ from the kept frame's tracking flag.
    return FitsLabel(id) && tracking->With([&](const Tracker& t) { return t.IsTracking(static_cast<std::uint16_t>(id)); });
}

bool UserNode::IsCalibrated(XnUserID id) const {
    return FitsLabel(id) && tracking->With([&](const Tracker& t) {
               return t.CalibrationOf(static_cast<std::uint16_t>(id)) == CalibrationState::Calibrated;
           });
}

bool UserNode::IsCalibrating(XnUserID id) const {
    return FitsLabel(id) && tracking->With([&](const Tracker& t) {
               const CalibrationState state = t.CalibrationOf(static_cast<std::uint16_t>(id));
               return state == CalibrationState::Requested || state == CalibrationState::Calibrating;
           });
}

XnStatus UserNode::RequestCalibration(XnUserID id, bool force) {
    const bool known = FitsLabel(id) &&
                       tracking->With([&](Tracker& t) { return t.RequestCalibration(static_cast<std::uint16_t>(id), force); });
    return known ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_NO_SUCH_USER};
}

XnStatus UserNode::AbortCalibration(XnUserID id) {
    const bool known =
        FitsLabel(id) && tracking->With([&](Tracker& t) { return t.AbortCalibration(static_cast<std::uint16_t>(id)); });
    return known ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_NO_SUCH_USER};
}

XnStatus UserNode::StartTracking(XnUserID id) {
    // Both checks run in one With, so the user cannot be lost between them. NO_SUCH_USER marks an
    // unknown user, and INVALID_OPERATION a known user the tracker will not start, such as one not
    // calibrated.
    return tracking->With([&](Tracker& t) {
        if (!FitsLabel(id) || !t.Knows(static_cast<std::uint16_t>(id))) {
            return XnStatus{XN_STATUS_NO_SUCH_USER};
        }
        return t.StartTracking(static_cast<std::uint16_t>(id)) ? XnStatus{XN_STATUS_OK}
                                                               : XnStatus{XN_STATUS_INVALID_OPERATION};
    });
}

XnStatus UserNode::StopTracking(XnUserID id) {
    const bool known =
        FitsLabel(id) && tracking->With([&](Tracker& t) { return t.StopTracking(static_cast<std::uint16_t>(id)); });
    return known ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_NO_SUCH_USER};
}

XnStatus UserNode::Reset(XnUserID id) {
    const bool known = FitsLabel(id) && tracking->With([&](Tracker& t) { return t.Reset(static_cast<std::uint16_t>(id)); });
    return known ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_NO_SUCH_USER};
}

XnStatus UserNode::SaveCalibration(XnUserID id, XnUInt32 slot) {
    const auto bodyHeight = FitsLabel(id) ? tracking->With([&](const Tracker& t) {
        return t.BodyHeight(static_cast<std::uint16_t>(id));
    })
                                          : std::nullopt;
    // With no body height, IsKnown separates a known user with no height to save from an unknown
    // one. Saving to a slot already used replaces its height.
    if (!bodyHeight) {
        return IsKnown(id) ? XnStatus{XN_STATUS_INVALID_OPERATION} : XnStatus{XN_STATUS_NO_SUCH_USER};
    }
    std::lock_guard lock(mutex);
    slots[slot] = *bodyHeight;
    return XN_STATUS_OK;
}

XnStatus UserNode::LoadCalibration(XnUserID id, XnUInt32 slot) {
    if (!IsKnown(id)) {
        return XN_STATUS_NO_SUCH_USER;
    }
    double bodyHeight = 0.0;
    {
        // The slot is read under this node's mutex, and that mutex is released before With takes
        // the tracking's, so the two locks are never held together.
        std::lock_guard lock(mutex);
        const auto it = slots.find(slot);
        if (it == slots.end()) {
            return XN_STATUS_NO_MATCH;
        }
        bodyHeight = it->second;
    }
    const bool loaded =
        tracking->With([&](Tracker& t) { return t.LoadCalibration(static_cast<std::uint16_t>(id), bodyHeight); });
    return loaded ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_NO_SUCH_USER};
}

XnStatus UserNode::ClearCalibration(XnUInt32 slot) {
    std::lock_guard lock(mutex);
    // Clearing a slot that holds nothing is not an error.
    slots.erase(slot);
    return XN_STATUS_OK;
}

bool UserNode::HasCalibration(XnUInt32 slot) const {
    std::lock_guard lock(mutex);
    return slots.contains(slot);
}

XnStatus UserNode::SaveCalibrationToFile(XnUserID id, const XnChar* path) {
    const auto bodyHeight = FitsLabel(id) ? tracking->With([&](const Tracker& t) {
        return t.BodyHeight(static_cast<std::uint16_t>(id));
    })
                                          : std::nullopt;
    if (!bodyHeight) {
        return IsKnown(id) ? XnStatus{XN_STATUS_INVALID_OPERATION} : XnStatus{XN_STATUS_NO_SUCH_USER};
    }
    std::ofstream out(path);
    out << kCalibrationFileHeader << '\n' << *bodyHeight << '\n';
    // Closing flushes the stream, so the check after it covers failures to open and to write.
    out.close();
    return out ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_OS_FILE_WRITE_FAILED};
}

XnStatus UserNode::LoadCalibrationFromFile(XnUserID id, const XnChar* path) {
    if (!IsKnown(id)) {
        return XN_STATUS_NO_SUCH_USER;
    }
    std::ifstream in(path);
    std::string header;
    double bodyHeight = 0.0;
    // The first line must match the header exactly, and a number must follow it. An empty or
    // missing file fails at getline.
    if (!std::getline(in, header) || header != kCalibrationFileHeader || !(in >> bodyHeight)) {
        return XN_STATUS_CORRUPT_FILE;
    }
    const bool loaded =
        tracking->With([&](Tracker& t) { return t.LoadCalibration(static_cast<std::uint16_t>(id), bodyHeight); });
    return loaded ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_CORRUPT_FILE};
}

XnStatus UserNode::SetSmoothing(XnFloat factor) {
    // Written as a negation so NaN, which fails both comparisons, is rejected as well.
    if (!(factor >= 0.0f && factor <= 1.0f)) {
        return XN_STATUS_BAD_PARAM;
    }
    tracking->With([&](Tracker& t) { t.SetSmoothing(factor); });
    return XN_STATUS_OK;
}

bool UserNode::IsKnown(XnUserID id) const {
    // This asks the live tracker, not the kept frame, so a user lost since the frame was taken is
    // no longer known.
    return FitsLabel(id) && tracking->With([&](const Tracker& t) { return t.Knows(static_cast<std::uint16_t>(id)); });
}

}  // namespace Orvo::Tracker::Nodes

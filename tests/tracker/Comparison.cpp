/*
 * Scores the tracker's user and scene nodes against ground truth from the virtual sensor's own
 * user node, frame by frame, through the OpenNI C API. With the Ideal realism the truth reads the
 * same depth node. Otherwise a second context runs an ideal sensor on the same scenario, seed and
 * mode, and Step keeps both contexts on one timestamp. Each Side's callbacks calibrate and track
 * every user and note losses. Compare then matches truth users to tracker labels by overlap and
 * adds IoU, delays to find and to lose users, and joint errors to scores.
 */
#include "Comparison.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ModuleRegistry.hpp"

namespace Orvo::Tracker::Testing {

using OpenNI::Testing::ModuleRegistry;

// Joint order for reports. Compare indexes scores.joints by each joint's enum value, not by its
// place here.
const std::array<XnSkeletonJoint, 15> kTrackerJoints{
    XN_SKEL_HEAD,      XN_SKEL_NECK,      XN_SKEL_TORSO,          XN_SKEL_LEFT_SHOULDER, XN_SKEL_LEFT_ELBOW,
    XN_SKEL_LEFT_HAND, XN_SKEL_RIGHT_SHOULDER, XN_SKEL_RIGHT_ELBOW, XN_SKEL_RIGHT_HAND, XN_SKEL_LEFT_HIP,
    XN_SKEL_LEFT_KNEE, XN_SKEL_LEFT_FOOT, XN_SKEL_RIGHT_HIP,      XN_SKEL_RIGHT_KNEE,    XN_SKEL_RIGHT_FOOT};

// Any joint outside this list reads "other".
const char* JointName(XnSkeletonJoint joint) {
    switch (joint) {
        case XN_SKEL_HEAD: return "head";
        case XN_SKEL_NECK: return "neck";
        case XN_SKEL_TORSO: return "torso";
        case XN_SKEL_LEFT_SHOULDER: return "left shoulder";
        case XN_SKEL_LEFT_ELBOW: return "left elbow";
        case XN_SKEL_LEFT_HAND: return "left hand";
        case XN_SKEL_RIGHT_SHOULDER: return "right shoulder";
        case XN_SKEL_RIGHT_ELBOW: return "right elbow";
        case XN_SKEL_RIGHT_HAND: return "right hand";
        case XN_SKEL_LEFT_HIP: return "left hip";
        case XN_SKEL_LEFT_KNEE: return "left knee";
        case XN_SKEL_LEFT_FOOT: return "left foot";
        case XN_SKEL_RIGHT_HIP: return "right hip";
        case XN_SKEL_RIGHT_KNEE: return "right knee";
        case XN_SKEL_RIGHT_FOOT: return "right foot";
        default: return "other";
    }
}

// Totals over every entry of joints, for the whole-body figures below.
Scores::Joint Scores::All() const {
    Joint all;
    for (const Joint& j : joints) {
        all.visible += j.visible;
        all.given += j.given;
        all.within += j.within;
        all.errorSum += j.errorSum;
    }
    return all;
}

double Scores::MeanError() const {
    const Joint all = All();
    // Average error over the joints the tracker gave. It is 0 when none was given, instead of a
    // division by zero.
    return all.given != 0 ? all.errorSum / static_cast<double>(all.given) : 0.0;
}

double Scores::ShareWithin10cm() const {
    const Joint all = All();
    // Divides by visible, not given, so a joint the tracker missed counts against it: 10 visible,
    // 6 given and 4 within gives 0.4.
    return all.visible != 0 ? static_cast<double>(all.within) / static_cast<double>(all.visible) : 0.0;
}

double Scores::MeanIoU() const {
    // Averaged over every truth user counted in every frame, with unmatched ones adding 0.
    return iouCount != 0 ? iouSum / static_cast<double>(iouCount) : 0.0;
}

double Scores::Mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) {
        sum += v;
    }
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

double Scores::Largest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

namespace {

void Check(XnStatus status, const char* what) {
    if (status != XN_STATUS_OK) {
        // Throws with the step's name and the library's text for the status.
        throw std::runtime_error(std::string(what) + ": " + xnGetStatusString(status));
    }
}

/// A node of `type` by the module named `product`, on `depth`.
XnNodeHandle CreateOn(XnContext* context, XnProductionNodeType type, const char* product, XnNodeHandle depth) {
    // The query limits creation to the Orvo vendor's module of that name. With a depth node it
    // also names that node as needed, so the new node reads that depth and not another.
    XnNodeQuery* query = nullptr;
    Check(xnNodeQueryAllocate(&query), "allocating a query");
    xnNodeQuerySetVendor(query, "Orvo");
    xnNodeQuerySetName(query, product);
    if (depth != nullptr) {
        xnNodeQueryAddNeededNode(query, xnGetNodeName(depth));
    }
    XnNodeHandle node = nullptr;
    XnStatus status = XN_STATUS_OK;
    // Types other than depth and user create a scene analyzer.
    switch (type) {
        case XN_NODE_TYPE_DEPTH:
            status = xnCreateDepthGenerator(context, &node, query, nullptr);
            break;
        case XN_NODE_TYPE_USER:
            status = xnCreateUserGenerator(context, &node, query, nullptr);
            break;
        default:
            status = xnCreateSceneAnalyzer(context, &node, query, nullptr);
            break;
    }
    // Freed before Check so a failed creation does not leave the query allocated.
    xnNodeQueryFree(query);
    Check(status, product);
    return node;
}

// A virtual depth sensor, free running and set from the clip. Both contexts get theirs from here,
// so only the realism tells them apart.
XnNodeHandle SensorDepth(XnContext* context, const Clip& setup, const std::string& realism) {
    XnNodeHandle depth = CreateOn(context, XN_NODE_TYPE_DEPTH, "VirtualSensor", nullptr);
    Check(xnSetStringProperty(depth, "Pacing", "FreeRunning"), "pacing");
    Check(xnSetStringProperty(depth, "Scenario", setup.scenario.c_str()), "scenario");
    Check(xnSetStringProperty(depth, "Realism", realism.c_str()), "realism");
    Check(xnSetIntProperty(depth, "Seed", setup.seed), "seed");
    Check(xnSetMapOutputMode(depth, &setup.mode), "mode");
    Check(xnSetMirror(depth, setup.mirror ? TRUE : FALSE), "mirror");
    return depth;
}

}  // namespace

// Owns the registry of the two modules. The constructor makes it in its initializer list, so it
// exists before xnInit and before any node is created from the modules.
struct RegistryHolder {
    ModuleRegistry registry{{OpenNI::Testing::VirtualSensorModule(), OpenNI::Testing::TrackerModule()}};
};

/// One user node's side: it calibrates and tracks everyone, and notes losses.
struct Comparison::Side {
    XnNodeHandle node = nullptr;
    // Where Note writes. Null means the side records nothing, as for the truth.
    std::vector<std::string>* events = nullptr;
    // Timestamp of each user's loss in microseconds, kept until Compare pairs it or drops it.
    std::map<XnUserID, std::uint64_t> lost;
    XnCallbackHandle users = nullptr;
    XnCallbackHandle calibration = nullptr;

    // Registers with this as the cookie, so the object must stay at one address. Copying is
    // deleted, and Comparison holds it by unique_ptr.
    Side(XnNodeHandle node, std::vector<std::string>* events) : node(node), events(events) {
        Check(xnRegisterUserCallbacks(node, &Side::OnNew, &Side::OnLost, this, &users), "user callbacks");
        Check(xnRegisterToCalibrationComplete(node, &Side::OnCalibrated, this, &calibration), "calibration callbacks");
    }
    // Unregisters both so no callback reaches a destroyed Side. It must run while node is alive.
    ~Side() {
        xnUnregisterUserCallbacks(node, users);
        xnUnregisterFromCalibrationComplete(node, calibration);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    void Note(const char* what, XnUserID id) const {
        if (events != nullptr) {
            events->push_back(std::string(what) + " " + std::to_string(id));
        }
    }
    // Each new user is asked for a forced calibration at once; the returned status is not checked.
    static void XN_CALLBACK_TYPE OnNew(XnNodeHandle node, XnUserID id, void* cookie) {
        static_cast<Side*>(cookie)->Note("new", id);
        xnRequestSkeletonCalibration(node, id, TRUE);
    }
    static void XN_CALLBACK_TYPE OnLost(XnNodeHandle node, XnUserID id, void* cookie) {
        auto* side = static_cast<Side*>(cookie);
        side->Note("lost", id);
        side->lost[id] = xnGetTimestamp(node);
    }
    // On success tracking starts. On any other status calibration is requested again, so a user
    // keeps being retried until calibrated or lost.
    static void XN_CALLBACK_TYPE OnCalibrated(XnNodeHandle node, XnUserID id, XnCalibrationStatus status,
                                              void* cookie) {
        auto* side = static_cast<Side*>(cookie);
        if (status == XN_CALIBRATION_STATUS_OK) {
            side->Note("calibrated", id);
            xnStartSkeletonTracking(node, id);
        } else {
            side->Note("calibration failed", id);
            xnRequestSkeletonCalibration(node, id, TRUE);
        }
    }
};

Comparison::Comparison(const Clip& setup) : registry(std::make_unique<RegistryHolder>()) {
    Check(xnInit(&context), "xnInit");
    depth = SensorDepth(context, setup, setup.realism);
    trackerUsers = CreateOn(context, XN_NODE_TYPE_USER, "Tracker", depth);
    trackerScene = CreateOn(context, XN_NODE_TYPE_SCENE, "Tracker", depth);
    // With ideal depth the truth can read the tracker's own depth node; any other realism needs an
    // undisturbed copy in a second context.
    if (setup.realism == "Ideal") {
        truthUsers = CreateOn(context, XN_NODE_TYPE_USER, "VirtualSensor", depth);
    } else {
        Check(xnInit(&truthContext), "xnInit");
        truthDepth = SensorDepth(truthContext, setup, "Ideal");
        truthUsers = CreateOn(truthContext, XN_NODE_TYPE_USER, "VirtualSensor", truthDepth);
        Check(xnStartGeneratingAll(truthContext), "starting the truth");
    }
    // The Sides are made once every node exists, and the main context starts generating last.
    tracker = std::make_unique<Side>(trackerUsers, &trackerEvents);
    truth = std::make_unique<Side>(truthUsers, nullptr);
    truthLabels = xnAllocateSceneMetaData();
    depthMeta = xnAllocateDepthMetaData();
    Check(xnStartGeneratingAll(context), "starting");
}

// The Sides go first, so callbacks are unregistered while their nodes live. User and scene nodes
// are released before the depth nodes they read, and null entries, such as truthDepth under Ideal
// realism, are skipped. Contexts go last.
Comparison::~Comparison() {
    tracker.reset();
    truth.reset();
    xnFreeSceneMetaData(truthLabels);
    xnFreeDepthMetaData(depthMeta);
    for (XnNodeHandle node : {truthUsers, truthDepth, trackerScene, trackerUsers, depth}) {
        if (node != nullptr) {
            xnProductionNodeRelease(node);
        }
    }
    if (truthContext != nullptr) {
        xnContextRelease(truthContext);
    }
    xnContextRelease(context);
}

void Comparison::Run(int frames) {
    for (int i = 0; i < frames; ++i) {
        Step();
    }
}

namespace {

/// The next frame; a stall (a scenario's fault) is waited out.
void Update(XnContext* context) {
    XnStatus status = XN_STATUS_OK;
    // Up to three tries, retrying only on a wait timeout. Any other failing status, or a third
    // timeout, throws from Check.
    for (int tries = 0; tries < 3; ++tries) {
        status = xnWaitAndUpdateAll(context);
        if (status != XN_STATUS_WAIT_DATA_TIMEOUT) {
            break;
        }
    }
    Check(status, "update");
}

}  // namespace

// Both contexts are updated, then the side that is behind is updated again until the timestamps
// agree, at most 8 more times. For example, if the truth shows t and the tracker's depth shows t +
// 33,333, the truth is updated. If they still differ it throws, since Compare would pair different
// frames.
void Comparison::Step() {
    Update(context);
    if (truthContext != nullptr) {
        Update(truthContext);
        // A stall or a dropped frame may come to one side first: catch up.
        for (int tries = 0; tries < 8 && xnGetTimestamp(truthDepth) != xnGetTimestamp(depth); ++tries) {
            Update(xnGetTimestamp(truthDepth) < xnGetTimestamp(depth) ? truthContext : context);
        }
        if (xnGetTimestamp(truthDepth) != xnGetTimestamp(depth)) {
            throw std::runtime_error("the truth's frame is not the tracker's");
        }
    }
    Compare();
}

void Comparison::Compare() {
    ++scores.frames;
    const std::uint64_t now = xnGetTimestamp(depth);
    Check(xnGetUserPixels(truthUsers, 0, truthLabels), "truth labels");
    xnGetDepthMetaData(depth, depthMeta);
    const XnLabel* truthMap = truthLabels->pData;
    const XnLabel* trackerMap = xnGetLabelMap(trackerScene);
    const XnDepthPixel* depthMap = depthMeta->pData;
    // Both label maps are read with the depth map's resolution.
    const std::size_t pixels = std::size_t{depthMeta->pMap->Res.X} * depthMeta->pMap->Res.Y;
    // A frame with a missing map is counted in frames but adds no score.
    if (truthMap == nullptr || trackerMap == nullptr || depthMap == nullptr) {
        return;
    }
    // Overlaps of the truth's users with the tracker's, where the tracker's depth reads something.
    constexpr XnLabel kIds = 64;
    std::vector<long> overlap(std::size_t{kIds} * kIds, 0);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (depthMap[i] == 0) {
            continue;
        }
        const XnLabel a = std::min<XnLabel>(truthMap[i], kIds - 1);
        const XnLabel b = std::min<XnLabel>(trackerMap[i], kIds - 1);
        if (a != 0 || b != 0) {
            ++overlap[std::size_t{a} * kIds + b];
        }
    }
    // Row sums give each truth user's pixels, including where the tracker saw nobody; column sums
    // give each tracker label's pixels.
    std::array<long, kIds> truthCount{}, trackerCount{};
    for (XnLabel a = 0; a < kIds; ++a) {
        for (XnLabel b = 0; b < kIds; ++b) {
            truthCount[a] += overlap[std::size_t{a} * kIds + b];
            trackerCount[b] += overlap[std::size_t{a} * kIds + b];
        }
    }
    // A user counts once a hundredth of a 640x480 picture's worth of them is seen.
    const long enough = static_cast<long>(pixels / 100);
    for (XnLabel a = 1; a < kIds; ++a) {
        if (truthCount[a] < enough) {
            continue;
        }
        // Keeps the frame in which the truth user first reached that size; later frames do not
        // move it.
        entered.try_emplace(a, now);
        XnLabel best = 0;
        long bestInter = 0;
        // Picks the tracker label with the largest overlap. On a tie the lower label stays, and
        // label 0 is never chosen.
        for (XnLabel b = 1; b < kIds; ++b) {
            const long inter = overlap[std::size_t{a} * kIds + b];
            if (inter > bestInter) {
                bestInter = inter;
                best = b;
            }
        }
        // Intersection over union: truth 4,000 pixels, tracker label 3,500 and overlap 3,000 give
        // 3,000 / 4,500 ≈ 0.67. With no overlapping label the user counts 0.
        const double iou =
            best == 0 ? 0.0
                      : static_cast<double>(bestInter) / static_cast<double>(truthCount[a] + trackerCount[best] - bestInter);
        scores.iouSum += iou;
        ++scores.iouCount;
        // A match holds from 0.3 up and follows the best label each frame. The delay in seconds is
        // added only the first time a truth user is matched.
        if (iou >= 0.3) {
            match[a] = best;
            if (!found[a]) {
                found[a] = true;
                scores.newUserDelays.push_back(static_cast<double>(now - entered[a]) / 1e6);
            }
        }
    }
    // Losses: once both sides have lost a matched pair.
    for (auto it = truth->lost.begin(); it != truth->lost.end();) {
        const auto m = match.find(it->first);
        if (m == match.end()) {
            it = truth->lost.erase(it);
            continue;
        }
        const auto t = tracker->lost.find(m->second);
        if (t != tracker->lost.end()) {
            scores.lostUserDelays.push_back((static_cast<double>(t->second) - static_cast<double>(it->second)) / 1e6);
            tracker->lost.erase(t);
            match.erase(m);
            found.erase(it->first);
            entered.erase(it->first);
            it = truth->lost.erase(it);
            continue;
        }
        // After five seconds, 5,000,000 µs, without the tracker losing its match, the truth's loss
        // is dropped with no delay recorded.
        if (now - it->second > 5'000'000) {
            it = truth->lost.erase(it);  // the tracker kept them on (merged into someone)
            continue;
        }
        ++it;
    }
    // Joints the truth sees on users it tracks.
    for (const auto& [a, b] : match) {
        if (!xnIsSkeletonTracking(truthUsers, a)) {
            continue;
        }
        const bool given = xnIsSkeletonTracking(trackerUsers, b) != FALSE;
        for (XnSkeletonJoint joint : kTrackerJoints) {
            XnSkeletonJointPosition expected{};
            // Joints the truth is not fully confident in are not counted at all.
            if (xnGetSkeletonJointPosition(truthUsers, a, joint, &expected) != XN_STATUS_OK ||
                expected.fConfidence < 1.0f) {
                continue;
            }
            Scores::Joint& score = scores.joints[static_cast<std::size_t>(joint)];
            ++score.visible;
            XnSkeletonJointPosition got{};
            // A joint the truth sees but the tracker does not give stays counted as visible. That
            // lowers ShareWithin10cm but not MeanError.
            if (!given || xnGetSkeletonJointPosition(trackerUsers, b, joint, &got) != XN_STATUS_OK ||
                got.fConfidence <= 0.0f) {
                continue;
            }
            // Straight-line distance. within counts errors up to 100, the 10 cm of
            // ShareWithin10cm.
            const double error = std::hypot(got.position.X - expected.position.X, got.position.Y - expected.position.Y,
                                            got.position.Z - expected.position.Z);
            ++score.given;
            score.errorSum += error;
            score.within += error <= 100.0 ? 1 : 0;
        }
    }
}

}  // namespace Orvo::Tracker::Testing

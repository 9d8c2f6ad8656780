// The tracker measured against the truth: the virtual sensor's own user
// node, exact in the Ideal realism. The tracker reads the depth of a virtual
// sensor in the realism asked for; the truth comes from the same context
// when that is Ideal, else from a second context drawing the same room
// exactly, frame for frame.
#pragma once

#include <XnOpenNI.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Orvo::Tracker::Testing {

struct Clip {
    std::string scenario = "TwoPeople";
    std::string realism = "Sensor";
    XnMapOutputMode mode{640, 480, 30};
    bool mirror = false;
    std::uint64_t seed = 0;
};

/// Sums over the frames compared.
struct Scores {
    struct Joint {
        long visible = 0;  ///< seen by the truth on a user the truth tracks
        long given = 0;    ///< of those, given by the tracker (it tracks the user)
        long within = 0;   ///< of those, within 10 cm
        double errorSum = 0.0;
    };
    std::array<Joint, 25> joints{};  ///< by the framework's joint number
    double iouSum = 0.0;
    long iouCount = 0;
    std::vector<double> newUserDelays;   ///< seconds from entering the view to being found
    std::vector<double> lostUserDelays;  ///< seconds from the truth's loss to the tracker's
    long frames = 0;

    [[nodiscard]] Joint All() const;
    [[nodiscard]] double MeanError() const;        ///< millimetres, over the joints given
    [[nodiscard]] double ShareWithin10cm() const;  ///< of the visible joints
    [[nodiscard]] double MeanIoU() const;
    [[nodiscard]] static double Mean(const std::vector<double>& values);
    [[nodiscard]] static double Largest(const std::vector<double>& values);
};

/// The 15 joints the tracker gives.
extern const std::array<XnSkeletonJoint, 15> kTrackerJoints;
const char* JointName(XnSkeletonJoint joint);

class Comparison {
public:
    explicit Comparison(const Clip& clip);
    ~Comparison();
    Comparison(const Comparison&) = delete;
    Comparison& operator=(const Comparison&) = delete;

    /// One frame: both sides updated, then compared.
    void Step();
    void Run(int frames);
    [[nodiscard]] const Scores& Score() const { return scores; }

    [[nodiscard]] XnContext* Context() const { return context; }
    [[nodiscard]] XnNodeHandle Depth() const { return depth; }
    [[nodiscard]] XnNodeHandle TrackerUsers() const { return trackerUsers; }
    [[nodiscard]] XnNodeHandle TrackerScene() const { return trackerScene; }
    [[nodiscard]] XnNodeHandle TruthUsers() const { return truthUsers; }
    /// Events the tracker's user node gave, in order: "new 1", "lost 1", "calibrated 1", ...
    [[nodiscard]] const std::vector<std::string>& TrackerEvents() const { return trackerEvents; }

    struct Side;

private:
    void Compare();

    std::unique_ptr<struct RegistryHolder> registry;
    XnContext* context = nullptr;
    XnContext* truthContext = nullptr;  ///< null when the truth is in `context`
    XnNodeHandle depth = nullptr;
    XnNodeHandle truthDepth = nullptr;
    XnNodeHandle trackerUsers = nullptr;
    XnNodeHandle trackerScene = nullptr;
    XnNodeHandle truthUsers = nullptr;
    std::unique_ptr<Side> tracker;
    std::unique_ptr<Side> truth;
    XnSceneMetaData* truthLabels = nullptr;
    XnDepthMetaData* depthMeta = nullptr;
    Scores scores;
    std::vector<std::string> trackerEvents;
    std::map<XnUserID, std::uint64_t> entered;   ///< truth user: when enough of them was first in view
    std::map<XnUserID, XnUserID> match;          ///< truth user: the tracker's user last matched
    std::map<XnUserID, bool> found;
};

}  // namespace Orvo::Tracker::Testing

// What the nodes of one context share: the simulated scene, its settings,
// its clock and the frames already drawn.
#pragma once

#include <XnTypes.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Renderer.hpp"
#include "Timeline.hpp"

namespace Orvo::VirtualSensor {

/// Property names every node of ours answers; they configure the shared sensor.
namespace Property {
inline constexpr std::string_view kScenario = "Scenario";          // string
inline constexpr std::string_view kSeed = "Seed";                  // int
inline constexpr std::string_view kPacing = "Pacing";              // string
inline constexpr std::string_view kRealism = "Realism";            // string
inline constexpr std::string_view kLoopDuration = "LoopDuration";  // int, microseconds, read only
inline constexpr std::string_view kScenarioError =
    "ScenarioError";  // string, read only: why the last scenario was refused
inline constexpr std::string_view kScenarioText =
    "ScenarioText";  // string, read only: the scenario file's text, which a recording carries
}  // namespace Property

enum class Pacing {
    RealTime,     ///< frames come at the output mode's rate
    FreeRunning,  ///< every update brings the next frame at once
};

std::optional<Pacing> PacingFromName(std::string_view name);
std::string_view NameOf(Pacing pacing);

/// One simulated device per context: every node of ours created in the same
/// context sees the same room, so depth, image, users and labels agree
/// whichever node a setting was configured on.
class Sensor {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<Sensor> ForContext(XnContext* context);
    /// Where the preset scenarios are: beside the module in the build tree,
    /// or where `cmake --install` put them.
    static std::filesystem::path Presets();

    Sensor();

    [[nodiscard]] SceneSettings Scene() const;
    /// Throws ScenarioError, and keeps the message for ScenarioError(), when
    /// the scenario cannot be read; the scene stays as it was.
    void SetScene(const SceneSettings& settings);
    [[nodiscard]] std::string ScenarioError() const;
    [[nodiscard]] std::shared_ptr<const Timeline> CurrentTimeline() const;
    /// The timeline of `settings`: the current one, or one kept for a
    /// recording made with other settings; an empty room (nobody to track)
    /// when those cannot be read here.
    [[nodiscard]] std::shared_ptr<const Timeline> TimelineOf(const SceneSettings& settings);

    /// Tells a recorder of the node called `node` the scene settings now and
    /// whenever they change, until removed.
    void AddListener(const std::string& node, XnNodeNotifications* notifications, void* cookie);
    void RemoveListeners(const std::string& node);

    [[nodiscard]] Pacing CurrentPacing() const;
    void SetPacing(Pacing pacing);

    /// Sensor time in microseconds, started by the first call.
    [[nodiscard]] std::uint64_t Now();
    [[nodiscard]] Clock::time_point WallTimeOf(std::uint64_t sensorTime);
    /// Records that a frame of `timestamp` went out, so that switching to real
    /// time carries on from there instead of jumping.
    void Delivered(std::uint64_t timestamp);

    /// The room at `timestamp` seen by `camera`, with the flaws of the
    /// settings' realism; frames are shared between the nodes that ask for
    /// the same one.
    [[nodiscard]] std::shared_ptr<const Frame> Render(std::uint64_t timestamp, const Camera& camera, Picture picture);
    /// The same for a room of other settings than the sensor's own.
    [[nodiscard]] std::shared_ptr<const Frame> Render(const Timeline& timeline, std::uint64_t timestamp,
                                                      const Camera& camera, Picture picture);

private:
    struct Listener {
        std::string node;
        XnNodeNotifications* notifications;
        void* cookie;
    };
    static void Tell(const Listener& listener, const SceneSettings& settings, const std::string& text);

    struct Drawn {
        SceneSettings settings;
        std::uint64_t timestamp;
        Camera camera;
        Picture picture;
        std::shared_ptr<const Frame> frame;
    };
    struct CameraRenderer {
        Camera camera;
        std::unique_ptr<Renderer> renderer;
    };

    mutable std::mutex mutex;
    SceneSettings scene;
    std::shared_ptr<const Timeline> timeline;
    std::string scenarioError;
    std::vector<Listener> listeners;
    std::shared_ptr<const Timeline> other;  ///< the last timeline asked for with other settings
    Pacing pacing = Pacing::RealTime;
    std::optional<Clock::time_point> start;
    std::uint64_t latest = 0;

    std::mutex renderMutex;
    std::shared_ptr<FramePool> frames = std::make_shared<FramePool>();
    std::vector<Drawn> drawn;
    std::vector<CameraRenderer> renderers;
    /// What was once wanted of each camera's frames: a depth camera moved onto
    /// the image camera draws its frames in colour from then on, so that the
    /// image node finds them drawn; an image camera nobody wants depth from
    /// draws none.
    std::vector<std::pair<Camera, Picture>> wanted;
};

}  // namespace Orvo::VirtualSensor

/*
 * Keeps one Sensor per context, holding the scene settings, timeline, recorder listeners, pacing,
 * clock and render caches. The registry holds only weak pointers, so a sensor lives as long as
 * some node holds it. A new timeline is built before taking `mutex` and swapped in, and listeners
 * are told afterwards outside the lock. Rendering has its own renderMutex and small caches of
 * recent frames, per-camera renderers and wanted pictures, each evicting its oldest entry first.
 */
#include "Sensor.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include "Names.hpp"
#include "Random.hpp"

namespace Orvo::VirtualSensor {

namespace {

// At most this many drawn frames are kept for sharing between nodes.
constexpr std::size_t kFramesKept = 6;
// Caps both the renderers and the wanted entries at this many cameras.
constexpr std::size_t kRenderersKept = 4;

}  // namespace

std::optional<Pacing> PacingFromName(std::string_view name) {
    return FromName({Pacing::RealTime, Pacing::FreeRunning}, name);
}

std::string_view NameOf(Pacing pacing) {
    // Any value other than FreeRunning is named RealTime.
    return pacing == Pacing::FreeRunning ? "FreeRunning" : "RealTime";
}

// Candidates are tried in order: the environment variable when set and non-empty, then "scenarios"
// beside the loaded module, then the installed path relative to it. The first existing directory
// wins.
std::filesystem::path Sensor::Presets() {
    std::vector<std::filesystem::path> candidates;
    if (const char* chosen = std::getenv("ORVO_VIRTUAL_SENSOR_SCENARIOS"); chosen != nullptr && *chosen != '\0') {
        candidates.emplace_back(chosen);
    }
    Dl_info info{};
    // dladdr on one of this module's own functions gives the path of the shared object that holds
    // it.
    if (dladdr(reinterpret_cast<const void*>(&Sensor::Presets), &info) != 0 && info.dli_fname != nullptr) {
        const std::filesystem::path folder = std::filesystem::path(info.dli_fname).parent_path();
        candidates.push_back(folder / "scenarios");
        candidates.push_back(folder / ORVO_VIRTUAL_SENSOR_INSTALLED_SCENARIOS);
    }
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_directory(candidate, error)) {
            return candidate.lexically_normal();
        }
    }
    // If no candidate exists, the last one is returned; with the variable unset and dladdr
    // failing, that is "scenarios" relative to the working directory.
    return candidates.empty() ? std::filesystem::path("scenarios") : candidates.back();
}

// scene is declared before timeline, so it is already default-constructed when the timeline is
// built from it.
Sensor::Sensor() : timeline(std::make_shared<const Timeline>(scene, Presets())) {}

// Expired entries are purged on each call. If construction throws, the slot made by operator[]
// stays empty and is purged next time.
std::shared_ptr<Sensor> Sensor::ForContext(XnContext* context) {
    static std::mutex registryMutex;
    static std::map<XnContext*, std::weak_ptr<Sensor>> registry;
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[context];
    auto sensor = slot.lock();
    if (!sensor) {
        try {
            sensor = std::make_shared<Sensor>();
        } catch (const VirtualSensor::ScenarioError& e) {
            std::cerr << "OrvoVirtualSensor: " << e.what() << '\n';
            throw;
        }
        slot = sensor;
    }
    return sensor;
}

SceneSettings Sensor::Scene() const {
    std::lock_guard lock(mutex);
    return scene;
}

// Equal settings return at once, with no rebuild and no notification. On a refused scenario the
// message is kept and rethrown with the scene untouched. Listeners are copied under the lock and
// told outside it, so a callback that calls back into the Sensor does not block on this
// non-recursive mutex.
void Sensor::SetScene(const SceneSettings& settings) {
    if (settings == Scene()) {
        return;
    }
    std::shared_ptr<const Timeline> next;
    try {
        next = std::make_shared<const Timeline>(settings, Presets());
    } catch (const VirtualSensor::ScenarioError& e) {
        std::cerr << "OrvoVirtualSensor: " << e.what() << '\n';
        std::lock_guard lock(mutex);
        scenarioError = e.what();
        throw;
    }
    std::vector<Listener> told;
    // The reference points into `next`, which the local shared_ptr keeps alive while listeners are
    // told.
    const std::string& text = next->Script().text;
    {
        std::lock_guard lock(mutex);
        scenarioError.clear();
        scene = settings;
        timeline = next;
        told = listeners;
    }
    for (const Listener& listener : told) {
        Tell(listener, settings, text);
    }
}

std::string Sensor::ScenarioError() const {
    std::lock_guard lock(mutex);
    return scenarioError;
}

std::shared_ptr<const Timeline> Sensor::CurrentTimeline() const {
    std::lock_guard lock(mutex);
    return timeline;
}

// Only one other timeline is cached, so alternating between two other settings rebuilds each time.
std::shared_ptr<const Timeline> Sensor::TimelineOf(const SceneSettings& settings) {
    std::lock_guard lock(mutex);
    if (timeline->Settings() == settings) {
        return timeline;
    }
    if (!other || !(other->Settings() == settings)) {
        try {
            other = std::make_shared<const Timeline>(settings, Presets());
        } catch (const VirtualSensor::ScenarioError& e) {
            // Another room's people over the recorded depth would be wrong
            // users; nobody is the truth as far as it is known.
            std::cerr << "OrvoVirtualSensor: the recorded scenario cannot be read here, showing nobody: " << e.what()
                      << '\n';
            other = std::make_shared<const Timeline>(settings, Scenario{});
        }
    }
    return other;
}

// The new listener is told the settings snapshot taken with it, outside the lock.
void Sensor::AddListener(const std::string& node, XnNodeNotifications* notifications, void* cookie) {
    Listener listener{node, notifications, cookie};
    SceneSettings settings;
    std::shared_ptr<const Timeline> current;
    {
        std::lock_guard lock(mutex);
        listeners.push_back(listener);
        settings = scene;
        current = timeline;
    }
    Tell(listener, settings, current->Script().text);
}

void Sensor::RemoveListeners(const std::string& node) {
    std::lock_guard lock(mutex);
    std::erase_if(listeners, [&](const Listener& l) { return l.node == node; });
}

// Tells scenario, seed, realism and scenario text in that order. Names are copied into std::string
// because a string_view need not be terminated for c_str-style callbacks.
void Sensor::Tell(const Listener& listener, const SceneSettings& settings, const std::string& text) {
    const XnNodeNotifications& n = *listener.notifications;
    if (n.OnNodeStringPropChanged != nullptr) {
        n.OnNodeStringPropChanged(listener.cookie, listener.node.c_str(), std::string(Property::kScenario).c_str(),
                                  settings.scenario.c_str());
    }
    if (n.OnNodeIntPropChanged != nullptr) {
        n.OnNodeIntPropChanged(listener.cookie, listener.node.c_str(), std::string(Property::kSeed).c_str(),
                               settings.seed);
    }
    if (n.OnNodeStringPropChanged != nullptr) {
        n.OnNodeStringPropChanged(listener.cookie, listener.node.c_str(), std::string(Property::kRealism).c_str(),
                                  std::string(NameOf(settings.realism)).c_str());
        // The scenario itself travels as data: a player never opens a path.
        n.OnNodeStringPropChanged(listener.cookie, listener.node.c_str(), std::string(Property::kScenarioText).c_str(),
                                  text.c_str());
    }
}

Pacing Sensor::CurrentPacing() const {
    std::lock_guard lock(mutex);
    return pacing;
}

// Switching to RealTime moves start back so that Now() continues from the latest delivered frame.
// If latest is 2,000,000, start becomes now minus 2 s, and Now() returns 2,000,000 at once.
void Sensor::SetPacing(Pacing value) {
    std::lock_guard lock(mutex);
    if (value == pacing) {
        return;
    }
    pacing = value;
    if (pacing == Pacing::RealTime) {
        start = Clock::now() - std::chrono::microseconds(latest);
    }
}

std::uint64_t Sensor::Now() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (!start) {
        start = now;
    }
    // Either this or WallTimeOf starts the clock, whichever is called first.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - *start).count());
}

Sensor::Clock::time_point Sensor::WallTimeOf(std::uint64_t sensorTime) {
    std::lock_guard lock(mutex);
    if (!start) {
        start = Clock::now();
    }
    return *start + std::chrono::microseconds(sensorTime);
}

void Sensor::Delivered(std::uint64_t timestamp) {
    std::lock_guard lock(mutex);
    // max keeps latest from going back when several nodes deliver out of order.
    latest = std::max(latest, timestamp);
}

std::shared_ptr<const Frame> Sensor::Render(std::uint64_t timestamp, const Camera& camera, Picture picture) {
    return Render(*CurrentTimeline(), timestamp, camera, picture);
}

// Each camera accumulates the pictures wanted of it. A cached frame is reused when its settings,
// timestamp and camera match and its picture covers the request. On a miss the frame is drawn with
// the accumulated picture, so another node's later request for the same camera finds it drawn.
// Frames of a failing moment are blank but are cached all the same.
std::shared_ptr<const Frame> Sensor::Render(const Timeline& room, std::uint64_t timestamp, const Camera& camera,
                                            Picture picture) {
    ExpectDrawable(camera.width, camera.height);
    std::lock_guard lock(renderMutex);
    auto want = std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == camera; });
    if (want == wanted.end()) {
        if (wanted.size() >= kRenderersKept) {
            wanted.erase(wanted.begin());
        }
        want = wanted.insert(wanted.end(), {camera, picture});
    }
    want->second = want->second.With(picture);
    const SceneSettings& settings = room.Settings();
    for (const Drawn& d : drawn) {
        if (d.settings == settings && d.timestamp == timestamp && d.camera == camera && d.picture.Covers(picture)) {
            return d.frame;
        }
    }
    picture = want->second;
    auto found = std::find_if(renderers.begin(), renderers.end(), [&](const auto& r) { return r.camera == camera; });
    if (found == renderers.end()) {
        if (renderers.size() >= kRenderersKept) {
            renderers.erase(renderers.begin());
        }
        renderers.push_back({camera, std::make_unique<Renderer>()});
        found = std::prev(renderers.end());
    }
    std::shared_ptr<const Frame> frame;
    if (room.IsFailing(timestamp)) {
        frame = BlankFrame(camera.width, camera.height);  // a device in error sees nothing
    } else {
        auto drawing = frames->Take(std::size_t{camera.width} * camera.height, picture);
        // The noise comes from the seed and timestamp together, so the same seed and moment give
        // the same flaws.
        const Exposure exposure{settings.realism, Mix(settings.seed ^ Mix(timestamp + 1))};
        found->renderer->Render(room.PeopleAt(timestamp), room.Furniture(), camera, picture, exposure, *drawing);
        frame = std::move(drawing);
    }
    if (drawn.size() >= kFramesKept) {
        drawn.erase(drawn.begin());
    }
    drawn.push_back({settings, timestamp, camera, picture, frame});
    return frame;
}

}  // namespace Orvo::VirtualSensor

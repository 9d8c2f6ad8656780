// Frames per second of a loop reading everything a tracking program reads:
// an update, the depth and image frames, the users and 24 joints of each.
// The C++ side of python/benchmarks/frame_loop.py, which runs the same loop
// in Python and prints both (tools/bench.sh runs it).
//
//   orvo_openni_frame_loop CONFIGURATION.xml [FRAMES]
//
// Run on a free-running virtual sensor (an update renders the next frame at
// once), so the loop runs as fast as sensor and reader allow. Prints one
// line per way of reading: views (what a C++ program reads) and copies that
// own their pixels (what Python's arrays hold).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Orvo/OpenNI.hpp"
#include "TrackEveryone.hpp"

namespace {

using namespace Orvo::OpenNI;

struct Loop {
    std::shared_ptr<Context> context;
    DepthGenerator depth;
    ImageGenerator image;
    UserGenerator users;
    std::vector<EventSubscription> tracking;
    std::array<std::uint16_t, 16> ids{};
    /// Sums what was read, so that no read can be left out.
    double seen = 0;

    explicit Loop(const std::string& configuration)
        : context(Context::Create(configuration)),
          depth(DepthGenerator::Find(context)),
          image(ImageGenerator::Find(context)),
          users(UserGenerator::Find(context)) {
        // Calibrate and track whoever enters, as the Python loop does.
        tracking = Testing::TrackEveryone(users);
        Context::Check(context->Start());
    }

    /// One frame; `Copy` true copies the frames as Python's arrays do.
    template <bool Copy>
    void Frame() {
        context->WaitAndUpdateAll();
        if constexpr (Copy) {
            const auto depthFrame = depth.Frame().Copy();
            const auto imageFrame = image.Frame().Copy();
            seen += static_cast<double>(depthFrame.FrameId() + imageFrame.FrameId());
        } else {
            const DepthFrame depthFrame = depth.Frame();
            const ImageFrame imageFrame = image.Frame();
            seen += static_cast<double>(depthFrame.FrameId() + imageFrame.FrameId());
        }
        const std::int32_t count = users.GetUsers(ids);
        for (std::int32_t i = 0; i < count; ++i) {
            for (int joint = 1; joint <= 24; ++joint) {
                if (const auto transform = users.GetSkeletonJoint(ids[i], static_cast<SkeletonJoint>(joint))) {
                    seen += transform->Position.Position.X;
                }
            }
        }
    }

    int Tracked() {
        const std::int32_t count = users.GetUsers(ids);
        int tracked = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            tracked += users.IsSkeletonTracking(ids[i]) ? 1 : 0;
        }
        return tracked;
    }

    /// Frames per second on the clock and per second of the loop thread's
    /// CPU time: what the loop costs its core, whatever else the machine runs
    /// (the virtual sensor draws its frames on threads of its own too).
    template <bool Copy>
    std::pair<double, double> FramesPerSecond(int frames) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        for (int frame = 0; frame < frames; ++frame) {
            Frame<Copy>();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return {frames / elapsed.count(), frames / (CpuSeconds() - cpuStart)};
    }

    static double CpuSeconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
};

}  // namespace

/// Frames before the timed ones: the scene's two people are tracked from
/// about frame 200 to 450.
constexpr int kWarmUp = 250;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s CONFIGURATION.xml [FRAMES]\n", argv[0]);
        return 2;
    }
    const int frames = argc > 2 ? std::atoi(argv[2]) : 200;
    if (frames <= 0) {
        std::fprintf(stderr, "FRAMES is a positive number\n");
        return 2;
    }
    try {
        // Each way from a fresh context over the same frames of the scene:
        // the first kWarmUp bring both people in and tracked.
        const auto measure = [&](auto copy) {
            Loop loop(argv[1]);
            for (int frame = 0; frame < kWarmUp; ++frame) {
                loop.Frame<false>();
            }
            const int tracked = loop.Tracked();
            const auto fps = loop.FramesPerSecond<decltype(copy)::value>(frames);
            std::printf("(checksum %g)\n", loop.seen);
            return std::pair{fps, tracked};
        };
        const auto [views, tracked] = measure(std::false_type{});
        const auto [copies, unused] = measure(std::true_type{});
        for (const auto& [name, fps] : {std::pair{"views", views}, std::pair{"copies", copies}}) {
            std::printf("C++, %s: %.0f frames/s on the clock, %.0f per second of its thread's CPU (%.1fx 30 fps)\n",
                        name, fps.first, fps.second, fps.second / 30);
        }
        std::printf("(%d frames each after %d, %d users tracked)\n", frames, kWarmUp, tracked);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

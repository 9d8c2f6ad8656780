// How frames are drawn: bands of rows on kept threads, and frames whose
// buffers come back to be drawn into again.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "Renderer.hpp"

namespace Orvo::VirtualSensor {
namespace {

TEST(BandsTest, EveryBandRunsOnceACallAndWhatOneThrowsReachesTheCaller) {
    Bands bands;
    for (std::uint32_t count : {1u, 4u, 2u, 3u}) {
        std::vector<std::atomic<int>> runs(count);
        bands.Run(count, [&](std::uint32_t band) { ++runs[band]; });
        for (std::uint32_t band = 0; band < count; ++band) {
            EXPECT_EQ(runs[band].load(), 1) << count << " bands, band " << band;
        }
    }
    // A band drawn on a kept thread, and the caller's own.
    for (std::uint32_t failing : {0u, 2u}) {
        EXPECT_THROW(bands.Run(3,
                               [&](std::uint32_t band) {
                                   if (band == failing) {
                                       throw std::runtime_error("band failed");
                                   }
                               }),
                     std::runtime_error);
    }
    std::atomic<int> after{0};
    bands.Run(3, [&](std::uint32_t) { ++after; });
    EXPECT_EQ(after.load(), 3) << "a failure leaves the threads working";
}

TEST(FramePoolTest, AFrameComesBackWithItsBuffersOnceItsLastOwnerLetsGo) {
    const auto pool = std::make_shared<FramePool>();
    const Picture depth{true, false};
    const Picture colour{false, true};
    const std::uint16_t* buffer = nullptr;
    {
        const std::shared_ptr<Frame> first = pool->Take(12, depth);
        first->depth.assign(12, 7);
        buffer = first->depth.data();
        const std::shared_ptr<const Frame> kept = first;
        EXPECT_NE(pool->Take(12, depth)->depth.data(), buffer) << "a frame still owned is not handed out again";
    }
    EXPECT_TRUE(pool->Take(12, colour)->depth.empty()) << "a frame of other sizes would be cleared again";
    EXPECT_EQ(pool->Take(12, depth)->depth.data(), buffer);

    // A frame may outlive its pool: it is then freed (the sanitizers watch).
    std::shared_ptr<Frame> orphan = std::make_shared<FramePool>()->Take(4, depth);
    orphan->depth.assign(4, 1);
    orphan.reset();
}

}  // namespace
}  // namespace Orvo::VirtualSensor

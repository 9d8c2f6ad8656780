// The C++ side of the Python tests: reads frames through the C++ API and
// prints what the tests compare with the arrays that Python reads.
//   orvo_openni_python_reference CONFIGURATION UPDATES
// prints, after each update: frame id, width, height, the centre depth pixel,
// the sum of all depth pixels, the centre image pixel's red, green and blue,
// and the sum of all labels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numeric>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Nodes.hpp"

int main(int argc, char** argv) {
    using namespace Orvo::OpenNI;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONFIGURATION UPDATES\n", argv[0]);
        return 2;
    }
    try {
        auto context = Context::Create(argv[1]);
        DepthGenerator depth = DepthGenerator::Find(context);
        ImageGenerator image(context);
        SceneAnalyzer scene(context);
        Context::Check(context->Start());
        for (int update = std::atoi(argv[2]); update > 0; --update) {
            context->WaitAndUpdateAll();
            DepthFrame d = depth.Frame();
            FrameView<RgbPixel> rgb = image.Frame().Rgb();
            LabelFrame labels = scene.Frame();
            auto depthPixels = d.Pixels();
            auto labelPixels = labels.Pixels();
            std::uint64_t depthSum = std::accumulate(depthPixels.begin(), depthPixels.end(), std::uint64_t{0});
            std::uint64_t labelSum = std::accumulate(labelPixels.begin(), labelPixels.end(), std::uint64_t{0});
            const RgbPixel& centre = rgb.at(rgb.Width() / 2, rgb.Height() / 2);
            std::printf("%u %u %u %u %llu %u %u %u %llu\n", d.FrameId(), d.Width(), d.Height(),
                        d.at(d.Width() / 2, d.Height() / 2), static_cast<unsigned long long>(depthSum), centre.Red,
                        centre.Green, centre.Blue, static_cast<unsigned long long>(labelSum));
        }
        context->Dispose();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

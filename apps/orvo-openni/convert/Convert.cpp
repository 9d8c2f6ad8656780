/*
 * Builds a recording from depth data made elsewhere. An MCAP file or a folder of PNGs is opened as
 * an Input, and its camera becomes a mock depth node, plus a mock image node when the input has
 * images. Each step of the input is set on those nodes and written by a Recorder into NewFile's
 * path. That file replaces the output only after the loop yields at least one depth frame and
 * CheckPlays passes. A stop signal ends the loop early and returns SayIfStopped's code.
 */
#include "Convert.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Common.hpp"
#include "Input.hpp"
#include "NewRecording.hpp"
#include "Orvo/OpenNI.hpp"
#include "Session.hpp"
#include "Signals.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<Input> OpenInput(const ConvertOptions& options) {
    std::error_code error;
    // The error_code overload keeps a failed check from throwing, so an unreadable path falls
    // through to the existence check below.
    if (fs::is_directory(options.Input, error)) {
        if (!options.DepthTopic.empty() || !options.ImageTopic.empty()) {
            throw UsageError("--depth-topic and --image-topic are for MCAP files, not folders");
        }
        std::optional<std::pair<double, double>> fov;
        // Any count other than two leaves fov empty.
        if (options.Fov.size() == 2) {
            fov = std::make_pair(options.Fov[0], options.Fov[1]);
        }
        return OpenFolder(options.Input, {options.Intrinsics, fov, options.Fps});
    }
    if (!fs::exists(options.Input, error)) {
        throw std::runtime_error(options.Input + ": no such file or folder");
    }
    if (!options.Intrinsics.empty() || !options.Fov.empty() || options.Fps) {
        throw UsageError("--intrinsics, --fov and --fps are for plain folders of PNGs; an MCAP file has its "
                         "CameraInfo and timestamps");
    }
    return OpenMcap(options.Input, options.DepthTopic, options.ImageTopic);
}

/// Each row of `pixels` (`width` a row) reversed.
template <typename Pixel>
void MirrorRows(std::span<Pixel> pixels, std::uint32_t width) {
    // A trailing partial row is left as it is, and a width of 0 leaves every pixel in place; 5
    // pixels of width 2 reverse [0,2) and [2,4) only.
    for (std::size_t row = 0; width != 0 && row + width <= pixels.size(); row += width) {
        std::reverse(pixels.begin() + static_cast<std::ptrdiff_t>(row),
                     pixels.begin() + static_cast<std::ptrdiff_t>(row + width));
    }
}

}  // namespace

int Convert(const ConvertOptions& options, Console& console) {
    CheckRecordingDestination(options.Output, options.Overwrite);
    const std::unique_ptr<Input> input = OpenInput(options);
    const DepthCamera camera = input->Camera();

    // The framework's projection knows a field of view and a centred principal point.
    const FieldOfView fov{2 * std::atan(camera.Width / (2 * camera.Fx)), 2 * std::atan(camera.Height / (2 * camera.Fy))};
    console.Line("Converting " + input->Description() + " to " + options.Output);
    console.Line("Depth camera: " + std::to_string(camera.Width) + " x " + std::to_string(camera.Height) +
                 ", field of view " + Fixed(fov.Horizontal * 180 / std::numbers::pi, 2) + " x " + Fixed(fov.Vertical * 180 / std::numbers::pi, 2) +
                 " degrees, " + std::to_string(input->FramesPerSecond()) + " frames per second" +
                 (options.Mirror ? ", mirrored left to right" : ""));
    const double offX = camera.Cx - camera.Width / 2.0;
    const double offY = camera.Cy - camera.Height / 2.0;
    // Half a pixel of tolerance: Cx 319.5 for a width of 640 is off by -0.5 and gets no note.
    if (std::abs(offX) > 0.5 || std::abs(offY) > 0.5) {
        console.Line("Note: the principal point (" + Fixed(camera.Cx, 1) + ", " + Fixed(camera.Cy, 1) +
                     ") is off the centre by " + Fixed(offX, 1) + ", " + Fixed(offY, 1) +
                     " pixels; the recording's points take it at the centre (the framework's projection has only a "
                     "field of view)");
    }

    auto context = Context::Create();
    MockDepthGenerator depth(context, "Depth1", {camera.Width, camera.Height, input->FramesPerSecond()}, fov);
    std::optional<MockImageGenerator> image;
    std::uint32_t imageWidth = 0;
    if (const auto size = input->ImageSize()) {
        imageWidth = size->first;
        image.emplace(context, "Image1", MapOutputMode{size->first, size->second, input->FramesPerSecond()});
    }

    NewFile made(options.Output);
    std::uint32_t depthFrames = 0;
    std::uint32_t imageFrames = 0;
    {
        Recorder recorder(context, made.Path().string());
        // Depth without loss; the image as JPEG, as `record` keeps it.
        recorder.AddNodeToRecording(depth, Codec::Depth16Z);
        if (image) {
            recorder.AddNodeToRecording(*image, Codec::Jpeg);
        }
        // Timestamps count from the first frame of the input, as a recording's do.
        std::optional<std::uint64_t> first;
        InputStep step;
        auto shown = std::chrono::steady_clock::now();
        while (input->Next(step)) {
            if (StopSignal() != 0) {
                return SayIfStopped(console);
            }
            // Set from the first step only, as the earlier of its depth and image times. With
            // depth at 1000 and image at 990, start is 990 and that depth frame is stamped 10; a
            // time before start becomes 0.
            const std::uint64_t start =
                first.value_or(std::min(step.DepthTime.value_or(UINT64_MAX), step.ImageTime.value_or(UINT64_MAX)));
            first = start;
            const auto since = [start](std::uint64_t time) { return time > start ? time - start : 0; };
            if (options.Mirror) {
                MirrorRows(std::span(step.Depth), camera.Width);
                // The colour buffer is viewed as 3-byte pixels so rows reverse pixel by pixel, not
                // byte by byte; imageWidth stays 0 without an image, which leaves the buffer
                // untouched.
                MirrorRows(std::span(reinterpret_cast<std::array<std::uint8_t, 3>*>(step.Rgb.data()), step.Rgb.size() / 3),
                           imageWidth);
            }
            if (step.DepthTime) {
                depth.SetFrame(++depthFrames, since(*step.DepthTime), step.Depth);
            }
            if (step.ImageTime && image) {
                image->SetFrame(++imageFrames, since(*step.ImageTime), step.Rgb);
            }
            recorder.Record();
            const auto now = std::chrono::steady_clock::now();
            // Status is refreshed at most every 250 ms, not on every frame.
            if (now - shown > std::chrono::milliseconds(250)) {
                shown = now;
                console.Status("depth frame " + std::to_string(depthFrames) + " of " +
                               std::to_string(input->DepthFrames()));
            }
        }
        console.EndStatus();
    }
    // Checked after the recorder's scope has ended, before the file is checked or moved.
    if (depthFrames == 0) {
        throw std::runtime_error(options.Input + ": no depth frames");
    }
    made.CheckPlays(options.Output);
    made.MoveTo(options.Output, options.Overwrite);
    console.Line("Wrote " + options.Output + ": " + std::to_string(depthFrames) + " depth frames" +
                 (image ? ", " + std::to_string(imageFrames) + " images" : std::string()) + " (" +
                 SizeText(fs::file_size(options.Output)) + ")");
    return 0;
}

}  // namespace Orvo::Tool

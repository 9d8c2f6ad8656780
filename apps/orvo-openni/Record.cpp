// `record`: a session of a sensor's depth and image written to a .oni file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "Common.hpp"
#include "NewRecording.hpp"
#include "Session.hpp"
#include "Signals.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
namespace fs = std::filesystem;

/// What is wrong with the destination, said before the sensor opens and in
/// terms of its folder: the framework only says that it failed to open a file.
void CheckRecordingDestination(const std::string& output, bool overwrite) {
    const fs::path path(output);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const auto cannot = [&output](const std::string& why) {
        return std::runtime_error("cannot record to '" + output + "': " + why);
    };
    if (!fs::is_directory(folder)) {
        throw cannot(folder.string() + (fs::exists(folder) ? " is not a folder" : " does not exist"));
    }
    if (fs::is_directory(path)) {
        throw cannot("it is a folder");
    }
    if (fs::exists(fs::symlink_status(path)) && !overwrite) {
        throw UsageError("cannot record to '" + output + "': it exists (--overwrite replaces it)");
    }
}

namespace {

/// One recorded node and the frames it gave.
struct Recorded {
    const char* name;
    std::uint64_t frames = 0;
    std::uint32_t lastId = 0;
    /// Frame ids the node skipped between two updates.
    std::uint64_t dropped = 0;

    /// Counts the frame when the node has a new one.
    void Count(const FrameBase& frame) {
        if (!frame.IsEmpty() && (frames == 0 || frame.FrameId() != lastId)) {
            if (frames != 0 && frame.FrameId() > lastId + 1) {
                dropped += frame.FrameId() - lastId - 1;
            }
            ++frames;
            lastId = frame.FrameId();
        }
    }
};

/// The library's message about the recording being made, said of OUTPUT:
/// the file it names is the tool's own, removed unless it becomes OUTPUT.
/// Before the first frame, what it says the file kept goes too: nothing is kept.
std::string SaidOfOutput(std::string message, const NewFile& made, const std::string& output, bool framesKept) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "'" + a temporary string.
    std::string named("'");
    named.append(made.Path().string()).append("'");
    std::string quoted("'");
    quoted.append(output).append("'");
    if (const auto at = message.find(named); at != std::string::npos) {
        message.replace(at, named.size(), quoted);
    }
    if (const auto at = message.find("; the recording was closed"); !framesKept && at != std::string::npos) {
        message.erase(at);
    }
    return message;
}

}  // namespace

int Record(const RecordOptions& options, Console& console) {
    const std::string source = options.Source.empty() ? DefaultSource(console) : options.Source;
    if (IsRecordingName(source)) {
        throw UsageError("record takes a configuration, not a recording: " + source);
    }
    CheckRecordingDestination(options.Output, options.Overwrite);
    auto context = OpenSource(source);
    auto depth = TryFind<DepthGenerator>(context);
    auto image = TryFind<ImageGenerator>(context);
    if (!depth && !image) {
        throw std::runtime_error(source + " gives no depth or image node to record");
    }
    // As track does: a played recording then gives registered depth and a coloured cloud.
    const bool registered = depth && image && RegisterDepthToImage(*depth, *image, console);

    // The recording is made under a new name beside OUTPUT and takes its
    // name only once it is complete and plays: until then an existing OUTPUT
    // stays as it was, and a run that records nothing leaves no file.
    NewFile made(options.Output);
    const auto nothingRecorded = [&options, &made](const std::string& failure) {
        return std::runtime_error((failure.empty() ? "" : SaidOfOutput(failure, made, options.Output, false) + "; ") +
                                  "no frame was recorded: " + options.Output +
                                  (fs::exists(fs::symlink_status(options.Output)) ? " is left as it was"
                                                                                  : " was not written"));
    };
    std::optional<Recorder> recorder;
    // Depth without loss (16-bit Z); the image as JPEG, which the framework's codecs read back.
    Recorded depthCount{"depth"};
    Recorded imageCount{"image"};
    try {
        recorder.emplace(context, made.Path().string());
        if (depth) {
            recorder->AddNodeToRecording(*depth, Codec::Depth16Z);
        }
        if (image) {
            recorder->AddNodeToRecording(*image, Codec::Jpeg);
        }
    } catch (const std::runtime_error& e) {
        // No room for the nodes' headers and one frame, say.
        throw nothingRecorded(e.what());
    }

    const MapOutputMode mode = depth ? depth->MapOutputMode() : image->MapOutputMode();
    const double frameMicroseconds = 1e6 / std::max<std::uint32_t>(mode.FramesPerSecond, 1);
    console.Line(
        "Recording " + source + " to " + options.Output + ": " +
        (depth ? "depth" + std::string(registered ? " (registered to the image)" : "") + (image ? " and image" : "")
               : std::string("image")) +
        ", " + ModeText(mode) +
        (options.Frames    ? ", " + std::to_string(*options.Frames) + " frames"
         : options.Seconds ? ", " + Fixed(*options.Seconds, 1) + " s"
                           : ", until Ctrl-C"));
    Context::Check(context->Start());

    Pace pace;
    std::uint64_t updates = 0;
    std::uint64_t firstTimestamp = 0;
    std::uint64_t lastTimestamp = 0;
    // A failed update ends the run but not what it recorded: the frames so
    // far are kept as a whole recording, then the failure is reported.
    std::string failure;
    const auto update = [&context, &failure] {
        try {
            return UpdateUnlessStopped(*context);
        } catch (const std::runtime_error& e) {
            failure = e.what();
            return false;
        }
    };
    while (update()) {
        // The update has recorded the new frames; count them.
        std::uint32_t id = 0;
        std::uint64_t timestamp = 0;
        if (depth) {
            const DepthFrame frame = depth->Frame();
            depthCount.Count(frame);
            id = frame.FrameId();
            timestamp = frame.Timestamp();
        }
        if (image) {
            const ImageFrame frame = image->Frame();
            imageCount.Count(frame);
            if (!depth) {
                id = frame.FrameId();
                timestamp = frame.Timestamp();
            }
        }
        if (updates == 0) {
            firstTimestamp = timestamp;
        }
        lastTimestamp = timestamp;
        ++updates;

        const auto now = Pace::Clock::now();
        pace.Frame(now);
        if (console.Live()) {
            std::error_code error;
            const auto bytes = fs::file_size(made.Path(), error);
            console.Status(pace.Text(now, id) +
                           "  recorded: " + std::to_string(std::max(depthCount.frames, imageCount.frames)) +
                           " frames, " + (error ? std::string("?") : SizeText(bytes)));
        }

        if (options.Frames && updates >= *options.Frames) {
            break;
        }
        if (options.Seconds &&
            static_cast<double>(timestamp - firstTimestamp) + frameMicroseconds * 1.5 > *options.Seconds * 1e6) {
            break;
        }
    }
    console.EndStatus();
    // The framework writes the recording's tables when the recorder goes.
    recorder->Dispose();
    (void)context->Stop();
    const double clockSeconds = pace.Seconds(Pace::Clock::now());
    if (depthCount.frames == 0 && imageCount.frames == 0) {
        if (!failure.empty() || StopSignal() == 0) {
            throw nothingRecorded(failure);
        }
        console.Line("Stopped by " + StopReason() + " before the first frame: " + nothingRecorded({}).what());
        return 128 + StopSignal();
    }
    made.CheckPlays(options.Output);
    made.MoveTo(options.Output, options.Overwrite);
    if (!failure.empty()) {
        throw std::runtime_error(SaidOfOutput(failure, made, options.Output, true) +
                                 "; the frames recorded before it are in " + options.Output);
    }

    console.Line("Summary");
    std::string frames;
    for (const Recorded* node : {&depthCount, &imageCount}) {
        if ((node == &depthCount && depth) || (node == &imageCount && image)) {
            frames += (frames.empty() ? "" : ", ") + std::string(node->name) + " " + std::to_string(node->frames);
        }
    }
    console.Line("  frames recorded: " + frames);
    const Recorded& paced = depth ? depthCount : imageCount;
    // Frames the sensor made while the tool was busy are not in the recording.
    console.Line("  dropped frame ids: " + (paced.dropped == 0 ? std::string("none") : std::to_string(paced.dropped)));
    console.Line("  duration: " + Fixed(static_cast<double>(lastTimestamp - firstTimestamp) / 1e6, 2) +
                 " s of sensor time, " + Fixed(clockSeconds, 2) + " s on the clock");
    std::error_code error;
    const auto bytes = fs::file_size(options.Output, error);
    console.Line(
        "  file: " + options.Output + ", " +
        (error ? "size unknown: " + error.message() : SizeText(bytes) + " (" + std::to_string(bytes) + " bytes)"));
    return SayIfStopped(console);
}

}  // namespace Orvo::Tool

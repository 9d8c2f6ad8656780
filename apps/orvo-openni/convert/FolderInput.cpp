// Folders of PNGs: an export's own layout, or numbered depth PNGs.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "Decode.hpp"
#include "Input.hpp"

namespace fs = std::filesystem;

namespace Orvo::Tool {

// Collects the gap between each pair of neighbouring timestamps, rejecting any pair that does not
// strictly increase (equal times too), then inverts the middle gap. Example: times 0, 33333,
// 66667, 100000 give gaps 33333, 33334, 33333; the middle one, 33333, gives 1e6 / 33333 ≈ 30.0003,
// so 30.
std::uint32_t RateOf(const std::vector<std::uint64_t>& timestamps, const std::string& what) {
    std::vector<std::uint64_t> intervals;
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        if (timestamps[i] <= timestamps[i - 1]) {
            // Frames are counted from 1 in the message: i + 1 is this frame and i the one before
            // it.
            throw std::runtime_error(what + ": frame " + std::to_string(i + 1) + " (at " +
                                     std::to_string(timestamps[i]) + " us) does not come after frame " +
                                     std::to_string(i) + " (at " + std::to_string(timestamps[i - 1]) + " us)");
        }
        intervals.push_back(timestamps[i] - timestamps[i - 1]);
    }
    // With zero or one timestamp there is no gap to measure, so the rate falls back to 30.
    if (intervals.empty()) {
        return 30;
    }
    // nth_element only puts the value at index size / 2 in its sorted place. With an even count
    // this takes the upper of the two middle gaps: gaps 10, 20, 30, 40 give index 2, so 30.
    std::nth_element(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2),
                     intervals.end());
    const double rate = 1e6 / static_cast<double>(intervals[intervals.size() / 2]);
    // lround gives a long, hence the long bounds. A gap over 2 s (rate below 0.5) still gives 1,
    // and a 1 us gap (rate 1e6) gives 1000.
    return static_cast<std::uint32_t>(std::clamp(std::lround(rate), 1L, 1000L));
}

namespace {

// Each of the six keys is read with at, so a missing key or a value of the wrong type throws a
// json exception. That exception and the range check's runtime_error are both rethrown with the
// file's path in front.
DepthCamera CameraFromJson(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error(file.string() + ": cannot be read");
    }
    try {
        const nlohmann::json json = nlohmann::json::parse(in);
        DepthCamera camera{json.at("width").get<std::uint32_t>(), json.at("height").get<std::uint32_t>(),
                           json.at("fx").get<double>(),           json.at("fy").get<double>(),
                           json.at("cx").get<double>(),           json.at("cy").get<double>()};
        // isfinite rejects NaN and infinities as well as zero and negatives. The principal point
        // only has to be finite, so 0 or a negative value passes.
        const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
        if (camera.Width == 0 || camera.Height == 0 || !positive(camera.Fx) || !positive(camera.Fy) ||
            !std::isfinite(camera.Cx) || !std::isfinite(camera.Cy)) {
            throw std::runtime_error("a camera needs a size and focal lengths above 0");
        }
        return camera;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(file.string() + ": not the camera's intrinsics (width, height, fx, fy, cx, cy): " +
                                 e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(file.string() + ": " + e.what());
    }
}

// An empty cell means the value is absent. Anything else must be an unsigned decimal that fills
// the whole text: "12a", "-1" and " 5" throw, and so does a number above 2^64 - 1.
std::optional<std::uint64_t> Cell(const std::string& text, const std::string& where) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::runtime_error(where + ": '" + text + "' is not a whole number");
    }
    return value;
}

// One step found while planning, before any file is decoded. A path is set only together with its
// time, and Next decodes only the parts whose time is set.
struct Planned {
    std::optional<std::uint64_t> DepthTime;
    fs::path Depth;
    std::optional<std::uint64_t> ImageTime;
    fs::path Image;
};

// The constructor plans every step's paths and times and decodes at most one file to learn a size.
// Next then decodes one planned step per call, in plan order.
class FolderInput final : public Input {
public:
    // A depth subfolder selects the export layout; otherwise the folder is treated as numbered
    // PNGs. The error_code overloads keep a filesystem failure from throwing, and such a failure
    // counts as "not a folder".
    FolderInput(const std::string& folder, const FolderSettings& settings) : root(folder) {
        std::error_code error;
        if (!fs::is_directory(root, error)) {
            throw std::runtime_error(folder + ": not a folder");
        }
        if (fs::is_directory(root / "depth", error)) {
            PlanExport(settings);
        } else {
            PlanPlain(settings);
        }
        // Either planner can leave no steps, for example a frames.csv with only its header or a
        // folder with no PNGs.
        if (steps.empty()) {
            throw std::runtime_error(folder + ": no depth frames found (depth/NNNNNN.png, or numbered PNGs)");
        }
    }

    [[nodiscard]] DepthCamera Camera() const override { return camera; }
    // Empty for a plain folder, and for an export in which no listed image file exists.
    [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> ImageSize() const override {
        return imageSize;
    }
    [[nodiscard]] std::uint32_t FramesPerSecond() const override { return fps; }
    [[nodiscard]] std::size_t DepthFrames() const override { return depthFrames; }
    [[nodiscard]] std::string Description() const override {
        return std::to_string(depthFrames) + " depth frames" +
               (imageSize ? " and " + std::to_string(imageFrames) + " images" : std::string()) + " of " +
               root.string();
    }

    // next advances before anything is decoded, so after a throw a later call moves on to the
    // following step. step is reset so that a part from the previous step never carries over.
    bool Next(InputStep& step) override {
        if (next == steps.size()) {
            return false;
        }
        const Planned& planned = steps[next++];
        step = {};
        if (planned.DepthTime) {
            Gray16 depth = DecodeGray16Png(ReadWholeFile(planned.Depth), planned.Depth.string());
            // Every depth PNG must match the camera's size exactly, not just the first one.
            if (depth.Width != camera.Width || depth.Height != camera.Height) {
                throw std::runtime_error(planned.Depth.string() + ": " + std::to_string(depth.Width) + " x " +
                                         std::to_string(depth.Height) + " pixels, but the depth frames are " +
                                         std::to_string(camera.Width) + " x " + std::to_string(camera.Height));
            }
            step.DepthTime = planned.DepthTime;
            step.Depth = std::move(depth.Values);
        }
        if (planned.ImageTime) {
            Rgb8 image = DecodeRgb(ReadWholeFile(planned.Image), planned.Image.string());
            // imageSize is set by PlanExport whenever any step has an image time, so it is set
            // whenever this branch runs.
            if (image.Width != imageSize->first || image.Height != imageSize->second) {
                throw std::runtime_error(planned.Image.string() + ": " + std::to_string(image.Width) + " x " +
                                         std::to_string(image.Height) + " pixels, but the images are " +
                                         std::to_string(imageSize->first) + " x " +
                                         std::to_string(imageSize->second));
            }
            step.ImageTime = planned.ImageTime;
            step.Rgb = std::move(image.Pixels);
        }
        return true;
    }

private:
    // depth/, image/, intrinsics.json and frames.csv, as export writes them.
    void PlanExport(const FolderSettings& settings) {
        // A given intrinsics file takes the place of the export's own intrinsics.json.
        camera = CameraFromJson(settings.Intrinsics.empty() ? root / "intrinsics.json" : fs::path(settings.Intrinsics));
        const fs::path table = root / "frames.csv";
        std::ifstream in(table);
        if (!in) {
            throw std::runtime_error(table.string() + ": cannot be read (an export's folder has its frames.csv)");
        }
        std::string line;
        // An empty file leaves line empty, so it fails the exact header comparison below.
        std::getline(in, line);
        if (line != "index,depth_frame_id,depth_timestamp_us,image_frame_id,image_timestamp_us") {
            throw std::runtime_error(table.string() + ": not an export's frames.csv (its first line is '" + line +
                                     "')");
        }
        std::vector<std::uint64_t> depthTimes;
        std::vector<std::uint64_t> imageTimes;
        for (std::size_t row = 2; std::getline(in, line); ++row) {
            std::vector<std::string> cells;
            std::stringstream split(line);
            for (std::string cell; std::getline(split, cell, ',');) {
                cells.push_back(cell);
            }
            // getline drops a trailing empty cell, so "1,2,3,4," yields four cells. Padding to
            // five with empty strings makes that row, or a shorter one, usable with absent values.
            // A row with more than five cells keeps its length and fails the check below.
            cells.resize(std::max<std::size_t>(cells.size(), 5));
            const std::string where = table.string() + " row " + std::to_string(row);
            // The index must be present. An index of 0 still passes, because the optional is
            // tested for having a value, not for being non-zero.
            if (line.empty() || cells.size() != 5 || !Cell(cells[0], where)) {
                throw std::runtime_error(where + ": not five cells with an index");
            }
            // The index text is left-padded with zeros to six characters: "42" gives "000042" and
            // "0042" gives "000042". Longer text is kept as it is. The frame id cells are never
            // read.
            const std::string name = cells[0].size() < 6 ? std::string(6 - cells[0].size(), '0') + cells[0] : cells[0];
            Planned planned;
            // Whether the depth file exists is not checked here; a missing file only fails when
            // Next reads it.
            planned.DepthTime = Cell(cells[2], where);
            if (planned.DepthTime) {
                planned.Depth = root / "depth" / (name + ".png");
                depthTimes.push_back(*planned.DepthTime);
            }
            planned.ImageTime = Cell(cells[4], where);
            if (planned.ImageTime) {
                // A .png is preferred; a .jpg with the same name is used only when there is no
                // .png.
                planned.Image = root / "image" / (name + ".png");
                if (!fs::exists(planned.Image)) {
                    planned.Image = root / "image" / (name + ".jpg");
                }
                if (!fs::exists(planned.Image)) {
                    planned.ImageTime.reset();  // an export of depth alone lists the image's times too
                } else {
                    imageTimes.push_back(*planned.ImageTime);
                }
            }
            // Rows with neither time are dropped, so they never reach Next.
            if (planned.DepthTime || planned.ImageTime) {
                steps.push_back(std::move(planned));
            }
        }
        depthFrames = depthTimes.size();
        imageFrames = imageTimes.size();
        // With a given rate, the depth times are not passed through RateOf, and their order goes
        // unchecked.
        fps = settings.Fps ? static_cast<std::uint32_t>(std::lround(*settings.Fps))
                           : RateOf(depthTimes, table.string() + " (depth)");
        (void)RateOf(imageTimes, table.string() + " (image)");
        // Only the first step with an image is decoded here, to learn the size that Next holds
        // every image to. Next decodes that image again.
        for (const Planned& planned : steps) {
            if (planned.ImageTime) {
                const Rgb8 first = DecodeRgb(ReadWholeFile(planned.Image), planned.Image.string());
                imageSize = std::make_pair(first.Width, first.Height);
                break;
            }
        }
    }

    // Numbered depth PNGs; the camera and the rate are given.
    void PlanPlain(const FolderSettings& settings) {
        // Pairs the number in each file's name with its path. Only regular *.png files directly in
        // the folder count, and ".PNG" does not match.
        std::vector<std::pair<std::uint64_t, fs::path>> numbered;
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".png" || !entry.is_regular_file()) {
                continue;
            }
            // The number is the first run of digits in the name: "depth_0012.png" gives 12, and
            // "a1b22.png" gives 1.
            const std::size_t first = name.find_first_of("0123456789");
            if (first == std::string::npos) {
                throw std::runtime_error(entry.path().string() + ": a PNG without a number in its name; the "
                                         "frames of a plain folder are numbered");
            }
            std::uint64_t number = 0;
            std::from_chars(name.data() + first, name.data() + name.size(), number);
            numbered.emplace_back(number, entry.path());
        }
        // Sorting by number puts equal numbers next to each other, so comparing neighbours finds
        // every duplicate. For example, "f1.png" and "f001.png" are both 1.
        std::sort(numbered.begin(), numbered.end());
        for (std::size_t i = 1; i < numbered.size(); ++i) {
            if (numbered[i].first == numbered[i - 1].first) {
                throw std::runtime_error(numbered[i].second.string() + " and " + numbered[i - 1].second.string() +
                                         " have the same number");
            }
        }
        // Returning with no steps leaves the constructor to report that no depth frames were
        // found.
        if (numbered.empty()) {
            return;
        }
        // The rate is checked before any file is decoded.
        if (!settings.Fps) {
            throw std::runtime_error(root.string() + ": a folder of numbered PNGs needs the frame rate (--fps N)");
        }
        // The first frame gives the size and must be a 16-bit grey PNG. The later frames are held
        // to this size in Next.
        const Gray16 first = DecodeGray16Png(ReadWholeFile(numbered.front().second), numbered.front().second.string());
        // An intrinsics file takes priority over a field of view when both are given.
        if (!settings.Intrinsics.empty()) {
            camera = CameraFromJson(settings.Intrinsics);
            if (camera.Width != first.Width || camera.Height != first.Height) {
                throw std::runtime_error(settings.Intrinsics + ": a camera of " + std::to_string(camera.Width) +
                                         " x " + std::to_string(camera.Height) + " pixels, but " +
                                         numbered.front().second.string() + " is " + std::to_string(first.Width) +
                                         " x " + std::to_string(first.Height));
            }
        } else if (settings.Fov) {
            // Pinhole from the field of view: f = size / (2 tan(fov / 2)), with the principal
            // point at the centre. Example: 640 wide at 90° gives tan 45° = 1, so fx = 320 and cx
            // = 320.
            const double h = settings.Fov->first * std::numbers::pi / 180;
            const double v = settings.Fov->second * std::numbers::pi / 180;
            camera = {first.Width,      first.Height,       first.Width / (2 * std::tan(h / 2)),
                      first.Height / (2 * std::tan(v / 2)), first.Width / 2.0, first.Height / 2.0};
        } else {
            throw std::runtime_error(root.string() + ": a folder of numbered PNGs needs its camera "
                                     "(--intrinsics FILE or --fov H,V in degrees)");
        }
        // The reported rate is rounded, but the timestamps use the exact rate. At 29.97 the
        // interval is about 33366.7 us and frame 3 is at llround(100100.1) = 100100, while the
        // reported rate is 30.
        fps = static_cast<std::uint32_t>(std::lround(*settings.Fps));
        const double interval = 1e6 / *settings.Fps;
        for (std::size_t i = 0; i < numbered.size(); ++i) {
            Planned planned;
            // Times come from a frame's place in the sorted order, not from its file number.
            // Numbers 1, 2 and 5 therefore still get evenly spaced times.
            planned.DepthTime = static_cast<std::uint64_t>(std::llround(static_cast<double>(i) * interval));
            planned.Depth = numbered[i].second;
            steps.push_back(std::move(planned));
        }
        depthFrames = steps.size();
    }

    fs::path root;
    DepthCamera camera;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> imageSize;
    std::uint32_t fps = 30;
    std::size_t depthFrames = 0;
    std::size_t imageFrames = 0;
    std::vector<Planned> steps;
    // The index into steps of the next step to return.
    std::size_t next = 0;
};

}  // namespace

// Everything checked before frames are read throws from here, through the constructor.
std::unique_ptr<Input> OpenFolder(const std::string& folder, const FolderSettings& settings) {
    return std::make_unique<FolderInput>(folder, settings);
}

}  // namespace Orvo::Tool

// Frame views and the point cloud against the real framework: the virtual
// sensor and the framework's sample module.
#include <XnOpenNI.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

/// The framework's map description that a metadata record points at.
const XnMapMetaData& MapOf(std::uintptr_t address) {
    // The address is the integer a metadata record carries and is reinterpreted without any check,
    // so callers must refuse zero first, as ExpectAgreement does.
    return *reinterpret_cast<const XnMapMetaData*>(address);
}

/// A view agrees with the framework's own metadata of its frame.
void ExpectAgreement(const FrameBase& view, std::uintptr_t map, const void* pixels, std::uintptr_t data,
                     const char* what) {
    // The same helper runs for the depth, scene, all-users and one-user views in one loop, so the
    // trace names which view a failure belongs to.
    SCOPED_TRACE(what);
    // This assertion returns from the helper before MapOf could dereference a zero address.
    ASSERT_NE(map, 0u);
    const XnMapMetaData& framework = MapOf(map);
    EXPECT_EQ(view.FrameId(), framework.pOutput->nFrameID);
    EXPECT_EQ(view.Timestamp(), framework.pOutput->nTimestamp);
    EXPECT_EQ(view.Width(), framework.Res.X);
    EXPECT_EQ(view.Height(), framework.Res.Y);
    EXPECT_EQ(view.Description().FullWidth, framework.FullRes.X);
    EXPECT_EQ(view.Description().FramesPerSecond, framework.nFPS);
    // The view's format is cast to the framework's pixel format enum before comparing, so the two
    // enums must share values for this to pass.
    EXPECT_EQ(static_cast<XnPixelFormat>(view.Format()), framework.PixelFormat);
    EXPECT_EQ(view.Description().DataSize, framework.pOutput->nDataSize);
    // This compares addresses rather than contents: equal pointers prove the view reads the
    // framework's own buffer and not a copy.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pixels), data) << "the view is not the framework's buffer";
    // No update runs between taking the view and this check, so the view must still be current.
    EXPECT_TRUE(view.IsCurrent());
}

/// Every valid point of `cloud` against the framework's conversion of its
/// pixel; every pixel without depth an invalid point.
void ExpectCloudAgrees(const PointCloud& cloud, const DepthFrame& frame, const DepthGenerator& depth) {
    // The cloud must have the frame's shape, so cloud point i and pixel i below refer to the same
    // place.
    ASSERT_EQ(cloud.Width(), frame.Width());
    ASSERT_EQ(cloud.Height(), frame.Height());
    ASSERT_EQ(cloud.FrameId(), frame.FrameId());
    std::vector<Vector3> projective;
    projective.reserve(frame.Pixels().size());
    // The projective points are built row-major with x inner, so index i equals x + y * width and
    // matches cloud.Points()[i].
    for (std::uint32_t y = 0; y < frame.Height(); ++y) {
        for (std::uint32_t x = 0; x < frame.Width(); ++x) {
            // Z is the raw depth of the pixel; a depth of 0 means no measurement.
            projective.emplace_back(static_cast<float>(x), static_cast<float>(y), frame.at(x, y));
        }
    }
    std::vector<Vector3> realWorld(projective.size());
    // The whole frame is converted in one call, and the framework's results are the reference for
    // every cloud point.
    depth.ConvertProjectiveToRealWorld(projective, static_cast<std::int32_t>(projective.size()), realWorld);
    std::size_t valid = 0;
    double worst = 0;
    for (std::size_t i = 0; i < projective.size(); ++i) {
        const Vector3& point = cloud.Points()[i];
        // A pixel without depth has no real-world position, so its cloud point must be invalid and
        // is left out of the comparison.
        if (projective[i].Z == 0) {
            EXPECT_FALSE(PointCloud::IsValid(point)) << "pixel " << i;
            continue;
        }
        ++valid;
        // ASSERT stops at the first depth pixel that has no valid point, so later pixels are not
        // compared against it.
        ASSERT_TRUE(PointCloud::IsValid(point)) << "pixel " << i;
        // Differences are taken in double and the largest one on any axis over the whole frame is
        // kept.
        worst = std::max({worst, std::abs(double{point.X} - realWorld[i].X), std::abs(double{point.Y} - realWorld[i].Y),
                          std::abs(double{point.Z} - realWorld[i].Z)});
    }
    EXPECT_LE(worst, 0.5) << "mm between the cloud and the framework's conversion";
    EXPECT_EQ(cloud.ValidCount(), valid);
    // More than half the pixels must have depth: for 640 by 480 that is at least 153601 of 307200,
    // so the tolerance check is not passing on an almost empty frame.
    EXPECT_GT(valid, projective.size() / 2) << "the frame has too few depths to test anything";
}

// Each test gets its own registry, its own context built from the written configuration, and
// generators found in that context.
class VirtualSensorFramesTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order: the registry must exist before its
    // configuration is written, and the context before the generators that are found in it.
    ModuleRegistry registry{{VirtualSensorModule()}};
    // The image node comes first: the depth node may take its viewpoint.
    std::shared_ptr<Context> context =
        Context::Create(registry
                            .WriteConfig("sensor.xml", std::string("<Node type=\"Image\"/>") + kFreeRunningDepthNode +
                                                           "<Node type=\"User\"/>")
                            .string());
    // The generators are found in a context that is not started yet; SetUp starts it.
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    UserGenerator users = UserGenerator::Find(context);
    SceneAnalyzer scene{context};

    // Starting the context can fail, so it is asserted before any update is made.
    void SetUp() override {
        ASSERT_EQ(context->Start(), Status::Ok);
        // People are in the room two seconds into the timeline.
        for (int frame = 0; frame < 60; ++frame) {
            context->WaitAndUpdateAll();
        }
        // Later tests read ids[0] and need user pixels, so a run with no users stops here.
        ASSERT_GT(users.Count(), 0);
    }
};

TEST_F(VirtualSensorFramesTest, EveryViewAgreesWithTheFrameworksMetaData) {
    // Three updates in a row check that the views follow each new frame, not only the first one.
    for (int frame = 0; frame < 3; ++frame) {
        context->WaitAndUpdateAll();
        const DepthFrame depthFrame = depth.Frame();
        const DepthMetaData depthMetaData = depth.MetaData();
        ExpectAgreement(depthFrame, depthMetaData.Map, depthFrame.Pixels().data(), depthMetaData.Data, "depth");
        // The framework's Depth field is one past the largest depth, so a MaxDepth of 10000 gives
        // a Depth of 10001.
        EXPECT_EQ(depthFrame.MaxDepth() + 1, depthMetaData.Depth);
        EXPECT_EQ(depthFrame.MaxDepth(), 10000);  // the virtual sensor's range
        EXPECT_EQ(depthFrame.Format(), PixelFormat::Grayscale16);

        const LabelFrame labels = scene.Frame();
        const SceneMetaData sceneMetaData = scene.MetaData();
        // The scene view is compared with the framework's scene metadata of the same update.
        ExpectAgreement(labels, sceneMetaData.Map, labels.Pixels().data(), sceneMetaData.Labels, "scene");

        std::uint16_t ids[8];
        const std::int32_t count = users.GetUsers(ids);
        // A count above zero guarantees that ids[0] was filled.
        ASSERT_GT(count, 0);
        const LabelFrame everyone = users.AllUsersFrame();
        // User 0 asks for the label map of every user, and AllUsersFrame is compared against it.
        SceneMetaData pixels = users.GetUserPixels(0);
        ExpectAgreement(everyone, pixels.Map, everyone.Pixels().data(), pixels.Labels, "all users");
        const LabelFrame first = users.UserFrame(ids[0]);
        pixels = users.GetUserPixels(ids[0]);
        ExpectAgreement(first, pixels.Map, first.Pixels().data(), pixels.Labels, "one user");
        // One user's pixels are everyone's pixels of that user, and nothing else.
        ASSERT_EQ(first.Pixels().size(), everyone.Pixels().size());
        std::size_t own = 0;
        for (std::size_t i = 0; i < first.Pixels().size(); ++i) {
            // Each pixel of the one-user frame must hold that user's id where the all-users map
            // holds it, and 0 everywhere else; a pixel of another user, for example one labelled 2
            // when ids[0] is 1, must read 0.
            const std::uint16_t label = everyone.Pixels()[i] == ids[0] ? ids[0] : 0;
            EXPECT_EQ(first.Pixels()[i], label) << "pixel " << i;
            own += label != 0 ? 1 : 0;
        }
        // The user must own at least one pixel; otherwise the loop above would pass with nothing
        // to compare.
        EXPECT_GT(own, 0u);

        // No image metadata operation exists to compare with: the image view
        // agrees with the framework's buffer, output mode and the depth frame
        // of the same update (the sensor renders both at one time).
        const ImageFrame picture = image.Frame();
        const MapOutputMode mode = image.MapOutputMode();
        EXPECT_EQ(picture.Width(), mode.Width);
        EXPECT_EQ(picture.Height(), mode.Height);
        EXPECT_EQ(picture.Description().FramesPerSecond, mode.FramesPerSecond);
        EXPECT_EQ(picture.Format(), PixelFormat::Rgb24);
        // Equal pointers show that the image view reads the framework's image map directly.
        EXPECT_EQ(picture.Bytes().data(), image.Map());
        // Rgb24 uses three bytes per pixel, so a 640 by 480 mode gives 921600 bytes and 307200 RGB
        // pixels.
        EXPECT_EQ(picture.Bytes().size(), std::size_t{mode.Width} * mode.Height * 3);
        EXPECT_EQ(picture.Rgb().Pixels().size(), std::size_t{mode.Width} * mode.Height);
        EXPECT_EQ(picture.FrameId(), depthFrame.FrameId());
        EXPECT_EQ(picture.Timestamp(), depthFrame.Timestamp());
        EXPECT_TRUE(picture.IsCurrent());
        // An element type that does not match the image frame is refused with invalid_argument.
        EXPECT_THROW((void)picture.As<std::uint8_t>(), std::invalid_argument);
    }
}

TEST_F(VirtualSensorFramesTest, CloudAgreesWithTheConversionAndFollowsAModeChange) {
    PointCloud cloud;
    // Frame() is called again inside the helper; with no update in between, both calls see the
    // same frame.
    cloud.Compute(depth.Frame());
    ExpectCloudAgrees(cloud, depth.Frame(), depth);

    MapOutputMode smaller;
    smaller.Width = 320;
    smaller.Height = 240;
    smaller.FramesPerSecond = 30;
    // The new mode applies only from the next update on, so the width is checked before the cloud
    // is computed.
    depth.SetMapOutputMode(smaller);
    context->WaitAndUpdateAll();
    const DepthFrame next = depth.Frame();
    ASSERT_EQ(next.Width(), 320u);
    // The same cloud object is reused, so Compute must resize it to 320 times 240, which is 76800
    // points.
    cloud.Compute(next);
    EXPECT_EQ(cloud.Width(), 320u);
    EXPECT_EQ(cloud.Points().size(), std::size_t{320} * 240);
    ExpectCloudAgrees(cloud, next, depth);

    // The cloud goes back to 640 by 480 to check that it grows again after shrinking; the frame
    // rate is kept at 30.
    smaller.Width = 640;
    smaller.Height = 480;
    depth.SetMapOutputMode(smaller);
    context->WaitAndUpdateAll();
    cloud.Compute(depth.Frame());
    ExpectCloudAgrees(cloud, depth.Frame(), depth);
}

TEST_F(VirtualSensorFramesTest, RegisteredCloudTakesTheImagesColoursAndIsWrittenAsPly) {
    PointCloud cloud;
    // A coloured cloud needs depth taken from the image's viewpoint; before SetViewPoint, Compute
    // with an image throws.
    EXPECT_THROW(cloud.Compute(depth.Frame(), image.Frame()), std::invalid_argument) << "not registered yet";
    depth.SetViewPoint(&image);
    // The update is made so that the frames read next come after the viewpoint change.
    context->WaitAndUpdateAll();
    const DepthFrame frame = depth.Frame();
    const ImageFrame picture = image.Frame();
    cloud.Compute(frame, picture);
    ASSERT_TRUE(cloud.HasColours());
    const std::span<const RgbPixel> rgb = picture.Rgb().Pixels();
    ASSERT_EQ(cloud.Colours().size(), rgb.size());
    // Colours are taken one per pixel in order, including pixels with no depth, because the sizes
    // are equal.
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), cloud.Colours().begin()));
    ExpectCloudAgrees(cloud, frame, depth);

    const std::filesystem::path path = registry.Folder() / "cloud.ply";
    cloud.WritePly(path);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t vertices = 0;
    std::size_t headerBytes = 0;
    bool colours = false;
    while (std::getline(in, line)) {
        // getline drops the newline, so one byte is added back for each header line.
        headerBytes += line.size() + 1;
        if (line.rfind("element vertex ", 0) == 0) {
            // 15 is the length of "element vertex ", so the rest of the line is the vertex count.
            vertices = std::stoul(line.substr(15));
        }
        colours = colours || line == "property uchar red";
        if (line == "end_header") {
            break;
        }
    }
    // Only valid points are written, so the vertex count must equal ValidCount.
    EXPECT_EQ(vertices, cloud.ValidCount());
    EXPECT_TRUE(colours);
    // Each vertex takes fifteen bytes after the header: 1000 valid points make 15000 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), headerBytes + vertices * 15);
}

TEST_F(VirtualSensorFramesTest, ViewsReadAfterTheirNodesNextUpdateAreCaught) {
    // Every view and both copies are taken while their frames are current.
    const DepthFrame frame = depth.Frame();
    const ImageFrame picture = image.Frame();
    const LabelFrame labels = scene.Frame();
    const LabelFrame everyone = users.AllUsersFrame();
    const FrameCopy<DepthFrame> kept = frame.Copy();
    const FrameCopy<LabelFrame> keptLabels = labels.Copy();
    // The pixels saved here are the reference that the copy must still match after the update.
    const std::vector<std::uint16_t> before(frame.Pixels().begin(), frame.Pixels().end());
    PointCloud cloud;

    // One update makes every view taken above stale.
    context->WaitAndUpdateAll();
    const FrameBase* views[] = {&frame, &picture, &labels, &everyone};
    for (const FrameBase* view : views) {
        EXPECT_FALSE(view->IsCurrent()) << view->FrameId();
    }
    // Copying a stale view, or computing a cloud from it, throws runtime_error.
    EXPECT_THROW((void)frame.Copy(), std::runtime_error);
    EXPECT_THROW((void)picture.Copy(), std::runtime_error);
    EXPECT_THROW((void)everyone.Copy(), std::runtime_error);
    EXPECT_THROW(cloud.Compute(frame), std::runtime_error);
    // Single-element and typed reads are checked only when detail::kFrameChecks is set; the
    // whole-row and all-pixel reads below are checked in every build.
    if constexpr (detail::kFrameChecks) {
        EXPECT_THROW((void)frame.at(0, 0), std::runtime_error);
        EXPECT_THROW((void)labels.Row(0), std::runtime_error);
        EXPECT_THROW((void)picture.Rgb().Pixels(), std::runtime_error);
        EXPECT_THROW((void)everyone.Pixels(), std::runtime_error);
    }

    // Copies keep the frame as it was.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), kept.Pixels().begin(), kept.Pixels().end()));
    // The depth node is free-running, so one update moved the current frame id exactly one past
    // the kept copy.
    EXPECT_EQ(kept.FrameId() + 1, depth.Frame().FrameId());
    EXPECT_EQ(keptLabels.Width(), labels.Width());

    // Once the context is gone, the views are refused and the copies still
    // read. The reads of a whole row or all pixels are checked in every build
    // (these tests are built with NDEBUG): the framework freed the pixels.
    const DepthFrame last = depth.Frame();
    const ImageFrame lastPicture = image.Frame();
    const LabelFrame lastLabels = scene.Frame();
    // This read succeeds before disposal, so the throws below come from the disposal and not from
    // the view.
    ASSERT_NO_THROW((void)last.Pixels());
    context->Dispose();
    EXPECT_FALSE(frame.IsCurrent());
    EXPECT_THROW((void)frame.Copy(), std::runtime_error);
    EXPECT_THROW(cloud.Compute(frame), std::runtime_error);
    // The copy's last pixel still equals the saved one after the context is gone.
    EXPECT_EQ(kept.at(kept.Width() - 1, kept.Height() - 1), before.back());
    const std::function<void()> wholeReads[] = {
        [&] { (void)last.Pixels(); },
        [&] { (void)last.Row(0); },
        [&] { (void)lastPicture.Bytes(); },
        [&] { (void)lastPicture.Rgb().Pixels(); },
        [&] { (void)lastPicture.Rgb().Row(1); },
        [&] { (void)lastLabels.Pixels(); },
        [&] { (void)lastLabels.Row(0); },
        [&] { (void)everyone.Pixels(); },
    };
    // Each read must throw runtime_error with the disposal message; a read that returns normally
    // is counted as a failure.
    for (const auto& read : wholeReads) {
        try {
            read();
            ADD_FAILURE() << "a view of a disposed context was read";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("after its Context was disposed"));
        }
    }
    // A disposed context does not change the size of a copy.
    EXPECT_EQ(kept.Pixels().size(), before.size());
}

// The sample module supplies only a depth node, so only the depth view and the cloud are checked,
// over three updates.
TEST(SampleModuleFramesTest, DepthViewAndCloudAgreeWithTheFramework) {
    ModuleRegistry registry{{SampleModule()}};
    auto context = Context::Create(registry.WriteConfig("depth.xml", "<Node type=\"Depth\"/>").string());
    DepthGenerator depth = DepthGenerator::Find(context);
    ASSERT_EQ(context->Start(), Status::Ok);
    PointCloud cloud;
    for (int frame = 0; frame < 3; ++frame) {
        context->WaitAndUpdateAll();
        const DepthFrame view = depth.Frame();
        const DepthMetaData metaData = depth.MetaData();
        ExpectAgreement(view, metaData.Map, view.Pixels().data(), metaData.Data, "sample depth");
        cloud.Compute(view);
        ExpectCloudAgrees(cloud, view, depth);
    }
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing

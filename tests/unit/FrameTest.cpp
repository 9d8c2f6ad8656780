// Frame views, copies, the map description of records, user frames and the
// point cloud, at the call level.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "UserFixture.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

/// Fills a framework map description as a module's frame would.
void Describe(XnMapMetaData& map, XnUInt32 width, XnUInt32 height, XnPixelFormat format, XnUInt32 frameId,
              XnUInt32 dataSize) {
    // Res and FullRes are equal and Offset is zero, so the described map is uncropped; nFPS is
    // fixed at 30 whatever the test.
    map.Res = {width, height};
    map.Offset = {0, 0};
    map.FullRes = {width, height};
    map.PixelFormat = format;
    map.nFPS = 30;
    map.pOutput->nFrameID = frameId;
    // The timestamp is a million times the frame id, so frame 12 yields 12000000, the value the
    // scene frame test expects.
    map.pOutput->nTimestamp = 1000000ULL * frameId;
    // The data size is passed apart from width and height so a test can describe a buffer shorter
    // than its resolution needs, or none at all.
    map.pOutput->nDataSize = dataSize;
}

/// A context with a depth node and an image node found in it.
class FrameTest : public FakeTest {
protected:
    // Each fake handle gets its own small number, so expectations can tell the context, the depth
    // node and the image node apart.
    XnContext* const contextHandle = FakeHandle<XnContext>(1);
    XnNodeHandle const depthHandle = FakeHandle<XnInternalNodeData>(2);
    XnNodeHandle const imageHandle = FakeHandle<XnInternalNodeData>(3);
    std::shared_ptr<Context> context = MakeContext(contextHandle);
    // These records take the place of the framework's allocations: their addresses are what the
    // allocate calls return and what the free calls must receive.
    FrameworkRecord<XnDepthMetaData> depthStorage;
    FrameworkRecord<XnImageMetaData> imageStorage;

    void SetUp() override {
        // Records are freed with the context, at the end of each test.
        EXPECT_CALL(fake, xnAllocateDepthMetaData()).Times(::testing::AtMost(1)).WillOnce(Return(&depthStorage.record));
        EXPECT_CALL(fake, xnFreeDepthMetaData(&depthStorage.record)).Times(::testing::AtMost(1));
        EXPECT_CALL(fake, xnAllocateImageMetaData()).Times(::testing::AtMost(1)).WillOnce(Return(&imageStorage.record));
        EXPECT_CALL(fake, xnFreeImageMetaData(&imageStorage.record)).Times(::testing::AtMost(1));
    }

    // The find expectation must be set before Find runs; it writes depthHandle through the third
    // argument and reports success.
    DepthGenerator FindDepth() {
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_DEPTH, _))
            .WillOnce(DoAll(SetArgPointee<2>(depthHandle), Return(XN_STATUS_OK)));
        return DepthGenerator::Find(context);
    }
    ImageGenerator FindImage() {
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_IMAGE, _))
            .WillOnce(DoAll(SetArgPointee<2>(imageHandle), Return(XN_STATUS_OK)));
        return ImageGenerator::Find(context);
    }

    /// The depth node's current frame: `pixels`, width x height, frame `frameId`.
    void ShowDepth(const std::vector<std::uint16_t>& pixels, XnUInt32 width, XnUInt32 height, XnUInt32 frameId) {
        EXPECT_CALL(fake, xnGetDepthMetaData(depthHandle, &depthStorage.record))
            .WillRepeatedly([&pixels, width, height, frameId](auto, XnDepthMetaData* record) {
                Describe(*record->pMap, width, height, XN_PIXEL_FORMAT_GRAYSCALE_16_BIT, frameId,
                         static_cast<XnUInt32>(pixels.size() * 2));
                record->pData = pixels.data();
                record->nZRes = 10001;  // the framework: the largest depth + 1
            });
        // The node's frame counter is set to the frame's own id, so views read from it count as
        // current until the counter moves on.
        NodeShows(depthHandle, frameId);
    }
    void ShowImage(const std::vector<std::uint8_t>& bytes, XnUInt32 width, XnUInt32 height, XnPixelFormat format,
                   XnUInt32 frameId) {
        EXPECT_CALL(fake, xnGetImageMetaData(imageHandle, &imageStorage.record))
            .WillRepeatedly([&bytes, width, height, format, frameId](auto, XnImageMetaData* record) {
                // The data size is the byte count whatever the width, height and format, so a test
                // can describe more pixels than the bytes hold.
                Describe(*record->pMap, width, height, format, frameId, static_cast<XnUInt32>(bytes.size()));
                record->pData = bytes.data();
            });
        NodeShows(imageHandle, frameId);
    }
    /// What the node's frame counter says from now on.
    void NodeShows(XnNodeHandle node, XnUInt32 frameId) {
        // WillRepeatedly plus gMock's preference for the newest matching expectation means a later
        // NodeShows call overrides this one, which is how a test advances the counter.
        EXPECT_CALL(fake, xnGetFrameID(node)).WillRepeatedly(Return(frameId));
    }
};

TEST_F(FrameTest, DepthFrameReadsTheFrameworksBufferWithItsDescription) {
    const std::vector<std::uint16_t> pixels = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    EXPECT_CALL(fake, xnGetDepthMetaData(depthHandle, &depthStorage.record))
        .WillRepeatedly([&](auto, XnDepthMetaData* record) {
            XnMapMetaData& map = *record->pMap;
            map.Res = {4, 3};
            // A 4 x 3 map cropped at (1, 2) out of an 8 x 6 full map checks that offsets and full
            // size are passed through separately from the resolution.
            map.Offset = {1, 2};
            map.FullRes = {8, 6};
            map.PixelFormat = XN_PIXEL_FORMAT_GRAYSCALE_16_BIT;
            map.nFPS = 60;
            map.pOutput->nFrameID = 7;
            map.pOutput->nTimestamp = 123456789012ULL;
            // 24 bytes is exactly 12 pixels of 2 bytes each, so the view is accepted.
            map.pOutput->nDataSize = 24;
            record->pData = pixels.data();
            // nZRes of 10001 is reported as a MaxDepth of 10000.
            record->nZRes = 10001;
        });
    NodeShows(depthHandle, 7);
    DepthGenerator depth = FindDepth();
    const DepthFrame frame = depth.Frame();

    const MapDescription& description = frame.Description();
    EXPECT_EQ(description.Width, 4u);
    EXPECT_EQ(description.Height, 3u);
    EXPECT_EQ(description.XOffset, 1u);
    EXPECT_EQ(description.YOffset, 2u);
    EXPECT_EQ(description.FullWidth, 8u);
    EXPECT_EQ(description.FullHeight, 6u);
    EXPECT_EQ(description.FramesPerSecond, 60u);
    EXPECT_EQ(description.Format, PixelFormat::Grayscale16);
    EXPECT_EQ(description.DataSize, 24u);
    EXPECT_EQ(frame.FrameId(), 7u);
    EXPECT_EQ(frame.Timestamp(), 123456789012ULL);
    EXPECT_EQ(frame.Width(), 4u);
    EXPECT_EQ(frame.Height(), 3u);
    EXPECT_EQ(frame.MaxDepth(), 10000);
    EXPECT_FALSE(frame.IsEmpty());
    EXPECT_TRUE(frame.IsCurrent());

    // The framework's own buffer, not a copy.
    EXPECT_EQ(frame.Pixels().data(), pixels.data());
    EXPECT_EQ(frame.Pixels().size(), 12u);
    // Row 2 starts 2 x 4 = 8 elements into the framework's buffer and holds one width of pixels.
    EXPECT_EQ(frame.Row(2).data(), pixels.data() + 8);
    EXPECT_EQ(frame.Row(2).size(), 4u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            // The pixels were chosen so that the value at (x, y) is 10y + x; for example (3, 2) is
            // index 11, which holds 23.
            EXPECT_EQ(frame.at(x, y), 10 * y + x);
        }
    }
    // The first column past the width, the first row past the height, both at once, and the
    // largest unsigned value must all be refused.
    const std::pair<std::uint32_t, std::uint32_t> outside[] = {{4, 0}, {0, 3}, {4, 3}, {0xFFFFFFFF, 1}};
    for (auto [x, y] : outside) {
        EXPECT_THROW((void)frame.at(x, y), std::out_of_range) << x << ", " << y;
    }
    EXPECT_THROW((void)frame.Row(3), std::out_of_range);

    // The record the view came from describes the same frame, without a cast.
    const MapDescription fromRecord = OpenNI::Describe(depth.MetaData());
    EXPECT_EQ(fromRecord.FrameId, 7u);
    EXPECT_EQ(fromRecord.Timestamp, 123456789012ULL);
    EXPECT_EQ(fromRecord.XOffset, 1u);
    EXPECT_EQ(fromRecord.FullHeight, 6u);
    EXPECT_EQ(fromRecord.DataSize, 24u);
    // Default-constructed records of either kind describe as all zeros.
    EXPECT_EQ(OpenNI::Describe(DepthMetaData{}).Width, 0u);
    EXPECT_EQ(OpenNI::Describe(SceneMetaData{}).FrameId, 0u);
}

TEST_F(FrameTest, FrameWithoutDataIsEmptyAndAShortOneIsRefused) {
    DepthGenerator depth = FindDepth();
    EXPECT_CALL(fake, xnGetDepthMetaData(depthHandle, _))
        .WillOnce([](auto, XnDepthMetaData* record) {
            // No buffer and a data size of 0: the frame reads as empty but keeps its 4 x 3
            // description.
            Describe(*record->pMap, 4, 3, XN_PIXEL_FORMAT_GRAYSCALE_16_BIT, 0, 0);
            record->pData = nullptr;
        })
        .WillOnce([](auto, XnDepthMetaData* record) {
            static const std::uint16_t pixels[12] = {};
            // One byte short of 4 x 3 pixels: a view would read past the buffer.
            Describe(*record->pMap, 4, 3, XN_PIXEL_FORMAT_GRAYSCALE_16_BIT, 5, 23);
            record->pData = pixels;
        });
    const DepthFrame empty = depth.Frame();
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Width(), 4u);  // the description stays
    EXPECT_TRUE(empty.Pixels().empty());
    EXPECT_THROW((void)empty.at(0, 0), std::out_of_range);
    EXPECT_THROW((void)empty.Row(0), std::out_of_range);
    // The second read gets the 23-byte buffer, and the frame is refused as a whole rather than
    // handed out as a view.
    EXPECT_THROW((void)depth.Frame(), std::runtime_error);

    // A default-constructed frame is empty, counts as current and copies to an empty copy.
    const DepthFrame none;
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_TRUE(none.IsCurrent());
    EXPECT_TRUE(none.Copy().Pixels().empty());
}

TEST_F(FrameTest, ViewReadAfterItsNodeMovedOnIsCaught) {
    std::vector<std::uint16_t> pixels = {1, 2, 3, 4, 5, 6};
    ShowDepth(pixels, 3, 2, 7);
    DepthGenerator depth = FindDepth();
    const DepthFrame frame = depth.Frame();
    // Copy takes its own pixel buffer while the view is current, so it must be made before the
    // node moves on.
    const FrameCopy<DepthFrame> kept = frame.Copy();
    EXPECT_NE(kept.Pixels().data(), pixels.data());
    EXPECT_EQ(std::vector<std::uint16_t>(kept.Pixels().begin(), kept.Pixels().end()), pixels);
    EXPECT_EQ(kept.FrameId(), 7u);
    EXPECT_EQ(kept.MaxDepth(), 10000);

    // The node's next frame: the view may no longer be read.
    NodeShows(depthHandle, 8);
    pixels.assign(6, 99);
    EXPECT_FALSE(frame.IsCurrent());
    EXPECT_THROW((void)frame.Copy(), std::runtime_error);
    // kFrameChecks is a compile-time switch: checked builds refuse every read of a stale view,
    // unchecked builds skip the check and read the buffer's present contents.
    if constexpr (detail::kFrameChecks) {
        EXPECT_THROW((void)frame.at(0, 0), std::runtime_error);
        EXPECT_THROW((void)frame.Row(0), std::runtime_error);
        EXPECT_THROW((void)frame.Pixels(), std::runtime_error);
    } else {
        EXPECT_EQ(frame.at(0, 0), 99);  // a release build reads what the buffer holds now
    }

    // The copy is the frame as it was, whatever happens to the node.
    EXPECT_TRUE(kept.IsCurrent());
    EXPECT_EQ(kept.at(2, 1), 6);
    // Copying a copy duplicates its pixels instead of sharing them, as the differing data pointers
    // show.
    FrameCopy<DepthFrame> again = kept;
    EXPECT_NE(again.Pixels().data(), kept.Pixels().data());
    EXPECT_EQ(again.at(0, 1), 4);
    const FrameCopy<DepthFrame> moved = std::move(again);
    EXPECT_EQ(moved.at(1, 0), 2);
    EXPECT_TRUE(again.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved-from copy is empty

    // After the context's disposal the view is refused without asking the
    // framework (the strict fake sees no call), the copy still reads.
    context->Dispose();
    EXPECT_FALSE(frame.IsCurrent());
    EXPECT_THROW((void)frame.Copy(), std::runtime_error);
    EXPECT_EQ(kept.at(0, 0), 1);
    // In every build: the whole-row and all-pixel reads (the framework freed the pixels).
    EXPECT_EQ(GeneralErrorOf([&] { (void)frame.Pixels(); }), "frame 7 was read after its Context was disposed");
    EXPECT_EQ(GeneralErrorOf([&] { (void)frame.Row(1); }), "frame 7 was read after its Context was disposed");
    EXPECT_EQ(kept.Pixels().size(), 6u);
}

/// Reads `frame` as each pixel type: only `Expected` may succeed.
template <typename Expected, typename Pixel>
void TryFormat(const ImageFrame& frame, std::uint32_t columns) {
    // When Expected matches the pixel type, the view must alias the frame's bytes with `columns`
    // columns; every other pixel type must be refused with invalid_argument.
    if constexpr (std::is_same_v<Expected, Pixel>) {
        const FrameView<Pixel> view = frame.As<Pixel>();
        EXPECT_EQ(view.Columns(), columns);
        EXPECT_EQ(view.Height(), frame.Height());
        EXPECT_EQ(static_cast<const void*>(view.Pixels().data()), static_cast<const void*>(frame.Bytes().data()));
        // The element count times the pixel size must equal columns x height pixels, so the view
        // covers exactly the frame's rows.
        EXPECT_EQ(view.Pixels().size() * sizeof(Pixel), std::size_t{columns} * frame.Height() * sizeof(Pixel));
        EXPECT_THROW((void)view.at(columns, 0), std::out_of_range);
    } else {
        EXPECT_THROW((void)frame.As<Pixel>(), std::invalid_argument) << typeid(Pixel).name();
    }
}

template <typename Expected>
void OnlyFormat(const ImageFrame& frame, std::uint32_t columns) {
    TryFormat<Expected, RgbPixel>(frame, columns);
    TryFormat<Expected, Yuv422Pair>(frame, columns);
    TryFormat<Expected, std::uint8_t>(frame, columns);
    TryFormat<Expected, std::uint16_t>(frame, columns);
}

TEST_F(FrameTest, ImagePixelsAreReadOnlyInTheFormatTheyHave) {
    ImageGenerator image = FindImage();
    const std::vector<std::uint8_t> bytes = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    // 2 x 2 pixels in each format that fits 12 bytes; 4 x 1 for the others.
    const std::vector<std::uint8_t> rgb(bytes.begin(), bytes.end());
    ShowImage(rgb, 2, 2, XN_PIXEL_FORMAT_RGB24, 1);
    const ImageFrame frame = image.Frame();
    EXPECT_EQ(frame.Format(), PixelFormat::Rgb24);
    OnlyFormat<RgbPixel>(frame, 2);
    // Pixel (1, 1) of a 2 x 2 RGB frame is the fourth triple, bytes 9 to 11: 100, 110, 120.
    EXPECT_EQ(frame.Rgb().at(1, 1), (RgbPixel{100, 110, 120}));
    EXPECT_EQ(frame.Bytes().size(), 12u);

    const struct {
        XnPixelFormat format;
        XnUInt32 width;
        XnUInt32 height;
        void (*check)(const ImageFrame&, std::uint32_t);
        std::uint32_t columns;
    } cases[] = {
        {XN_PIXEL_FORMAT_YUV422, 4, 1, OnlyFormat<Yuv422Pair>, 2},
        {XN_PIXEL_FORMAT_GRAYSCALE_8_BIT, 4, 3, OnlyFormat<std::uint8_t>, 4},
        {XN_PIXEL_FORMAT_GRAYSCALE_16_BIT, 3, 2, OnlyFormat<std::uint16_t>, 3},
        {XN_PIXEL_FORMAT_MJPEG, 640, 480, OnlyFormat<void>, 0},
    };
    XnUInt32 frameId = 2;
    for (const auto& c : cases) {
        // The frame id rises with each case so every read counts as a new, current frame.
        ShowImage(rgb, c.width, c.height, c.format, frameId++);
        const ImageFrame view = image.Frame();
        EXPECT_EQ(static_cast<XnPixelFormat>(view.Format()), c.format);
        c.check(view, c.columns);
        // Expected bytes are width x height x bytes per pixel: 16-bit 3 x 2 x 2 = 12, 8-bit 4 x 3
        // = 12, YUV 4 x 1 x 2 = 8; MJPEG keeps its reported 12.
        EXPECT_EQ(view.Bytes().size(),
                  c.format == XN_PIXEL_FORMAT_MJPEG
                      ? 12u
                      : c.width * c.height * (c.format == XN_PIXEL_FORMAT_GRAYSCALE_8_BIT ? 1u : 2u));
    }
    const FrameView<Yuv422Pair> pairs = [&] {
        ShowImage(rgb, 4, 1, XN_PIXEL_FORMAT_YUV422, 9);
        // The view outlives the temporary frame it came from and is still readable while the node
        // shows frame 9.
        return image.Frame().As<Yuv422Pair>();
    }();
    // Column 1 of the pairs is bytes 4 to 7: 50, 60, 70, 80.
    EXPECT_EQ(pairs.at(1, 0), (Yuv422Pair{50, 60, 70, 80}));

    // An RGB frame with fewer bytes than its pixels need is refused.
    ShowImage(rgb, 3, 2, XN_PIXEL_FORMAT_RGB24, 10);
    // 3 x 2 RGB pixels need 18 bytes but only 12 are reported.
    EXPECT_THROW((void)image.Frame(), std::runtime_error);

    // A copy reads in its format too.
    ShowImage(rgb, 2, 2, XN_PIXEL_FORMAT_RGB24, 11);
    const FrameCopy<ImageFrame> kept = image.Frame().Copy();
    // (0, 1) in a 2 x 2 RGB frame is the third triple, bytes 6 to 8: 70, 80, 90.
    EXPECT_EQ(kept.Rgb().at(0, 1), (RgbPixel{70, 80, 90}));
    // A copy checks the pixel type against its format just as a view does.
    EXPECT_THROW((void)kept.As<std::uint8_t>(), std::invalid_argument);
}

TEST_F(FrameTest, ImageRecordBelongsToTheNodeUntilTheContextsDisposal) {
    const std::vector<std::uint8_t> rgb(12, 1);
    ShowImage(rgb, 2, 2, XN_PIXEL_FORMAT_RGB24, 1);
    // Two objects of the node and a temporary share the one record.
    (void)FindImage().Frame();
    const ImageGenerator image = FindImage();
    const ImageGenerator copy = image;
    EXPECT_EQ(image.Frame().FrameId(), 1u);
    EXPECT_EQ(copy.Frame().Width(), 2u);

    // The free is logged into calls so its order against the other recorded framework calls can be
    // checked.
    EXPECT_CALL(fake, xnFreeImageMetaData(&imageStorage.record)).WillOnce([&](auto) { calls.emplace_back("free"); });
    context->Dispose();
    // Disposal must free the record only after the calls logged as stop and shutdown.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "shutdown", "free"}));
    // Reading through a generator after disposal fails before reaching the framework.
    EXPECT_EQ(GeneralErrorOf([&] { (void)image.Frame(); }), "Context has been disposed");
}

class UserFrameTest : public UserTest {};

TEST_F(UserFrameTest, OneUsersPixelsOrEveryonesComeFromTheFramework) {
    Registration registration;
    ExpectRegistration(registration, userHandle, usersCallbacks, calibrationCallbacks);
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_USER, _))
        .WillOnce(DoAll(SetArgPointee<2>(userHandle), Return(XN_STATUS_OK)));
    UserGenerator users = UserGenerator::Find(context);

    FrameworkRecord<XnSceneMetaData> storage;
    EXPECT_CALL(fake, xnAllocateSceneMetaData()).WillOnce(Return(&storage.record));
    const std::uint16_t everyone[6] = {0, 1, 1, 0, 2, 2};
    const std::uint16_t second[6] = {0, 0, 0, 0, 2, 2};
    const auto fill = [](const std::uint16_t* labels, XnUInt32 frameId) {
        return [labels, frameId](auto, auto, XnSceneMetaData* record) {
            Describe(*record->pMap, 3, 2, XN_PIXEL_FORMAT_GRAYSCALE_16_BIT, frameId, 12);
            record->pData = labels;
            return XN_STATUS_OK;
        };
    };
    // AllUsersFrame asks for user 0, and UserFrame(2) for user 2, each filling the one shared
    // scene record.
    EXPECT_CALL(fake, xnGetUserPixels(userHandle, 0, &storage.record)).WillOnce(fill(everyone, 4));
    EXPECT_CALL(fake, xnGetUserPixels(userHandle, 2, &storage.record)).WillOnce(fill(second, 4));
    EXPECT_CALL(fake, xnGetFrameID(userHandle)).WillRepeatedly(Return(4));
    const LabelFrame all = users.AllUsersFrame();
    const LabelFrame two = users.UserFrame(2);
    // Both views stay readable: each copied what it needs out of the shared record.
    EXPECT_EQ(all.Pixels().data(), everyone);
    EXPECT_EQ(two.Pixels().data(), second);
    // (1, 0) is index 1: user 1 in everyone's map, background 0 in the map of user 2 alone.
    EXPECT_EQ(all.at(1, 0), 1);
    EXPECT_EQ(two.at(1, 0), 0);
    // (2, 1) is index 5, which holds user 2 in the second map.
    EXPECT_EQ(two.at(2, 1), 2);
    EXPECT_EQ(all.FrameId(), 4u);

    DescribeStatuses("no such user");
    // A failed status is reported as eight hexadecimal digits followed by the framework's
    // description of it.
    EXPECT_CALL(fake, xnGetUserPixels(userHandle, 9, &storage.record)).WillOnce(Return(0x1000B));
    EXPECT_EQ(GeneralErrorOf([&] { (void)users.UserFrame(9); }), "0001000B: no such user");

    // On teardown the user node's callbacks are unregistered and its scene record freed.
    EXPECT_CALL(fake, xnUnregisterUserCallbacks(userHandle, usersCallbacks));
    EXPECT_CALL(fake, xnUnregisterCalibrationCallbacks(userHandle, calibrationCallbacks));
    EXPECT_CALL(fake, xnFreeSceneMetaData(&storage.record));
}

TEST_F(FrameTest, SceneFrameIsTheLabelMapWithItsDescription) {
    XnNodeHandle const sceneHandle = FakeHandle<XnInternalNodeData>(5);
    EXPECT_CALL(fake, xnCreateSceneAnalyzer(contextHandle, _, nullptr, nullptr))
        .WillOnce(DoAll(SetArgPointee<1>(sceneHandle), Return(XN_STATUS_OK)));
    SceneAnalyzer scene(context);
    FrameworkRecord<XnSceneMetaData> storage;
    const std::uint16_t labels[4] = {0, 3, 3, 0};
    EXPECT_CALL(fake, xnAllocateSceneMetaData()).WillOnce(Return(&storage.record));
    EXPECT_CALL(fake, xnGetSceneMetaData(sceneHandle, &storage.record))
        .WillRepeatedly([&](auto, XnSceneMetaData* record) {
            // Frame 12 gets a timestamp of 12 x 1000000 from Describe, which the timestamp check
            // below expects.
            Describe(*record->pMap, 2, 2, XN_PIXEL_FORMAT_GRAYSCALE_16_BIT, 12, 8);
            record->pData = labels;
        });
    EXPECT_CALL(fake, xnGetFrameID(sceneHandle)).WillRepeatedly(Return(12));
    const LabelFrame frame = scene.Frame();
    EXPECT_EQ(frame.at(1, 0), 3);
    // Row 1 of a 2 x 2 map starts at index 2, which holds 3.
    EXPECT_EQ(frame.Row(1)[0], 3);
    EXPECT_EQ(frame.Timestamp(), 12000000u);
    EXPECT_EQ(OpenNI::Describe(scene.MetaData()).FrameId, 12u);
    // The scene record must be freed before the test ends.
    EXPECT_CALL(fake, xnFreeSceneMetaData(&storage.record));
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing

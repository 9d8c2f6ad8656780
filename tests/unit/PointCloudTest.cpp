// The point cloud and its PLY file at the call level, with a framework whose
// conversion is the pinhole model of the framework's own.
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "ScratchPaths.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

/// The framework's projective-to-real-world conversion for one output mode
/// and field of view, optionally bent so that it no longer factors.
struct Pinhole {
    // Eight by six pixels at 30 frames per second, so a frame ShowDepth builds from the mode alone
    // has 48 pixels, the count the Depths and Picture vectors use.
    XnMapOutputMode mode{8, 6, 30};
    XnFieldOfView fieldOfView{1.0144686707507438, 0.78980943449644714};
    // Zero keeps Convert a per-pixel ray scaled by depth; any other value adds bend * X * Y to x,
    // a term that does not grow with Z, so no single ray per pixel can reproduce it.
    double bend = 0;

    // X and Y come out proportional to Z: pixel (4, 3) of the 8 x 6 mode lies at (0, 0) for any
    // depth, and column 0 at x = -0.5 * Z * xToZ; y grows towards row 0, since 0.5 - Y / nYRes is
    // positive above the middle.
    [[nodiscard]] XnPoint3D Convert(const XnPoint3D& p) const {
        // Width of the view at unit depth: twice the tangent of half the horizontal angle, and
        // likewise for height below.
        const double xToZ = std::tan(fieldOfView.fHFOV / 2) * 2;
        const double yToZ = std::tan(fieldOfView.fVFOV / 2) * 2;
        const double x = (p.X / mode.nXRes - 0.5) * p.Z * xToZ + bend * p.X * p.Y;
        const double y = (0.5 - p.Y / mode.nYRes) * p.Z * yToZ;
        // Z passes through unchanged, which lets ExpectAgreement compare it exactly.
        return {static_cast<float>(x), static_cast<float>(y), p.Z};
    }
};

// Fixture whose fake framework answers the mode, the field of view and the conversion from the one
// pinhole member, so a test changes the camera by assigning to pinhole between Compute calls.
class PointCloudTest : public FakeTest {
protected:
    // Distinct handles let the expectations tell the context, depth and image nodes apart.
    XnContext* const contextHandle = FakeHandle<XnContext>(1);
    XnNodeHandle const depthHandle = FakeHandle<XnInternalNodeData>(2);
    XnNodeHandle const imageHandle = FakeHandle<XnInternalNodeData>(3);
    // Declared before depth, so it already exists when the depth initialiser below runs, as
    // members initialise in declaration order.
    std::shared_ptr<Context> context = MakeContext(contextHandle);
    FrameworkRecord<XnDepthMetaData> depthStorage;
    FrameworkRecord<XnImageMetaData> imageStorage;
    Pinhole pinhole;
    // Counts calls to the fake conversion, not points converted; one call per computed set of rays
    // is what the tests expect.
    int conversions = 0;

    // Runs during member initialisation, before SetUp, so the find expectation has to be armed
    // here rather than there.
    DepthGenerator depth = [this] {
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_DEPTH, _))
            .WillOnce(DoAll(SetArgPointee<2>(depthHandle), Return(XN_STATUS_OK)));
        return DepthGenerator::Find(context);
    }();

    void SetUp() override {
        // At most one allocation of each record, answered with the fixture's storage, and at most
        // one free of that same address.
        EXPECT_CALL(fake, xnAllocateDepthMetaData()).Times(::testing::AtMost(1)).WillOnce(Return(&depthStorage.record));
        EXPECT_CALL(fake, xnFreeDepthMetaData(&depthStorage.record)).Times(::testing::AtMost(1));
        EXPECT_CALL(fake, xnAllocateImageMetaData()).Times(::testing::AtMost(1)).WillOnce(Return(&imageStorage.record));
        EXPECT_CALL(fake, xnFreeImageMetaData(&imageStorage.record)).Times(::testing::AtMost(1));
        // Reads pinhole at each call, so assigning pinhole.mode in a test changes what the next
        // Compute sees.
        EXPECT_CALL(fake, xnGetMapOutputMode(depthHandle, _)).WillRepeatedly([this](auto, XnMapOutputMode* mode) {
            *mode = pinhole.mode;
            return XN_STATUS_OK;
        });
        EXPECT_CALL(fake, xnGetDepthFieldOfView(depthHandle, _)).WillRepeatedly([this](auto, XnFieldOfView* fov) {
            *fov = pinhole.fieldOfView;
            return XN_STATUS_OK;
        });
        // Converts each of the count points with Pinhole::Convert and counts the call, so a test
        // can tell fresh rays from reused ones.
        EXPECT_CALL(fake, xnConvertProjectiveToRealWorld(depthHandle, _, _, _))
            .WillRepeatedly([this](auto, XnUInt32 count, const XnPoint3D* in, XnPoint3D* out) {
                ++conversions;
                for (XnUInt32 i = 0; i < count; ++i) {
                    out[i] = pinhole.Convert(in[i]);
                }
                return XN_STATUS_OK;
            });
    }

    /// The depth node's frame: `pixels` (width x height at `offset` within full), frame `frameId`.
    void ShowDepth(const std::vector<std::uint16_t>& pixels, XnUInt32XYPair res, XnUInt32XYPair full,
                   XnUInt32XYPair offset, XnUInt32 frameId) {
        // The lambda holds pixels by reference: the vector must outlive every Compute that reads
        // it, as the tests' locals do.
        EXPECT_CALL(fake, xnGetDepthMetaData(depthHandle, &depthStorage.record))
            .WillRepeatedly([&pixels, res, full, offset, frameId](auto, XnDepthMetaData* record) {
                XnMapMetaData& map = *record->pMap;
                map.Res = res;
                map.FullRes = full;
                map.Offset = offset;
                map.PixelFormat = XN_PIXEL_FORMAT_GRAYSCALE_16_BIT;
                map.pOutput->nFrameID = frameId;
                // Frame 1 is stamped 33333, the timestamp the first test expects.
                map.pOutput->nTimestamp = 33333ULL * frameId;
                // Two bytes per 16-bit depth sample.
                map.pOutput->nDataSize = static_cast<XnUInt32>(pixels.size() * 2);
                record->pData = pixels.data();
            });
        // The node's current frame equals this frame's ID, so the frame is not stale; a test that
        // changes this answer makes it stale.
        EXPECT_CALL(fake, xnGetFrameID(depthHandle)).WillRepeatedly(Return(frameId));
    }
    // A full frame in the current mode, at offset (0, 0).
    void ShowDepth(const std::vector<std::uint16_t>& pixels, XnUInt32 frameId) {
        ShowDepth(pixels, {pinhole.mode.nXRes, pinhole.mode.nYRes}, {pinhole.mode.nXRes, pinhole.mode.nYRes}, {0, 0},
                  frameId);
    }

    /// Every point of `cloud` against the framework's conversion of its pixel
    /// at (x + xOffset, y + yOffset), placed in `scale` times the mode.
    void ExpectAgreement(const PointCloud& cloud, const std::vector<std::uint16_t>& pixels, XnUInt32 xOffset = 0,
                         XnUInt32 yOffset = 0, double scale = 1) {
        // One point per pixel, holes included.
        ASSERT_EQ(cloud.Points().size(), pixels.size());
        for (std::uint32_t y = 0; y < cloud.Height(); ++y) {
            for (std::uint32_t x = 0; x < cloud.Width(); ++x) {
                const std::uint16_t z = pixels[std::size_t{y} * cloud.Width() + x];
                const Vector3& point = cloud.at(x, y);
                // A zero depth is a hole: the cloud keeps a NaN point there, which IsValid
                // rejects.
                if (z == 0) {
                    EXPECT_TRUE(std::isnan(point.X) && std::isnan(point.Y) && std::isnan(point.Z)) << x << ", " << y;
                    EXPECT_FALSE(PointCloud::IsValid(point));
                    continue;
                }
                // Cloud pixel (x, y) lies at (x + xOffset, y + yOffset) times scale in the mode;
                // for the older 16 x 12 frame, pixel (10, 4) is converted at (5, 2).
                const XnPoint3D expected = pinhole.Convert(
                    {static_cast<float>((x + xOffset) * scale), static_cast<float>((y + yOffset) * scale), float(z)});
                // X and Y are compared within 0.01, while Z must be equal, as Convert returns the
                // depth itself as Z.
                EXPECT_NEAR(point.X, expected.X, 0.01) << x << ", " << y;
                EXPECT_NEAR(point.Y, expected.Y, 0.01) << x << ", " << y;
                EXPECT_EQ(point.Z, expected.Z) << x << ", " << y;
                EXPECT_TRUE(PointCloud::IsValid(point));
            }
        }
    }
};

/// Depths over a frame, with holes.
std::vector<std::uint16_t> Depths(std::size_t count, std::uint16_t seed) {
    std::vector<std::uint16_t> depths(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Every fifth sample from index 3 is a hole: of 48 samples, indices 3, 8, ..., 43 make 9
        // holes and leave 39 valid points. The other samples fall between 400 and 9999, as 400
        // plus a remainder below 9600.
        depths[i] = i % 5 == 3 ? 0 : static_cast<std::uint16_t>(400 + (i * 733 + seed) % 9600);
    }
    return depths;
}

TEST_F(PointCloudTest, PointsAgreeWithTheConversionAndRaysAreMadeOncePerMode) {
    const std::vector<std::uint16_t> first = Depths(48, 1);
    ShowDepth(first, 1);
    PointCloud cloud;
    cloud.Compute(depth.Frame());
    EXPECT_EQ(cloud.Width(), 8u);
    EXPECT_EQ(cloud.Height(), 6u);
    EXPECT_EQ(cloud.FrameId(), 1u);
    EXPECT_EQ(cloud.Timestamp(), 33333u);
    EXPECT_FALSE(cloud.HasColours());
    EXPECT_TRUE(cloud.Colours().empty());
    // The 48 pixels less the 9 holes that Depths leaves.
    EXPECT_EQ(cloud.ValidCount(), 48u - 9u);
    ExpectAgreement(cloud, first);
    // One conversion call for the whole frame, not one per pixel.
    EXPECT_EQ(conversions, 1);

    // The next frame of the same mode reuses the rays.
    const std::vector<std::uint16_t> second = Depths(48, 2);
    ShowDepth(second, 2);
    // Kept to show that the second Compute writes into the same storage.
    const Vector3* points = cloud.Points().data();
    cloud.Compute(depth.Frame());
    ExpectAgreement(cloud, second);
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(cloud.Points().data(), points) << "the points moved: the cloud allocated again";

    // A new field of view, then a new output mode, each give new rays.
    pinhole.fieldOfView.fHFOV = 1.2;
    // Only the field of view has changed; the frame and the mode stay as they were.
    cloud.Compute(depth.Frame());
    ExpectAgreement(cloud, second);
    EXPECT_EQ(conversions, 2);
    // A 4 x 3 mode needs a 12-sample frame.
    pinhole.mode = {4, 3, 60};
    const std::vector<std::uint16_t> small = Depths(12, 3);
    ShowDepth(small, 3);
    cloud.Compute(depth.Frame());
    EXPECT_EQ(cloud.Width(), 4u);
    ExpectAgreement(cloud, small);
    EXPECT_EQ(conversions, 3);
    // Columns run 0 to 3 and rows 0 to 2 in the 4 x 3 cloud, so x = 4 and y = 3 are each one past
    // the edge.
    EXPECT_THROW((void)cloud.at(4, 0), std::out_of_range);
    EXPECT_THROW((void)cloud.at(0, 3), std::out_of_range);
}

TEST_F(PointCloudTest, CroppedAndOlderFramesArePlacedWhereTheirPixelsLie) {
    // A 3 x 2 crop at (4, 3) of the 8 x 6 mode.
    const std::vector<std::uint16_t> crop = Depths(6, 4);
    // Res 3 x 2 within FullRes 8 x 6 at Offset (4, 3): cloud pixel (0, 0) lies at (4, 3) of the
    // mode.
    ShowDepth(crop, {3, 2}, {8, 6}, {4, 3}, 5);
    PointCloud cloud;
    cloud.Compute(depth.Frame());
    EXPECT_EQ(cloud.Width(), 3u);
    ExpectAgreement(cloud, crop, 4, 3);

    // A crop that reaches past the full resolution is refused.
    ShowDepth(crop, {3, 2}, {8, 6}, {6, 3}, 6);
    // Offset 6 plus width 3 reaches column 9 of a frame only 8 wide, so Compute throws.
    EXPECT_THROW(cloud.Compute(depth.Frame()), std::runtime_error);

    // A 16 x 12 frame made before the mode changed to 8 x 6: its pixel x lies
    // at x / 2 of the new mode.
    const std::vector<std::uint16_t> older = Depths(16 * 12, 5);
    // Res and FullRes are 16 x 12 while the mode reads 8 x 6, so the scale is 8 / 16 = 0.5.
    ShowDepth(older, {16, 12}, {16, 12}, {0, 0}, 7);
    cloud.Compute(depth.Frame());
    ExpectAgreement(cloud, older, 0, 0, 0.5);
}

TEST_F(PointCloudTest, AConversionThatDoesNotFactorIsRefused) {
    // At pixel (7, 5) the bend adds 0.01 * 7 * 5 = 0.35 to x at any depth, so x is no longer Z
    // times a ray.
    pinhole.bend = 0.01;
    const std::vector<std::uint16_t> pixels = Depths(48, 1);
    ShowDepth(pixels, 1);
    PointCloud cloud;
    EXPECT_THROW(cloud.Compute(depth.Frame()), std::runtime_error);
    // The refused Compute leaves the cloud with no points.
    EXPECT_EQ(cloud.Points().size(), 0u);
}

TEST_F(PointCloudTest, FrameworkFailuresThrowTheStatus) {
    const std::vector<std::uint16_t> pixels = Depths(48, 1);
    ShowDepth(pixels, 1);
    // Each expected message is the status in eight hex digits, a colon, and this description.
    DescribeStatuses("failed");
    PointCloud cloud;
    const struct {
        const char* what;
        std::function<void()> fail;
    } cases[] = {
        {"00010001: failed",
         [&] {
             // RetiresOnSaturation retires the one-shot failure after its call, so the fixture's
             // repeating answer serves the cases after it.
             EXPECT_CALL(fake, xnGetMapOutputMode(depthHandle, _)).WillOnce(Return(0x10001)).RetiresOnSaturation();
         }},
        {"00010002: failed",
         [&] {
             EXPECT_CALL(fake, xnGetDepthFieldOfView(depthHandle, _)).WillOnce(Return(0x10002)).RetiresOnSaturation();
         }},
        {"00010003: failed",
         [&] {
             // No Compute in this test has succeeded before this case, so no rays are kept yet and
             // the conversion is reached.
             EXPECT_CALL(fake, xnConvertProjectiveToRealWorld(depthHandle, _, _, _))
                 .WillOnce(Return(0x10003))
                 .RetiresOnSaturation();
         }},
    };
    // The cases run in order on one cloud, and each arms only its own failure.
    for (const auto& c : cases) {
        c.fail();
        EXPECT_EQ(GeneralErrorOf([&] { cloud.Compute(depth.Frame()); }), c.what);
    }
}

TEST_F(PointCloudTest, StaleCopiedAndEmptyFramesAreRefused) {
    std::vector<std::uint16_t> pixels = Depths(48, 1);
    ShowDepth(pixels, 1);
    const DepthFrame frame = depth.Frame();
    // A copy of the frame, which Compute refuses as an argument.
    const FrameCopy<DepthFrame> kept = frame.Copy();
    PointCloud cloud;
    EXPECT_THROW(cloud.Compute(kept), std::invalid_argument);
    // A default-made frame is refused in the same way.
    EXPECT_THROW(cloud.Compute(DepthFrame{}), std::invalid_argument);
    // The node now reports frame 2 while frame still holds 1, so the frame is stale.
    EXPECT_CALL(fake, xnGetFrameID(depthHandle)).WillRepeatedly(Return(2));
    EXPECT_THROW(cloud.Compute(frame), std::runtime_error);
    // With the context disposed, the frame is refused again with a runtime error.
    context->Dispose();
    EXPECT_THROW(cloud.Compute(frame), std::runtime_error);
    // None of the refusals got as far as the conversion.
    EXPECT_EQ(conversions, 0);
}

/// A 8 x 6 RGB picture with a colour of its own at each pixel.
std::vector<std::uint8_t> Picture() {
    std::vector<std::uint8_t> bytes(8 * 6 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte i is i * 7 modulo 256, so the red, green and blue of pixel i are bytes 3i, 3i + 1
        // and 3i + 2.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    return bytes;
}

TEST_F(PointCloudTest, ColoursComeFromTheRegisteredImage) {
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_IMAGE, _))
        .WillOnce(DoAll(SetArgPointee<2>(imageHandle), Return(XN_STATUS_OK)));
    const ImageGenerator image = ImageGenerator::Find(context);
    const std::vector<std::uint16_t> pixels = Depths(48, 1);
    ShowDepth(pixels, 1);
    std::vector<std::uint8_t> rgb = Picture();
    // Captured by reference below, along with width and registered, so the refused cases can
    // change the image between calls.
    XnPixelFormat format = XN_PIXEL_FORMAT_RGB24;
    XnUInt32 width = 8;
    EXPECT_CALL(fake, xnGetImageMetaData(imageHandle, &imageStorage.record))
        .WillRepeatedly([&](auto, XnImageMetaData* record) {
            // Height 48 / width keeps 48 pixels: width 12 gives a 12 x 4 image, with the same
            // pixel count but a shape unlike the 8 x 6 depth.
            record->pMap->Res = {width, 48 / width};
            record->pMap->FullRes = record->pMap->Res;
            record->pMap->PixelFormat = format;
            record->pMap->pOutput->nFrameID = 9;
            record->pMap->pOutput->nDataSize = static_cast<XnUInt32>(rgb.size());
            record->pData = rgb.data();
        });
    // The same ID as the metadata's frame, so the image frame is current.
    EXPECT_CALL(fake, xnGetFrameID(imageHandle)).WillRepeatedly(Return(9));
    // Answers whether depth shares the image's view point; false means the colours would not line
    // up with the points.
    bool registered = true;
    EXPECT_CALL(fake, xnIsViewPointAs(depthHandle, imageHandle)).WillRepeatedly([&](auto, auto) {
        return registered ? TRUE : FALSE;
    });

    PointCloud cloud;
    cloud.Compute(depth.Frame(), image.Frame());
    ASSERT_TRUE(cloud.HasColours());
    ASSERT_EQ(cloud.Colours().size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
        // Colour i is the RGB triple at pixel i, the same index as point i.
        EXPECT_EQ(cloud.Colours()[i], (RgbPixel{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]})) << i;
    }
    ExpectAgreement(cloud, pixels);
    // A Compute without an image drops the colours.
    cloud.Compute(depth.Frame());
    EXPECT_FALSE(cloud.HasColours());

    // Colours that would not match the points are refused, the cloud left as it was.
    const struct {
        bool registered;
        XnPixelFormat format;
        XnUInt32 width;
    } refused[] = {
        {false, XN_PIXEL_FORMAT_RGB24, 8},
        {true, XN_PIXEL_FORMAT_GRAYSCALE_8_BIT, 8},
        {true, XN_PIXEL_FORMAT_RGB24, 12},
    };
    // Each case changes one thing from the accepted setup: registration, pixel format, or image
    // shape.
    for (const auto& c : refused) {
        registered = c.registered;
        format = c.format;
        width = c.width;
        EXPECT_THROW(cloud.Compute(depth.Frame(), image.Frame()), std::invalid_argument) << c.width;
        EXPECT_FALSE(cloud.HasColours());
    }
}

/// What a PLY file holds: its header lines and the bytes after them.
struct PlyFile {
    std::vector<std::string> header;
    std::string body;
};

// Reads lines up to and including end_header into header, then every byte after them into body; a
// file with no end_header puts all its lines in header and leaves body empty.
PlyFile ReadPly(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    PlyFile file;
    for (std::string line; std::getline(in, line);) {
        file.header.push_back(line);
        if (line == "end_header") {
            break;
        }
    }
    std::ostringstream rest;
    // Copies the rest as raw bytes, since the binary body may hold newline bytes that getline
    // would split on.
    rest << in.rdbuf();
    file.body = rest.str();
    return file;
}

float LittleEndianFloat(const std::string& bytes, std::size_t at) {
    std::uint32_t bits = 0;
    // Starts from the highest of the four bytes, so the byte at at ends up least significant:
    // bytes 00 00 80 3F give 0x3F800000, which is 1.0f, on any host.
    for (int i = 3; i >= 0; --i) {
        bits = bits << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return std::bit_cast<float>(bits);
}

TEST_F(PointCloudTest, PlyFileHoldsTheValidPointsAndTheirColours) {
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_IMAGE, _))
        .WillOnce(DoAll(SetArgPointee<2>(imageHandle), Return(XN_STATUS_OK)));
    const ImageGenerator image = ImageGenerator::Find(context);
    const std::vector<std::uint16_t> pixels = Depths(48, 1);
    ShowDepth(pixels, 1);
    const std::vector<std::uint8_t> rgb = Picture();
    EXPECT_CALL(fake, xnGetImageMetaData(imageHandle, &imageStorage.record))
        .WillRepeatedly([&](auto, XnImageMetaData* record) {
            record->pMap->Res = {8, 6};
            record->pMap->PixelFormat = XN_PIXEL_FORMAT_RGB24;
            record->pMap->pOutput->nDataSize = static_cast<XnUInt32>(rgb.size());
            record->pData = rgb.data();
        });
    EXPECT_CALL(fake, xnGetFrameID(imageHandle)).WillRepeatedly(Return(0));
    EXPECT_CALL(fake, xnIsViewPointAs(depthHandle, imageHandle)).WillRepeatedly(Return(TRUE));

    // Named by the test run's random seed and removed at the end of the test.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("orvo-ply-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    PointCloud cloud;
    // The same cloud is computed twice, first without colours and then with them.
    for (bool colours : {false, true}) {
        if (colours) {
            cloud.Compute(depth.Frame(), image.Frame());
        } else {
            cloud.Compute(depth.Frame());
        }
        const std::filesystem::path path = folder / (colours ? "colours.ply" : "points.ply");
        cloud.WritePly(path);
        const PlyFile file = ReadPly(path);
        // Frame 1 and 39 vertices: the 48 pixels of the Depths frame less its 9 holes.
        std::vector<std::string> expected = {"ply",
                                             "format binary_little_endian 1.0",
                                             "comment Orvo::OpenNI point cloud, millimetres, frame 1",
                                             "element vertex 39",
                                             "property float x",
                                             "property float y",
                                             "property float z"};
        if (colours) {
            expected.insert(expected.end(), {"property uchar red", "property uchar green", "property uchar blue"});
        }
        expected.emplace_back("end_header");
        EXPECT_EQ(file.header, expected);
        // Three little-endian floats of 4 bytes each, plus one byte each for red, green and blue:
        // 12 or 15 bytes a vertex.
        const std::size_t stride = colours ? 15 : 12;
        // That is 39 * 12 = 468 bytes, or 39 * 15 = 585 with colours, and nothing after them.
        ASSERT_EQ(file.body.size(), 39 * stride);
        std::size_t at = 0;
        // Points appear in the file in the cloud's order with the holes skipped, so the offset
        // advances only on valid points.
        for (std::size_t i = 0; i < 48; ++i) {
            const Vector3& point = cloud.Points()[i];
            if (!PointCloud::IsValid(point)) {
                continue;
            }
            EXPECT_EQ(LittleEndianFloat(file.body, at), point.X) << i;
            EXPECT_EQ(LittleEndianFloat(file.body, at + 4), point.Y) << i;
            EXPECT_EQ(LittleEndianFloat(file.body, at + 8), point.Z) << i;
            if (colours) {
                // Red is the first colour byte of a vertex and blue the third.
                EXPECT_EQ(static_cast<std::uint8_t>(file.body[at + 12]), rgb[3 * i]) << i;
                EXPECT_EQ(static_cast<std::uint8_t>(file.body[at + 14]), rgb[3 * i + 2]) << i;
            }
            at += stride;
        }
    }

    // A path that cannot be written names itself in the error.
    const std::filesystem::path nowhere = folder / "missing" / "cloud.ply";
    // The folder named missing does not exist, so the file cannot be opened.
    const std::string message = GeneralErrorOf([&] { cloud.WritePly(nowhere); });
    EXPECT_NE(message.find(nowhere.string()), std::string::npos) << message;
    std::filesystem::remove_all(folder);
}

TEST_F(PointCloudTest, PlyDestinationsAreCheckedAndNeverLeftHalfWritten) {
    const std::vector<std::uint16_t> pixels = Depths(48, 1);
    ShowDepth(pixels, 1);
    PointCloud cloud;
    cloud.Compute(depth.Frame());
    const std::string old = "<OpenNI><ProductionNodes/></OpenNI>\n";
    const ScratchPaths paths(old);
    const auto contents = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // The whole file as bytes; a stream that failed to open gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Sorted names of the folder's entries, so snapshots compare regardless of iteration order.
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(paths.Folder())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::filesystem::path loop = paths.Folder() / "loop.ply";
    // A link named loop.ply whose target is its own name, so resolving it never ends.
    std::filesystem::create_symlink(loop.filename(), loop);
    // Taken before any write; the new file written by a case below is removed again before the
    // final comparison with this snapshot.
    const std::vector<std::string> before = entries();
    const std::string regular = paths.Regular().string();
    const std::string notRegular = "it is not a regular file";

    // Written means WritePly returned, Invalid that it threw invalid_argument, and Refused that it
    // threw runtime_error naming the path.
    enum class Outcome { Written, Invalid, Refused };
    struct Case {
        const char* what;
        std::string path;
        Outcome outcome;
        std::string message;  // a part of it
        // Set only for written cases: the file that must then hold the PLY, which for a link is
        // its target rather than the link.
        std::filesystem::path holdsPly;
    };
    // Each failing case expects its message part to appear, and a refused one also expects the
    // prefix "cannot write '<path>': ".
    const std::vector<Case> cases = {
        {"FIFO: would block for ever", paths.Fifo().string(), Outcome::Refused, notRegular, {}},
        {"link to a FIFO", paths.LinkToFifo().string(), Outcome::Refused, notRegular, {}},
        {"character device", "/dev/null", Outcome::Refused, notRegular, {}},
        {"folder", paths.Directory().string(), Outcome::Refused, "it is a folder", {}},
        {"a loop of links: said to be no regular file before", loop.string(), Outcome::Refused,
         "Too many levels of symbolic links", {}},
        {"missing folder",
         (paths.Folder() / "missing" / "cloud.ply").string(),
         Outcome::Refused,
         "No such file or directory",
         {}},
        {"NUL: would write the file before it", regular + std::string("\0.ply", 5), Outcome::Invalid, "NUL", {}},
        {"empty", "", Outcome::Invalid, "empty", {}},
        {"new file", paths.Missing().string(), Outcome::Written, "", paths.Missing()},
        {"link to a regular file: its target", paths.LinkToRegular().string(), Outcome::Written, "", paths.Regular()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            cloud.WritePly(std::filesystem::path(c.path));
            EXPECT_EQ(c.outcome, Outcome::Written);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.outcome, Outcome::Invalid) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.outcome, Outcome::Refused) << e.what();
            // A refusal names the path as given, in quotes, before its reason.
            EXPECT_NE(std::string(e.what()).find("cannot write '" + c.path + "': "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        if (!c.holdsPly.empty()) {
            // The fourth header line gives the vertex count, 39 for this frame.
            EXPECT_EQ(ReadPly(c.holdsPly).header.at(3), "element vertex 39");
        }
    }
    // Writing through the link left it a link and the FIFO a FIFO, rather than replacing them.
    EXPECT_TRUE(std::filesystem::is_symlink(paths.LinkToRegular()));
    EXPECT_TRUE(std::filesystem::is_fifo(paths.Fifo()));

    // A write that fails half way (here at the size limit) leaves the file
    // as it was, and nothing else behind.
    std::filesystem::remove(paths.Missing());
    // With Missing removed just above, the folder is back to its first snapshot, so only the
    // failed write could change it.
    const std::string previous = contents(paths.Regular());
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit small = limit;
    small.rlim_cur = 300;  // within the header and the first points
    // Ignored, so that going past the limit makes the write fail with an error instead of the
    // signal ending the test process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    // Nothing here returns early, so the limit and the handler are restored right after.
    try {
        cloud.WritePly(paths.Regular());
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Restored before any check, so a failing expectation does not leave later writes limited.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, oldHandler);
    // File too large is the system's text for a write past the size limit.
    EXPECT_NE(message.find("cannot write '" + regular + "': File too large"), std::string::npos) << message;
    // The earlier contents survive the failed write whole.
    EXPECT_EQ(contents(paths.Regular()), previous);
    // No temporary or partial file is left beside the destination.
    EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing

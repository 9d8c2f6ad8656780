// The rows of the table: each operation through the library beside the same
// framework calls made by hand, as a careful C program makes them (statuses
// tested, no output read after a failure), on the virtual sensor's
// free-running 640x480 nodes with two tracked users. tools/bench.sh prints
// the table; run one row with
//   build/benchmarks/orvo_openni_benchmarks --benchmark_filter='^Table/DepthMap/'
#include <XnOpenNI.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"
#include "RegisteredUserCallbacks.hpp"
#include "Table.hpp"
#include "TrackEveryone.hpp"

namespace {

using namespace Orvo::OpenNI;
using Benchmarks::Add;
using Benchmarks::Row;
using Benchmarks::WayOf;

// Points in one 640x480 frame, 307,200: the count the frame-wide conversion rows pass. The
// constructor fills projective with one point per pixel of the frame, so these rows read within it
// when the frame is 640x480.
constexpr std::int32_t kFramePoints = 640 * 480;

// Throws on any status but OK. It is used while the rig is built, outside the measured loops,
// where an exception is the plain way to stop.
void Require(XnStatus status) {
    if (status != XN_STATUS_OK) {
        throw std::runtime_error(xnGetStatusString(status));
    }
}

/// What a C program does with a failed status in the measured loops: leaves.
[[noreturn, gnu::noinline, gnu::cold]] void Fail(XnStatus status) {
    // Cold and never inlined, so each measured C body keeps only the status test inline and the
    // throw stays out of its hot path.
    throw std::runtime_error(xnGetStatusString(status));
}

// The C side's callbacks: track whoever comes, as the library side does.
void XN_CALLBACK_TYPE TrackWhoComes(XnNodeHandle node, XnUserID user, void* /*cookie*/) {
    (void)xnRequestSkeletonCalibration(node, user, TRUE);
}
// Lost-user handler that does nothing. It is also the Event0 row's C callback, the cheapest
// callback the framework could call.
void XN_CALLBACK_TYPE Nothing(XnNodeHandle /*node*/, XnUserID /*user*/, void* /*cookie*/) {}
// Calibration-end handler: tracking starts only when calibration succeeded, and a failed
// calibration starts nothing here.
void XN_CALLBACK_TYPE TrackCalibrated(XnNodeHandle node, XnUserID user, XnBool success, void* /*cookie*/) {
    // XnBool is compared with FALSE, so any nonzero value counts as success.
    if (success != FALSE) {
        (void)xnStartSkeletonTracking(node, user);
    }
}

// The event rows call the handler the library registered with the framework
// directly (RegisteredUserCallbacks.hpp): what the framework adds around it is
// the same for the library and for C. Their work, the same for a subscriber
// and a C callback: add the id up.
std::uint64_t heard = 0;
// Adds the user id into the 64-bit counter the cookie points at. The rig gives every C callback
// &heard, the counter the library subscribers add to, so both sides do the same work per call.
void XN_CALLBACK_TYPE AddUp(XnNodeHandle /*node*/, XnUserID user, void* cookie) {
    *static_cast<std::uint64_t*>(cookie) += user;
}

/// A user node object with `count` subscribers of UserEntered, each doing
/// AddUp's work, and the handler it registered with the framework.
struct Subscribed {
    // The registered handler is read in the initializer list, right after Find makes the user node
    // object and before any subscriber is added in the body.
    Subscribed(const std::shared_ptr<Context>& context, int count)
        : users(UserGenerator::Find(context)), callback(Testing::LastRegisteredUserCallback()) {
        // Each subscriber adds the id to the global heard, which is AddUp's work without a cookie.
        for (int i = 0; i < count; ++i) {
            users.add_UserEntered([](std::uint16_t user) { heard += user; });
        }
    }
    // Declared before callback because members initialize in declaration order, and callback must
    // be read after Find has made this object.
    UserGenerator users;
    // Its entered function and cookie are called directly by the Event rows, with a null node and
    // user 1.
    Testing::RegisteredUserCallback callback;
};

/// Two started contexts with image, depth, user and scene nodes on the
/// virtual sensor, both at the same frame with the same two users tracked:
/// one through the library, one through the C functions by hand.
struct TableRig {
    // Declared first so it is built before config, context and the raw context, all of which need
    // the virtual sensor module registered, and destroyed after all of them.
    Testing::ModuleRegistry registry{{Testing::VirtualSensorModule()}};
    // One configuration file serves both sides, so the library context and the raw context make
    // the same image, free-running depth and user nodes.
    std::string config = registry
                             .WriteConfig("table.xml", std::string("<Node type=\"Image\"/>") +
                                                           Testing::kFreeRunningDepthNode + "<Node type=\"User\"/>")
                             .string();

    std::shared_ptr<Context> context = Context::Create(config);
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    UserGenerator users = UserGenerator::Find(context);
    // The scene node of the library side; the raw side creates its own scene analyzer in the
    // constructor.
    SceneAnalyzer scene{context};
    // TrackEveryone's subscriptions, held for the rig's lifetime.
    std::vector<EventSubscription> tracking;
    // Output of GetUsers; its 16 slots bound how many ids one call returns.
    std::array<std::uint16_t, 16> ids{};
    // The user every single-user row reads: the first of the two tracked ids, set once both sides
    // agree.
    std::uint16_t user = 0;
    // One projective point per pixel, in row-major order. The ToRealWorld rows read it, and the
    // ToProjective rows write it.
    std::vector<Vector3> projective;
    // Sized to match projective. The ToRealWorld rows write it, and the ToProjective rows read it
    // back as input, so it holds zeros until a ToRealWorld row has run.
    std::vector<Vector3> realWorld;
    // Shared by the timed and counted loops of the PointCloud row.
    PointCloud cloud;

    // Raw side handles. The context is stopped and released in the destructor.
    XnContext* rawContext = nullptr;
    XnNodeHandle rawDepth = nullptr;
    XnNodeHandle rawImage = nullptr;
    XnNodeHandle rawUsers = nullptr;
    XnNodeHandle rawScene = nullptr;
    // Metadata records allocated once, as members, so the C bodies reuse them rather than
    // allocating on each call; the destructor frees them.
    XnDepthMetaData* depthRecord = xnAllocateDepthMetaData();
    XnImageMetaData* imageRecord = xnAllocateImageMetaData();
    XnSceneMetaData* sceneRecord = xnAllocateSceneMetaData();
    // A second scene record, filled by xnGetUserPixels in TrackingFrame, apart from sceneRecord,
    // which the scene rows fill.
    XnSceneMetaData* pixelsRecord = xnAllocateSceneMetaData();
    // Its size is passed as the capacity count to xnGetUsers.
    std::array<XnUserID, 16> rawIds{};
    // The C side's copies of projective and realWorld, in the framework's point type.
    std::vector<XnPoint3D> rawProjective;
    std::vector<XnPoint3D> rawRealWorld;

    // The event rows: 0, 1 and 8 subscribers against 1, 1 and 8 C callbacks.
    Subscribed none{context, 0};
    Subscribed one{context, 1};
    Subscribed eight{context, 8};
    // A C handler and its cookie. The rows call function(nullptr, 1, cookie) directly, as the
    // library rows call the handler they registered.
    struct Callback {
        XnUserHandler function;
        void* cookie;
    };
    // Event0's C side: Nothing ignores its arguments, against the library's node with no
    // subscribers.
    Callback silent{Nothing, nullptr};
    // Filled with AddUp and &heard in the constructor. Event1 calls the first, and Event8 calls
    // all eight.
    std::array<Callback, 8> callbacks{};

    // Both sides register their tracking handlers before starting generation, are driven until
    // each tracks two users, and are then brought to the same frame. A failure anywhere throws out
    // of the constructor.
    TableRig() {
        // Subscribed before Start, so the handlers are in place from the first frame generated.
        tracking = Testing::TrackEveryone(users);
        Context::Check(context->Start());

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
        // The same file as the library context, so both sides make the same nodes with the same
        // settings.
        Require(xnInitFromXmlFile(config.c_str(), &rawContext, nullptr));
        Require(xnFindExistingNodeByType(rawContext, XN_NODE_TYPE_DEPTH, &rawDepth));
        Require(xnFindExistingNodeByType(rawContext, XN_NODE_TYPE_IMAGE, &rawImage));
        Require(xnFindExistingNodeByType(rawContext, XN_NODE_TYPE_USER, &rawUsers));
        // Created here rather than found, because the configuration has no scene node.
        Require(xnCreateSceneAnalyzer(rawContext, &rawScene, nullptr, nullptr));
        XnCallbackHandle handle = nullptr;
        // A new user gets a calibration request; a lost user does nothing.
        Require(xnRegisterUserCallbacks(rawUsers, TrackWhoComes, Nothing, nullptr, &handle));
        // No calibration-start handler is registered; only the end handler acts.
        Require(xnRegisterCalibrationCallbacks(rawUsers, nullptr, TrackCalibrated, nullptr, &handle));
#pragma GCC diagnostic pop
        // Started only after the handlers are registered, as the library side starts after
        // subscribing.
        Require(xnStartGeneratingAll(rawContext));

        // Until both sides track two users, then to the same frame.
        for (int frame = 0; frame < 600 && !(TwoTracked() && RawTwoTracked()); ++frame) {
            // Only the side not yet tracking two users is advanced, so a side that already tracks
            // them is not moved on while the other catches up.
            if (!TwoTracked()) {
                context->WaitAndUpdateAll();
            }
            if (!RawTwoTracked()) {
                Require(xnWaitAndUpdateAll(rawContext));
            }
        }
        // The side behind catches up frame by frame. For example, with the library at frame 210
        // and the raw side at 214, the library updates four times. At most one of these two loops
        // updates anything.
        while (depth.Frame().FrameId() < xnGetFrameID(rawDepth)) {
            context->WaitAndUpdateAll();
        }
        while (xnGetFrameID(rawDepth) < depth.Frame().FrameId()) {
            Require(xnWaitAndUpdateAll(rawContext));
        }
        // Tracking is checked again because catching up moves a side on. Any mismatch stops the
        // rig's construction instead of letting the two ways measure different scenes.
        if (!TwoTracked() || !RawTwoTracked() || depth.Frame().FrameId() != xnGetFrameID(rawDepth)) {
            throw std::runtime_error("the two sides do not track the same two users on the same frame");
        }
        // The last TwoTracked call left ids filled with the two tracked users.
        user = ids[0];

        // Every pixel of the frame, as the conversions' input.
        const DepthFrame frame = depth.Frame();
        // Both vectors get the same points: x, y and the pixel's depth as z, in row-major order.
        for (std::uint32_t y = 0; y < frame.Height(); ++y) {
            for (std::uint32_t x = 0; x < frame.Width(); ++x) {
                const auto z = static_cast<float>(frame.at(x, y));
                projective.emplace_back(static_cast<float>(x), static_cast<float>(y), z);
                rawProjective.push_back({static_cast<float>(x), static_cast<float>(y), z});
            }
        }
        // The outputs get the inputs' sizes, so the conversions write within them.
        realWorld.resize(projective.size());
        rawRealWorld.resize(rawProjective.size());

        // All eight callbacks share AddUp and the one counter, matching the eight library
        // subscribers.
        for (std::size_t i = 0; i < callbacks.size(); ++i) {
            callbacks[i] = {AddUp, &heard};
        }
    }
    // Frees the C side's records and stops and releases the raw context. The library members are
    // destroyed after this body, in reverse declaration order, so the registry goes last.
    ~TableRig() {
        xnFreeDepthMetaData(depthRecord);
        xnFreeImageMetaData(imageRecord);
        xnFreeSceneMetaData(sceneRecord);
        xnFreeSceneMetaData(pixelsRecord);
        xnStopGeneratingAll(rawContext);
        xnContextRelease(rawContext);
    }
    // Copies are deleted because the destructor frees the raw records and context, and a copy
    // would free them again.
    TableRig(const TableRig&) = delete;
    TableRig& operator=(const TableRig&) = delete;

    // Short-circuits: GetUsers runs only when Count is 2, and it leaves ids filled for the
    // constructor's user = ids[0].
    bool TwoTracked() {
        return users.Count() == 2 && users.GetUsers(ids) == 2 && users.IsSkeletonTracking(ids[0]) &&
               users.IsSkeletonTracking(ids[1]);
    }
    bool RawTwoTracked() {
        // count goes in as the capacity, 16, and comes out as the number of users found.
        XnUInt16 count = static_cast<XnUInt16>(rawIds.size());
        return xnGetUsers(rawUsers, rawIds.data(), &count) == XN_STATUS_OK && count == 2 &&
               xnIsSkeletonTracking(rawUsers, rawIds[0]) != FALSE && xnIsSkeletonTracking(rawUsers, rawIds[1]) != FALSE;
    }
};

// A function-local static, built the first time a row runs rather than when the rows are
// registered at static initialization, and kept until exit.
TableRig& TheRig() {
    static TableRig rig;
    return rig;
}

template <typename Library, typename ByHand>
bool AddRow(const char* id, const char* name, Library library, ByHand byHand, std::int64_t callsPerIteration = 1,
            std::int64_t countedIterations = 10000, std::int64_t timedIterations = 0) {
    // Both ways run against the one rig. The defaults match Row's, so a row gives only the values
    // it changes.
    return Add({id, name, callsPerIteration, countedIterations, timedIterations, WayOf<TheRig>(library),
                WayOf<TheRig>(byHand)});
}

/// A C program's check that a frame's buffer holds its pixels before it reads them.
template <typename Record>
bool Holds(const Record& record, XnUInt32 bytesPerPixel) {
    // Checks that the data pointer is set and that the output holds the whole frame. For example,
    // a 640x480 depth frame at 2 bytes per pixel needs at least 614,400 bytes.
    const XnMapMetaData* map = record.pMap;
    return record.pData != nullptr && map->pOutput->nDataSize >= map->Res.X * map->Res.Y * bytesPerPixel;
}

template <typename Record>
void UseRecord(const Record& record) {
    // Forces the loads of the pointer, the resolution and the frame id, the same four values
    // UseFrame reads from a view.
    benchmark::DoNotOptimize(record.pData);
    benchmark::DoNotOptimize(record.pMap->Res.X);
    benchmark::DoNotOptimize(record.pMap->Res.Y);
    benchmark::DoNotOptimize(record.pMap->pOutput->nFrameID);
}

/// What a view gives of its frame, read as UseRecord reads a filled record.
template <typename View>
void UseFrame(const View& frame) {
    // Through the view's accessors, whose checks are part of what the library side costs.
    benchmark::DoNotOptimize(frame.Pixels().data());
    benchmark::DoNotOptimize(frame.Width());
    benchmark::DoNotOptimize(frame.Height());
    benchmark::DoNotOptimize(frame.FrameId());
}

// Evaluated at static initialization in this order. Each AddRow appends to Rows, which gives the
// table its order, and the array itself is never read.
const bool rows[] = {
    AddRow(
        "Check", "Context::Check, success",
        [](TableRig&) {
            // DoNotOptimize hides that the status is Ok, so Check's test is paid for as the C
            // side's test is.
            Status status = Status::Ok;
            benchmark::DoNotOptimize(status);
            Context::Check(status);
        },
        [](TableRig&) {
            XnStatus status = XN_STATUS_OK;
            benchmark::DoNotOptimize(status);
            if (status != XN_STATUS_OK) {
                Fail(status);
            }
        }),
    AddRow(
        "DepthMap", "DepthGenerator::Map", [](TableRig& rig) { benchmark::DoNotOptimize(rig.depth.Map()); },
        [](TableRig& rig) { benchmark::DoNotOptimize(xnGetDepthMap(rig.rawDepth)); }),
    AddRow(
        "DepthMetaData", "DepthGenerator::MetaData",
        [](TableRig& rig) { benchmark::DoNotOptimize(rig.depth.MetaData()); },
        [](TableRig& rig) {
            // The C side reads the same three fields MetaData returns, so filling the record
            // cannot be dropped.
            xnGetDepthMetaData(rig.rawDepth, rig.depthRecord);
            benchmark::DoNotOptimize(rig.depthRecord->pMap);
            benchmark::DoNotOptimize(rig.depthRecord->pData);
            benchmark::DoNotOptimize(rig.depthRecord->nZRes);
        }),
    AddRow(
        "DepthFrame", "DepthGenerator::Frame (view)", [](TableRig& rig) { UseFrame(rig.depth.Frame()); },
        [](TableRig& rig) {
            // Fills the record, then checks the buffer before reading it, as the view's checks do
            // on the library side.
            xnGetDepthMetaData(rig.rawDepth, rig.depthRecord);
            if (Holds(*rig.depthRecord, sizeof(XnDepthPixel))) {
                UseRecord(*rig.depthRecord);
            }
        }),
    AddRow(
        "FieldOfView", "DepthGenerator::FieldOfView",
        [](TableRig& rig) { benchmark::DoNotOptimize(rig.depth.FieldOfView()); },
        [](TableRig& rig) {
            // Read only after a successful call; any other status leaves through Fail.
            XnFieldOfView fieldOfView;
            if (const XnStatus status = xnGetDepthFieldOfView(rig.rawDepth, &fieldOfView); status != XN_STATUS_OK) {
                Fail(status);
            }
            benchmark::DoNotOptimize(fieldOfView);
        }),
    AddRow(
        "MapOutputMode", "Generator::MapOutputMode",
        [](TableRig& rig) { benchmark::DoNotOptimize(rig.depth.MapOutputMode()); },
        [](TableRig& rig) {
            XnMapOutputMode mode;
            if (const XnStatus status = xnGetMapOutputMode(rig.rawDepth, &mode); status != XN_STATUS_OK) {
                Fail(status);
            }
            benchmark::DoNotOptimize(mode);
        }),
    AddRow(
        "ImageMap", "ImageGenerator::Map", [](TableRig& rig) { benchmark::DoNotOptimize(rig.image.Map()); },
        [](TableRig& rig) { benchmark::DoNotOptimize(xnGetImageMap(rig.rawImage)); }),
    AddRow(
        "ImageFrame", "ImageGenerator::Frame, RGB (metadata view)",
        [](TableRig& rig) { UseFrame(rig.image.Frame().Rgb()); },
        [](TableRig& rig) {
            xnGetImageMetaData(rig.rawImage, rig.imageRecord);
            // The pixel format is checked too, because only an RGB24 record matches what the
            // library's Rgb() view gives.
            if (rig.imageRecord->pMap->PixelFormat == XN_PIXEL_FORMAT_RGB24 &&
                Holds(*rig.imageRecord, sizeof(XnRGB24Pixel))) {
                UseRecord(*rig.imageRecord);
            }
        }),
    AddRow(
        "LabelMap", "SceneAnalyzer::LabelMap", [](TableRig& rig) { benchmark::DoNotOptimize(rig.scene.LabelMap()); },
        [](TableRig& rig) { benchmark::DoNotOptimize(xnGetLabelMap(rig.rawScene)); }),
    AddRow(
        "SceneMetaData", "SceneAnalyzer::MetaData",
        [](TableRig& rig) { benchmark::DoNotOptimize(rig.scene.MetaData()); },
        [](TableRig& rig) {
            xnGetSceneMetaData(rig.rawScene, rig.sceneRecord);
            benchmark::DoNotOptimize(rig.sceneRecord->pMap);
            benchmark::DoNotOptimize(rig.sceneRecord->pData);
        }),
    AddRow(
        "SceneFrame", "SceneAnalyzer::Frame (view)", [](TableRig& rig) { UseFrame(rig.scene.Frame()); },
        [](TableRig& rig) {
            xnGetSceneMetaData(rig.rawScene, rig.sceneRecord);
            if (Holds(*rig.sceneRecord, sizeof(XnLabel))) {
                UseRecord(*rig.sceneRecord);
            }
        }),
    AddRow(
        "Count", "UserGenerator::Count", [](TableRig& rig) { benchmark::DoNotOptimize(rig.users.Count()); },
        [](TableRig& rig) { benchmark::DoNotOptimize(xnGetNumberOfUsers(rig.rawUsers)); }),
    AddRow(
        "GetUsers", "UserGenerator::GetUsers, two users",
        [](TableRig& rig) {
            // ids is forced too, since GetUsers writes the ids into it.
            benchmark::DoNotOptimize(rig.users.GetUsers(rig.ids));
            benchmark::DoNotOptimize(rig.ids);
        },
        [](TableRig& rig) {
            // count goes in as the capacity and comes out as the number of users found; both
            // outputs are forced.
            XnUInt16 count = static_cast<XnUInt16>(rig.rawIds.size());
            if (const XnStatus status = xnGetUsers(rig.rawUsers, rig.rawIds.data(), &count); status != XN_STATUS_OK) {
                Fail(status);
            }
            benchmark::DoNotOptimize(count);
            benchmark::DoNotOptimize(rig.rawIds);
        }),
    AddRow(
        "CenterOfMass", "UserGenerator::GetUserCenterOfMass",
        [](TableRig& rig) { benchmark::DoNotOptimize(rig.users.GetUserCenterOfMass(rig.user)); },
        [](TableRig& rig) {
            XnPoint3D center;
            // A failed call skips the read rather than calling Fail, as the library side returns
            // nothing for it.
            if (xnGetUserCoM(rig.rawUsers, rig.user, &center) == XN_STATUS_OK) {
                benchmark::DoNotOptimize(center);
            }
        }),
    AddRow(
        "SkeletonJoint", "UserGenerator::GetSkeletonJoint, each of 24 joints",
        [](TableRig& rig) {
            // Joints 1 to 24 are cast to the enum. The row's 24 calls per iteration let the table
            // give the cost of one.
            for (std::int32_t joint = 1; joint <= 24; ++joint) {
                benchmark::DoNotOptimize(rig.users.GetSkeletonJoint(rig.user, static_cast<SkeletonJoint>(joint)));
            }
        },
        [](TableRig& rig) {
            for (std::int32_t joint = 1; joint <= 24; ++joint) {
                XnSkeletonJointTransformation transformation;
                if (xnGetSkeletonJoint(rig.rawUsers, rig.user, static_cast<XnSkeletonJoint>(joint), &transformation) ==
                    XN_STATUS_OK) {
                    benchmark::DoNotOptimize(transformation);
                }
            }
        },
        24),
    AddRow(
        "SkeletonJointOrientation", "UserGenerator::GetSkeletonJointOrientation, each of 24 joints",
        [](TableRig& rig) {
            for (std::int32_t joint = 1; joint <= 24; ++joint) {
                benchmark::DoNotOptimize(
                    rig.users.GetSkeletonJointOrientation(rig.user, static_cast<SkeletonJoint>(joint)));
            }
        },
        [](TableRig& rig) {
            for (std::int32_t joint = 1; joint <= 24; ++joint) {
                XnSkeletonJointOrientation orientation;
                if (xnGetSkeletonJointOrientation(rig.rawUsers, rig.user, static_cast<XnSkeletonJoint>(joint),
                                                  &orientation) == XN_STATUS_OK) {
                    benchmark::DoNotOptimize(orientation);
                }
            }
        },
        24),
    AddRow(
        "ToRealWorld1", "ConvertProjectiveToRealWorld, 1 point",
        [](TableRig& rig) {
            // One point: the first pixel's, (0, 0).
            rig.depth.ConvertProjectiveToRealWorld(rig.projective, 1, rig.realWorld);
            benchmark::ClobberMemory();
        },
        [](TableRig& rig) {
            (void)xnConvertProjectiveToRealWorld(rig.rawDepth, 1, rig.rawProjective.data(), rig.rawRealWorld.data());
            benchmark::ClobberMemory();
        }),
    AddRow(
        "ToRealWorldFrame", "ConvertProjectiveToRealWorld, 307,200 points",
        [](TableRig& rig) {
            // The whole frame. The row counts 3 iterations under callgrind, and the timed loop's
            // count is left to Google Benchmark.
            rig.depth.ConvertProjectiveToRealWorld(rig.projective, kFramePoints, rig.realWorld);
            benchmark::ClobberMemory();
        },
        [](TableRig& rig) {
            (void)xnConvertProjectiveToRealWorld(rig.rawDepth, kFramePoints, rig.rawProjective.data(),
                                                 rig.rawRealWorld.data());
            benchmark::ClobberMemory();
        },
        1, 3),
    AddRow(
        "ToProjective1", "ConvertRealWorldToProjective, 1 point",
        [](TableRig& rig) {
            // Converts realWorld's first point back, whatever a ToRealWorld row last left in it.
            rig.depth.ConvertRealWorldToProjective(rig.realWorld, 1, rig.projective);
            benchmark::ClobberMemory();
        },
        [](TableRig& rig) {
            (void)xnConvertRealWorldToProjective(rig.rawDepth, 1, rig.rawRealWorld.data(), rig.rawProjective.data());
            benchmark::ClobberMemory();
        }),
    AddRow(
        "ToProjectiveFrame", "ConvertRealWorldToProjective, 307,200 points",
        [](TableRig& rig) {
            rig.depth.ConvertRealWorldToProjective(rig.realWorld, kFramePoints, rig.projective);
            benchmark::ClobberMemory();
        },
        [](TableRig& rig) {
            (void)xnConvertRealWorldToProjective(rig.rawDepth, kFramePoints, rig.rawRealWorld.data(),
                                                 rig.rawProjective.data());
            benchmark::ClobberMemory();
        },
        1, 3),
    AddRow(
        "PointCloud", "PointCloud::Compute of the frame / its pixels through ConvertProjectiveToRealWorld",
        [](TableRig& rig) {
            // The view goes straight to Compute, which makes the points itself.
            rig.cloud.Compute(rig.depth.Frame());
            benchmark::DoNotOptimize(rig.cloud.Points().data());
            benchmark::ClobberMemory();
        },
        [](TableRig& rig) {
            // The C side builds the projective points from the pixels itself, then converts them.
            // A buffer too small for the frame leaves through Fail.
            xnGetDepthMetaData(rig.rawDepth, rig.depthRecord);
            if (!Holds(*rig.depthRecord, sizeof(XnDepthPixel))) {
                Fail(XN_STATUS_ERROR);
            }
            const XnDepthPixel* pixels = rig.depthRecord->pData;
            const XnUInt32 width = rig.depthRecord->pMap->Res.X;
            const XnUInt32 height = rig.depthRecord->pMap->Res.Y;
            XnPoint3D* points = rig.rawProjective.data();
            for (XnUInt32 y = 0; y < height; ++y) {
                for (XnUInt32 x = 0; x < width; ++x) {
                    // A row-major index, y * width + x, which keeps the order the rig used for
                    // rawProjective.
                    points[y * width + x] = {static_cast<XnFloat>(x), static_cast<XnFloat>(y),
                                             static_cast<XnFloat>(pixels[y * width + x])};
                }
            }
            (void)xnConvertProjectiveToRealWorld(rig.rawDepth, width * height, points, rig.rawRealWorld.data());
            benchmark::ClobberMemory();
        },
        1, 3),
    AddRow(
        "Event0", "UserEntered to 0 subscribers / a C callback that does nothing",
        [](TableRig& rig) { rig.none.callback.entered(nullptr, 1, rig.none.callback.cookie); },
        [](TableRig& rig) { rig.silent.function(nullptr, 1, rig.silent.cookie); }),
    AddRow(
        "Event1", "UserEntered to 1 subscriber / 1 C callback",
        [](TableRig& rig) { rig.one.callback.entered(nullptr, 1, rig.one.callback.cookie); },
        [](TableRig& rig) { rig.callbacks[0].function(nullptr, 1, rig.callbacks[0].cookie); }),
    AddRow(
        "Event8", "UserEntered to 8 subscribers / 8 C callbacks",
        [](TableRig& rig) { rig.eight.callback.entered(nullptr, 1, rig.eight.callback.cookie); },
        [](TableRig& rig) {
            // The C side makes eight calls. The library side makes one, to the handler that
            // reaches its eight subscribers.
            for (const TableRig::Callback& callback : rig.callbacks) {
                callback.function(nullptr, 1, callback.cookie);
            }
        }),
    // Last: it moves both contexts on, by the same frames.
    AddRow(
        "TrackingFrame", "a tracking frame: update, users, centres, 24 joints each, label map",
        [](TableRig& rig) {
            // Each iteration moves the library context one frame. The row fixes 100 timed and 10
            // counted iterations, so both ways move their contexts by the same frames.
            rig.context->WaitAndUpdateAll();
            // The count is bounded by ids' 16 slots.
            const std::int32_t count = rig.users.GetUsers(rig.ids);
            for (std::int32_t i = 0; i < count; ++i) {
                benchmark::DoNotOptimize(rig.users.GetUserCenterOfMass(rig.ids[i]));
                for (std::int32_t joint = 1; joint <= 24; ++joint) {
                    benchmark::DoNotOptimize(rig.users.GetSkeletonJoint(rig.ids[i], static_cast<SkeletonJoint>(joint)));
                }
            }
            // The label map of every user, against xnGetUserPixels with user 0 on the C side.
            UseFrame(rig.users.AllUsersFrame());
        },
        [](TableRig& rig) {
            // A failed update or user list leaves through Fail. The per-user reads below skip a
            // failure instead.
            if (const XnStatus status = xnWaitAndUpdateAll(rig.rawContext); status != XN_STATUS_OK) {
                Fail(status);
            }
            XnUInt16 count = static_cast<XnUInt16>(rig.rawIds.size());
            if (const XnStatus status = xnGetUsers(rig.rawUsers, rig.rawIds.data(), &count); status != XN_STATUS_OK) {
                Fail(status);
            }
            for (XnUInt16 i = 0; i < count; ++i) {
                XnPoint3D center;
                if (xnGetUserCoM(rig.rawUsers, rig.rawIds[i], &center) == XN_STATUS_OK) {
                    benchmark::DoNotOptimize(center);
                }
                for (std::int32_t joint = 1; joint <= 24; ++joint) {
                    XnSkeletonJointTransformation transformation;
                    if (xnGetSkeletonJoint(rig.rawUsers, rig.rawIds[i], static_cast<XnSkeletonJoint>(joint),
                                           &transformation) == XN_STATUS_OK) {
                        benchmark::DoNotOptimize(transformation);
                    }
                }
            }
            // User 0 asks for the labels of every user. The result goes into pixelsRecord, kept
            // apart from the scene rows' record.
            if (const XnStatus status = xnGetUserPixels(rig.rawUsers, 0, rig.pixelsRecord); status != XN_STATUS_OK) {
                Fail(status);
            }
            // Read only when the buffer holds the full frame of labels.
            if (Holds(*rig.pixelsRecord, sizeof(XnLabel))) {
                UseRecord(*rig.pixelsRecord);
            }
        },
        1, 10, 100),
};

}  // namespace

// A framework that never fails, behind the strict fake, with a ledger of what
// the library holds: contexts, error lists, metadata records and callback
// registrations. A test injects one fault over it, and the ledger then tells
// whether anything was leaked, given back twice, or used after it was given
// back (all of which the real framework would not report).
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "FakeFixture.hpp"

namespace Orvo::OpenNI::Testing {

// Every fake function succeeds and records in the ledger what it hands out. A test can then
// override one expectation to inject a failure and call ExpectBalanced. A check that meets a stale
// or foreign handle adds a non-fatal failure and still answers, so one misuse does not end the
// test before further ones show.
class HealthyFramework {
public:
    /// What the healthy framework writes, for the tests to recognise.
    static constexpr XnMapOutputMode Mode{640, 480, 30};
    // xnGetNumberOfUsers reports this count, and xnGetUsers sets the count to it while writing
    // exactly the ids 1 and 2, so the two agree only while this is 2.
    static constexpr XnUInt16 Users = 2;
    // Written as nZRes by xnGetDepthMetaData.
    static constexpr XnDepthPixel MaxDepth = 10000;
    /// The two entries of every error list, in order.
    static constexpr XnStatus FirstError = 0x1001D;
    // The iterator answers in AllowStatusAndErrors give FirstError at position 1 and SecondError
    // at any other position.
    static constexpr XnStatus SecondError = 0x20004;

    // Four-element buffers whose data pointers the map and metadata calls hand out. They are
    // public so a test can fill them before the library reads them and compare pointers
    // afterwards.
    std::array<XnDepthPixel, 4> depthPixels{};
    std::array<XnUInt8, 4> imagePixels{};
    std::array<XnLabel, 4> labels{};

    // Install runs here, so the fake answers from the start. The fake is held by reference and
    // must outlive this object.
    explicit HealthyFramework(::testing::StrictMock<FakeOpenNI>& fake) : fake(fake) { Install(); }
    /// The expectations refer to this object: none may outlive it.
    ~HealthyFramework() { ::testing::Mock::VerifyAndClearExpectations(&fake); }
    HealthyFramework(const HealthyFramework&) = delete;
    HealthyFramework& operator=(const HealthyFramework&) = delete;

    /// The text the framework gives for `status`; a distinct one per status.
    const char* Describe(XnStatus status) {
        // Builds the status in eight upper-case hex digits: 0x10017 gives "description of
        // 00010017". try_emplace keeps the first text made for a status, and std::map nodes do not
        // move on insert, so repeated calls return the same pointer, valid while this object
        // lives.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(status));
        return texts.try_emplace(status, std::string("description of ") + digits).first->second.c_str();
    }

    /// Sets the fake's expectations again after a test cleared them; the ledger stays.
    void Install() {
        // Each step adds AnyNumber expectations. Under gmock's newest-first matching, an
        // EXPECT_CALL a test adds later takes precedence over these, which is how a single failure
        // is injected.
        AllowStatusAndErrors();
        AllowContexts();
        AllowNodes();
        AllowMaps();
        AllowUsers();
    }

    /// Everything the library was given has been given back, exactly once.
    void ExpectBalanced() const {
        // Only the six owned kinds are counted. A node is never released here; it counts as dead
        // once its context is shut down, which LiveNode checks.
        EXPECT_TRUE(contexts.empty()) << contexts.size() << " context(s) never shut down";
        EXPECT_TRUE(errorLists.empty()) << errorLists.size() << " error list(s) never freed";
        EXPECT_TRUE(depthRecords.empty()) << depthRecords.size() << " depth record(s) never freed";
        EXPECT_TRUE(sceneRecords.empty()) << sceneRecords.size() << " scene record(s) never freed";
        EXPECT_TRUE(userCallbacks.empty()) << userCallbacks.size() << " user registration(s) never removed";
        EXPECT_TRUE(calibrationCallbacks.empty())
            << calibrationCallbacks.size() << " calibration registration(s) never removed";
    }

private:
    // Records are keyed by the address of the inner record, which is the pointer the library
    // receives and passes back. The map owns the FrameworkRecord around it, so erasing an entry
    // destroys it.
    template <typename Record>
    using Records = std::map<const Record*, std::unique_ptr<FrameworkRecord<Record>>>;

    ::testing::StrictMock<FakeOpenNI>& fake;
    // Backing storage for the pointers Describe returns.
    std::map<XnStatus, std::string> texts;
    // One counter serves handles of every type, so no two handles given out are equal; the first
    // is made from 0x101.
    std::uintptr_t lastHandle = 0x100;
    // Contexts initialised and not yet shut down.
    std::set<XnContext*> contexts;
    // Error lists allocated and not yet freed.
    std::set<const XnEnumerationErrors*> errorLists;
    // The node found for each context and type, so a repeated find in the same context returns the
    // same handle.
    std::map<std::pair<XnContext*, XnProductionNodeType>, XnNodeHandle> found;
    // Every node handle given out, with its context. Entries stay after shutdown, so LiveNode can
    // tell a handle never given apart from one whose context has gone.
    std::map<XnNodeHandle, XnContext*> nodes;
    Records<XnDepthMetaData> depthRecords;
    Records<XnSceneMetaData> sceneRecords;
    // Each live callback registration with the node it was made on.
    std::map<XnCallbackHandle, XnNodeHandle> userCallbacks;
    std::map<XnCallbackHandle, XnNodeHandle> calibrationCallbacks;

    // The stored value is the last handle given, so pre-incrementing makes each call yield a new
    // one.
    template <typename T>
    T* NewHandle() {
        return FakeHandle<T>(++lastHandle);
    }

    // ADD_FAILURE is non-fatal, so a use after shutdown is reported while the fake still answers.
    void LiveContext(XnContext* context) const {
        if (contexts.count(context) == 0) {
            ADD_FAILURE() << "the framework was handed context " << context << ", which is not live";
        }
    }
    // Reports two separate cases: a handle no create or find produced, and a node whose context
    // has since been shut down.
    void LiveNode(XnNodeHandle node) const {
        const auto at = nodes.find(node);
        if (at == nodes.end()) {
            ADD_FAILURE() << "the framework was handed node " << node << ", which it never gave";
        } else if (contexts.count(at->second) == 0) {
            ADD_FAILURE() << "the framework was handed node " << node << " after its context's shutdown";
        }
    }
    void LiveErrors(const XnEnumerationErrors* errors) const {
        if (errorLists.count(errors) == 0) {
            ADD_FAILURE() << "the framework was handed error list " << errors << ", which is not live";
        }
    }
    template <typename Record>
    FrameworkRecord<Record>* LiveRecord(const Records<Record>& records, const Record* record) const {
        const auto at = records.find(record);
        if (at == records.end()) {
            ADD_FAILURE() << "the framework was handed metadata record " << record << ", which is not live";
            return nullptr;
        }
        return at->second.get();
    }
    template <typename Record>
    Record* Allocate(Records<Record>& records) {
        auto made = std::make_unique<FrameworkRecord<Record>>();
        Record* record = &made->record;
        records.emplace(record, std::move(made));
        return record;
    }
    template <typename Record>
    void Free(Records<Record>& records, const Record* record) {
        if (records.erase(record) == 0) {
            ADD_FAILURE() << "metadata record " << record << " freed but not live";
        }
    }
    // The node is checked, but the registration is recorded even when the check fails, so the
    // handle still has to be removed for ExpectBalanced to pass.
    XnCallbackHandle Register(std::map<XnCallbackHandle, XnNodeHandle>& into, XnNodeHandle node) {
        LiveNode(node);
        XnCallbackHandle handle = NewHandle<void>();
        into.emplace(handle, node);
        return handle;
    }
    // An entry is removed only when the handle is held and was made on the same node. Otherwise it
    // stays, so a mismatched removal also shows in ExpectBalanced as a registration never removed.
    static void Unregister(std::map<XnCallbackHandle, XnNodeHandle>& from, XnNodeHandle node, XnCallbackHandle handle) {
        const auto at = from.find(handle);
        if (at == from.end() || at->second != node) {
            ADD_FAILURE() << "registration " << handle << " of node " << node << " removed but not held";
            return;
        }
        from.erase(at);
    }
    // Sets resolution and full resolution to 640 by 480 and the rate to 30 from Mode, and writes
    // the frame id through pOutput. Every caller here passes frame 1.
    static void FillMap(XnMapMetaData& map, XnUInt32 frame) {
        map.Res = {Mode.nXRes, Mode.nYRes};
        map.FullRes = map.Res;
        map.nFPS = Mode.nFPS;
        map.pOutput->nFrameID = frame;
    }

    void AllowStatusAndErrors() {
        using ::testing::_;
        using ::testing::AnyNumber;
        // Routes every status text through Describe, so a test can match the library's messages
        // against Describe's output.
        EXPECT_CALL(fake, xnGetStatusString(_)).Times(AnyNumber()).WillRepeatedly([this](XnStatus status) {
            return Describe(status);
        });
        // Allocation never fails here: each call gets a fresh handle and enters the ledger.
        EXPECT_CALL(fake, xnEnumerationErrorsAllocate(_))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnEnumerationErrors** errors) {
                *errors = NewHandle<XnEnumerationErrors>();
                errorLists.insert(*errors);
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnEnumerationErrorsFree(_))
            .Times(AnyNumber())
            .WillRepeatedly([this](const XnEnumerationErrors* errors) {
                // A second free of the same list finds nothing to erase and is reported.
                if (errorLists.erase(errors) == 0) {
                    ADD_FAILURE() << "error list " << errors << " freed but not live";
                }
            });
        EXPECT_CALL(fake, xnEnumerationErrorsClear(_)).Times(AnyNumber()).WillRepeatedly([this](auto errors) {
            LiveErrors(errors);
            return XN_STATUS_OK;
        });
        // Every list holds two entries; positions 1 and 2 stand for them.
        EXPECT_CALL(fake, xnEnumerationErrorsGetFirst(_)).Times(AnyNumber()).WillRepeatedly([this](auto errors) {
            LiveErrors(errors);
            return FakeHandle<XnModuleError>(1);
        });
        EXPECT_CALL(fake, xnEnumerationErrorsGetNext(_))
            .Times(AnyNumber())
            .WillRepeatedly([](XnEnumerationErrorsIterator at) {
                // Position 1 leads to 2, and 2 or any other value yields null, ending the walk, so
                // every list reads as exactly two entries. Neither this answer nor the next checks
                // which list the iterator came from.
                return at == FakeHandle<XnModuleError>(1) ? FakeHandle<XnModuleError>(2) : nullptr;
            });
        EXPECT_CALL(fake, xnEnumerationErrorsGetCurrentError(_))
            .Times(AnyNumber())
            .WillRepeatedly([](XnEnumerationErrorsIterator at) {
                return at == FakeHandle<XnModuleError>(1) ? FirstError : SecondError;
            });
    }

    void AllowContexts() {
        using ::testing::_;
        using ::testing::AnyNumber;
        // Shared by both init calls: each one makes a new live context and never fails.
        const auto init = [this](XnContext** context) {
            *context = NewHandle<XnContext>();
            contexts.insert(*context);
            return XN_STATUS_OK;
        };
        EXPECT_CALL(fake, xnInit(_)).Times(AnyNumber()).WillRepeatedly(init);
        EXPECT_CALL(fake, xnInitFromXmlFile(_, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this, init](const XnChar*, XnContext** context, XnEnumerationErrors* errors) {
                // The XML file name is ignored. An error list, when one is given, must be live.
                if (errors != nullptr) {
                    LiveErrors(errors);
                }
                return init(context);
            });
        EXPECT_CALL(fake, xnShutdown(_)).Times(AnyNumber()).WillRepeatedly([this](XnContext* context) {
            // A second shutdown of the same context finds nothing to erase and is reported.
            if (contexts.erase(context) == 0) {
                ADD_FAILURE() << "context " << context << " shut down but not live";
            }
        });
        // For whole-context calls that need only a live context.
        const auto live = [this](XnContext* context) {
            LiveContext(context);
            return XN_STATUS_OK;
        };
        EXPECT_CALL(fake, xnStartGeneratingAll(_)).Times(AnyNumber()).WillRepeatedly(live);
        EXPECT_CALL(fake, xnStopGeneratingAll(_)).Times(AnyNumber()).WillRepeatedly(live);
        EXPECT_CALL(fake, xnWaitAndUpdateAll(_)).Times(AnyNumber()).WillRepeatedly(live);
    }

    void AllowNodes() {
        using ::testing::_;
        using ::testing::AnyNumber;
        EXPECT_CALL(fake, xnFindExistingNodeByType(_, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnContext* context, XnProductionNodeType type, XnNodeHandle* node) {
                LiveContext(context);
                // The first find of a type in a context makes and records a node; later finds
                // return that same handle. For example, two depth finds in context A give one
                // handle, and a depth find in context B gives another.
                auto [at, added] = found.try_emplace({context, type}, nullptr);
                if (added) {
                    at->second = NewHandle<XnInternalNodeData>();
                    nodes.emplace(at->second, context);
                }
                *node = at->second;
                return XN_STATUS_OK;
            });
        // Every create makes a new node, even for a type already found or created. The query
        // argument is ignored.
        const auto create = [this](XnContext* context, XnNodeHandle* node, XnNodeQuery*, XnEnumerationErrors* errors) {
            LiveContext(context);
            if (errors != nullptr) {
                LiveErrors(errors);
            }
            *node = NewHandle<XnInternalNodeData>();
            nodes.emplace(*node, context);
            return XN_STATUS_OK;
        };
        EXPECT_CALL(fake, xnCreateDepthGenerator(_, _, _, _)).Times(AnyNumber()).WillRepeatedly(create);
        EXPECT_CALL(fake, xnCreateSceneAnalyzer(_, _, _, _)).Times(AnyNumber()).WillRepeatedly(create);
        EXPECT_CALL(fake, xnCreateUserGenerator(_, _, _, _)).Times(AnyNumber()).WillRepeatedly(create);

        // Any capability or viewpoint question gets TRUE for a live node. The second argument is
        // unused, so one lambda serves all three calls.
        const auto yes = [this](XnNodeHandle node, auto) {
            LiveNode(node);
            return XnBool{TRUE};
        };
        EXPECT_CALL(fake, xnIsCapabilitySupported(_, _)).Times(AnyNumber()).WillRepeatedly(yes);
        EXPECT_CALL(fake, xnIsViewPointAs(_, _)).Times(AnyNumber()).WillRepeatedly(yes);
        EXPECT_CALL(fake, xnIsViewPointSupported(_, _)).Times(AnyNumber()).WillRepeatedly(yes);
        EXPECT_CALL(fake, xnWaitOneUpdateAll(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnContext* context, XnNodeHandle node) {
                LiveContext(context);
                LiveNode(node);
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnGetMapOutputMode(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnMapOutputMode* mode) {
                LiveNode(node);
                *mode = Mode;
                return XN_STATUS_OK;
            });
        // The variadic auto parameter accepts, and ignores, whatever further arguments a setter
        // has, so one lambda serves setters of different arity.
        const auto ok = [this](XnNodeHandle node, auto...) {
            LiveNode(node);
            return XN_STATUS_OK;
        };
        EXPECT_CALL(fake, xnSetMapOutputMode(_, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnSetViewPoint(_, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnResetViewPoint(_)).Times(AnyNumber()).WillRepeatedly(ok);
    }

    void AllowMaps() {
        using ::testing::_;
        using ::testing::AnyNumber;
        // The map calls return this object's own buffers, so their pointers stay valid for its
        // life and a test can compare against them.
        EXPECT_CALL(fake, xnGetDepthMap(_)).Times(AnyNumber()).WillRepeatedly([this](XnNodeHandle node) {
            LiveNode(node);
            return depthPixels.data();
        });
        EXPECT_CALL(fake, xnGetImageMap(_)).Times(AnyNumber()).WillRepeatedly([this](XnNodeHandle node) {
            LiveNode(node);
            return imagePixels.data();
        });
        EXPECT_CALL(fake, xnGetLabelMap(_)).Times(AnyNumber()).WillRepeatedly([this](XnNodeHandle node) {
            LiveNode(node);
            return static_cast<const XnLabel*>(labels.data());
        });
        EXPECT_CALL(fake, xnAllocateDepthMetaData()).Times(AnyNumber()).WillRepeatedly([this] {
            return Allocate(depthRecords);
        });
        EXPECT_CALL(fake, xnFreeDepthMetaData(_)).Times(AnyNumber()).WillRepeatedly([this](auto record) {
            Free(depthRecords, record);
        });
        EXPECT_CALL(fake, xnAllocateSceneMetaData()).Times(AnyNumber()).WillRepeatedly([this] {
            return Allocate(sceneRecords);
        });
        EXPECT_CALL(fake, xnFreeSceneMetaData(_)).Times(AnyNumber()).WillRepeatedly([this](auto record) {
            Free(sceneRecords, record);
        });
        EXPECT_CALL(fake, xnGetDepthMetaData(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnDepthMetaData* record) {
                LiveNode(node);
                // Fills only a record this ledger allocated, so a read into a freed record is
                // reported instead of writing to freed memory.
                if (LiveRecord(depthRecords, record) != nullptr) {
                    FillMap(*record->pMap, 1);
                    record->pData = depthPixels.data();
                    record->nZRes = MaxDepth;
                }
            });
        EXPECT_CALL(fake, xnGetSceneMetaData(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnSceneMetaData* record) {
                LiveNode(node);
                if (LiveRecord(sceneRecords, record) != nullptr) {
                    FillMap(*record->pMap, 1);
                    record->pData = labels.data();
                }
            });
        EXPECT_CALL(fake, xnGetDepthFieldOfView(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnFieldOfView* fov) {
                LiveNode(node);
                *fov = {1.0, 0.75};
                return XN_STATUS_OK;
            });
        // Scales each coordinate by ten in both directions, so (1, 2, 3) becomes (10, 20, 30) and
        // a round trip multiplies by a hundred. It reads count points from in and writes count
        // points to out.
        const auto convert = [this](XnNodeHandle node, XnUInt32 count, const XnPoint3D* in, XnPoint3D* out) {
            LiveNode(node);
            for (XnUInt32 i = 0; i < count; ++i) {
                out[i] = {in[i].X * 10, in[i].Y * 10, in[i].Z * 10};
            }
            return XN_STATUS_OK;
        };
        EXPECT_CALL(fake, xnConvertProjectiveToRealWorld(_, _, _, _)).Times(AnyNumber()).WillRepeatedly(convert);
        EXPECT_CALL(fake, xnConvertRealWorldToProjective(_, _, _, _)).Times(AnyNumber()).WillRepeatedly(convert);
        EXPECT_CALL(fake, xnGetFloor(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnPlane3D* floor) {
                LiveNode(node);
                *floor = {{0, 1, 0}, {0, -1000, 2000}};
                return XN_STATUS_OK;
            });
    }

    void AllowUsers() {
        using ::testing::_;
        using ::testing::AnyNumber;
        // Both registration kinds share Register and differ only in the ledger they record into.
        // The three callback arguments are ignored and never called.
        EXPECT_CALL(fake, xnRegisterUserCallbacks(_, _, _, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, auto, auto, auto, XnCallbackHandle* handle) {
                *handle = Register(userCallbacks, node);
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnRegisterCalibrationCallbacks(_, _, _, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, auto, auto, auto, XnCallbackHandle* handle) {
                *handle = Register(calibrationCallbacks, node);
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnUnregisterUserCallbacks(_, _))
            .Times(AnyNumber())
            .WillRepeatedly(
                [this](XnNodeHandle node, XnCallbackHandle handle) { Unregister(userCallbacks, node, handle); });
        EXPECT_CALL(fake, xnUnregisterCalibrationCallbacks(_, _))
            .Times(AnyNumber())
            .WillRepeatedly(
                [this](XnNodeHandle node, XnCallbackHandle handle) { Unregister(calibrationCallbacks, node, handle); });
        EXPECT_CALL(fake, xnGetNumberOfUsers(_)).Times(AnyNumber()).WillRepeatedly([this](XnNodeHandle node) {
            LiveNode(node);
            return Users;
        });
        EXPECT_CALL(fake, xnGetUsers(_, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnUserID* ids, XnUInt16* count) {
                LiveNode(node);
                // count carries the capacity in and the number written out. A capacity below two
                // returns the overflow status without writing; capacity 1 fails, while capacity 5
                // gets ids 1 and 2 and a count of 2.
                if (*count < Users) {
                    return XnStatus{XN_STATUS_OUTPUT_BUFFER_OVERFLOW};
                }
                ids[0] = 1;
                ids[1] = 2;
                *count = Users;
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnIsSkeletonTracking(_, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, auto) {
                LiveNode(node);
                return XnBool{TRUE};
            });
        const auto ok = [this](XnNodeHandle node, auto...) {
            LiveNode(node);
            return XN_STATUS_OK;
        };
        EXPECT_CALL(fake, xnStartSkeletonTracking(_, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnStopSkeletonTracking(_, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnResetSkeleton(_, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnRequestSkeletonCalibration(_, _, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnSetSkeletonSmoothing(_, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnSetJointActive(_, _, _)).Times(AnyNumber()).WillRepeatedly(ok);
        EXPECT_CALL(fake, xnGetUserCoM(_, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnUserID, XnPoint3D* center) {
                // The fake answers with a fixed centre of mass, (1, 2, 3), for every user.
                LiveNode(node);
                *center = {1, 2, 3};
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnGetUserPixels(_, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnUserID, XnSceneMetaData* record) {
                // Answers like xnGetSceneMetaData but also returns a status. The user id is
                // ignored, so every user sees the same labels.
                LiveNode(node);
                if (LiveRecord(sceneRecords, record) != nullptr) {
                    FillMap(*record->pMap, 1);
                    record->pData = labels.data();
                }
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnEnumerateActiveJoints(_, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnSkeletonJoint* joints, XnUInt16* count) {
                LiveNode(node);
                // Same capacity rule as xnGetUsers, with head and torso as the two joints.
                if (*count < 2) {
                    return XnStatus{XN_STATUS_OUTPUT_BUFFER_OVERFLOW};
                }
                joints[0] = XN_SKEL_HEAD;
                joints[1] = XN_SKEL_TORSO;
                *count = 2;
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnGetSkeletonJoint(_, _, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnUserID, XnSkeletonJoint, XnSkeletonJointTransformation* joint) {
                LiveNode(node);
                // Only the position and the two confidences are set; the orientation matrix keeps
                // whatever the caller passed in.
                joint->position = {{1, 2, 3}, 1};
                joint->orientation.fConfidence = 1;
                return XN_STATUS_OK;
            });
        EXPECT_CALL(fake, xnGetSkeletonJointOrientation(_, _, _, _))
            .Times(AnyNumber())
            .WillRepeatedly([this](XnNodeHandle node, XnUserID, XnSkeletonJoint, XnSkeletonJointOrientation* joint) {
                LiveNode(node);
                // Only the first matrix element is set, to 1; the rest keep the caller's values.
                joint->orientation.elements[0] = 1;
                joint->fConfidence = 1;
                return XN_STATUS_OK;
            });
    }
};

}  // namespace Orvo::OpenNI::Testing

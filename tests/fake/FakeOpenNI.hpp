// A link-time fake of the framework's C functions that the library calls.
//
// The call-level tests link the library's objects against this instead of
// libOpenNI. Each C function forwards to the FakeOpenNI object alive at the
// time, a Google Mock whose expectations say what a call returns and writes.
// A call with no FakeOpenNI alive aborts the test program.
#pragma once

#include <XnOpenNI.h>
#include <gmock/gmock.h>

namespace Orvo::OpenNI::Testing {

// The Google Mock behind every forwarded framework call: one mock method per C function, each
// named and typed after it and grouped by area. Tests hold it as StrictMock<FakeOpenNI>, so any
// call without a matching expectation fails the test.
class FakeOpenNI {
public:
    // Registers this object as the current fake and redirects the framework's install path. It
    // aborts if another fake is already alive.
    FakeOpenNI();
    // StrictMock<FakeOpenNI> derives from this class. This destructor runs after the derived one,
    // restoring the install-path variable and clearing the current fake.
    virtual ~FakeOpenNI();
    // Copying is ruled out because a copy would skip the registering constructor, yet its
    // destructor would still clear the current fake and rewrite the environment while the original
    // is alive.
    FakeOpenNI(const FakeOpenNI&) = delete;
    FakeOpenNI& operator=(const FakeOpenNI&) = delete;

    // Status and enumeration errors
    MOCK_METHOD(const XnChar*, xnGetStatusString, (XnStatus));
    // These calls take and return the framework's opaque error-list and iterator types. A test
    // walks a list of its own making by choosing the iterator values that GetFirst and GetNext
    // return.
    MOCK_METHOD(XnStatus, xnEnumerationErrorsAllocate, (XnEnumerationErrors**));
    MOCK_METHOD(void, xnEnumerationErrorsFree, (const XnEnumerationErrors*));
    MOCK_METHOD(XnStatus, xnEnumerationErrorsClear, (XnEnumerationErrors*));
    MOCK_METHOD(XnEnumerationErrorsIterator, xnEnumerationErrorsGetFirst, (const XnEnumerationErrors*));
    MOCK_METHOD(XnEnumerationErrorsIterator, xnEnumerationErrorsGetNext, (XnEnumerationErrorsIterator));
    MOCK_METHOD(XnStatus, xnEnumerationErrorsGetCurrentError, (XnEnumerationErrorsIterator));

    // Context
    MOCK_METHOD(XnStatus, xnInit, (XnContext**));
    // Unlike xnInit, the context out-pointer is the second argument here, so an action sets it
    // with SetArgPointee<1>.
    MOCK_METHOD(XnStatus, xnInitFromXmlFile, (const XnChar*, XnContext**, XnEnumerationErrors*));
    MOCK_METHOD(void, xnShutdown, (XnContext*));
    MOCK_METHOD(XnStatus, xnStartGeneratingAll, (XnContext*));
    MOCK_METHOD(XnStatus, xnStopGeneratingAll, (XnContext*));
    MOCK_METHOD(XnStatus, xnWaitAndUpdateAll, (XnContext*));

    // Nodes and generators
    MOCK_METHOD(XnStatus, xnFindExistingNodeByType, (XnContext*, XnProductionNodeType, XnNodeHandle*));
    MOCK_METHOD(XnBool, xnIsCapabilitySupported, (XnNodeHandle, const XnChar*));
    MOCK_METHOD(XnStatus, xnWaitOneUpdateAll, (XnContext*, XnNodeHandle));
    MOCK_METHOD(XnStatus, xnGetMapOutputMode, (XnNodeHandle, XnMapOutputMode*));
    MOCK_METHOD(XnStatus, xnSetMapOutputMode, (XnNodeHandle, const XnMapOutputMode*));
    MOCK_METHOD(XnUInt32, xnGetSupportedMapOutputModesCount, (XnNodeHandle));
    // The count pointer comes alongside the mode array, so an action that answers this call sets
    // both.
    MOCK_METHOD(XnStatus, xnGetSupportedMapOutputModes, (XnNodeHandle, XnMapOutputMode*, XnUInt32*));
    MOCK_METHOD(XnStatus, xnSetViewPoint, (XnNodeHandle, XnNodeHandle));
    MOCK_METHOD(XnStatus, xnResetViewPoint, (XnNodeHandle));
    MOCK_METHOD(XnBool, xnIsViewPointAs, (XnNodeHandle, XnNodeHandle));
    MOCK_METHOD(XnBool, xnIsViewPointSupported, (XnNodeHandle, XnNodeHandle));

    // Depth, image, scene
    MOCK_METHOD(XnStatus, xnCreateDepthGenerator, (XnContext*, XnNodeHandle*, XnNodeQuery*, XnEnumerationErrors*));
    MOCK_METHOD(XnDepthPixel*, xnGetDepthMap, (XnNodeHandle));
    // Void metadata getters like this one write into the caller's record. With FrameworkRecord,
    // the record's map and output pointers are already wired together.
    MOCK_METHOD(void, xnGetDepthMetaData, (XnNodeHandle, XnDepthMetaData*));
    MOCK_METHOD(XnStatus, xnGetDepthFieldOfView, (XnNodeHandle, XnFieldOfView*));
    MOCK_METHOD(XnStatus, xnConvertProjectiveToRealWorld, (XnNodeHandle, XnUInt32, const XnPoint3D*, XnPoint3D*));
    MOCK_METHOD(XnStatus, xnConvertRealWorldToProjective, (XnNodeHandle, XnUInt32, const XnPoint3D*, XnPoint3D*));
    MOCK_METHOD(XnUInt8*, xnGetImageMap, (XnNodeHandle));
    MOCK_METHOD(XnStatus, xnCreateSceneAnalyzer, (XnContext*, XnNodeHandle*, XnNodeQuery*, XnEnumerationErrors*));
    MOCK_METHOD(XnStatus, xnGetFloor, (XnNodeHandle, XnPlane3D*));
    MOCK_METHOD(void, xnGetSceneMetaData, (XnNodeHandle, XnSceneMetaData*));
    MOCK_METHOD(const XnLabel*, xnGetLabelMap, (XnNodeHandle));
    // Each allocate and free is mocked on its own, so a test decides what memory the library gets
    // and can match the free against the same address.
    MOCK_METHOD(XnDepthMetaData*, xnAllocateDepthMetaData, ());
    MOCK_METHOD(void, xnFreeDepthMetaData, (const XnDepthMetaData*));
    MOCK_METHOD(XnSceneMetaData*, xnAllocateSceneMetaData, ());
    MOCK_METHOD(void, xnFreeSceneMetaData, (const XnSceneMetaData*));
    MOCK_METHOD(XnImageMetaData*, xnAllocateImageMetaData, ());
    MOCK_METHOD(void, xnFreeImageMetaData, (const XnImageMetaData*));
    MOCK_METHOD(void, xnGetImageMetaData, (XnNodeHandle, XnImageMetaData*));
    MOCK_METHOD(XnUInt32, xnGetFrameID, (XnNodeHandle));
    MOCK_METHOD(XnStatus, xnCreateMockNode, (XnContext*, XnProductionNodeType, const XnChar*, XnNodeHandle*));
    MOCK_METHOD(XnStatus, xnSetIntProperty, (XnNodeHandle, const XnChar*, XnUInt64));
    MOCK_METHOD(XnStatus, xnSetGeneralProperty, (XnNodeHandle, const XnChar*, XnUInt32, const void*));
    MOCK_METHOD(XnStatus, xnMockDepthSetData, (XnNodeHandle, XnUInt32, XnUInt64, XnUInt32, const XnDepthPixel*));
    MOCK_METHOD(XnStatus, xnMockImageSetData, (XnNodeHandle, XnUInt32, XnUInt64, XnUInt32, const XnUInt8*));

    // Users and skeletons
    MOCK_METHOD(XnStatus, xnCreateUserGenerator, (XnContext*, XnNodeHandle*, XnNodeQuery*, XnEnumerationErrors*));
    // Takes the framework's function-pointer types and a cookie. The handle an action writes
    // through the last pointer is the one the library later passes to the matching unregister.
    MOCK_METHOD(XnStatus, xnRegisterUserCallbacks,
                (XnNodeHandle, XnUserHandler, XnUserHandler, void*, XnCallbackHandle*));
    MOCK_METHOD(void, xnUnregisterUserCallbacks, (XnNodeHandle, XnCallbackHandle));
    MOCK_METHOD(XnStatus, xnRegisterCalibrationCallbacks,
                (XnNodeHandle, XnCalibrationStart, XnCalibrationEnd, void*, XnCallbackHandle*));
    MOCK_METHOD(void, xnUnregisterCalibrationCallbacks, (XnNodeHandle, XnCallbackHandle));
    MOCK_METHOD(XnUInt16, xnGetNumberOfUsers, (XnNodeHandle));
    // The user array and the count pointer come from the library, and an action reports users by
    // filling both.
    MOCK_METHOD(XnStatus, xnGetUsers, (XnNodeHandle, XnUserID*, XnUInt16*));
    MOCK_METHOD(XnBool, xnIsSkeletonTracking, (XnNodeHandle, XnUserID));
    MOCK_METHOD(XnStatus, xnStartSkeletonTracking, (XnNodeHandle, XnUserID));
    MOCK_METHOD(XnStatus, xnStopSkeletonTracking, (XnNodeHandle, XnUserID));
    MOCK_METHOD(XnStatus, xnResetSkeleton, (XnNodeHandle, XnUserID));
    MOCK_METHOD(XnStatus, xnRequestSkeletonCalibration, (XnNodeHandle, XnUserID, XnBool));
    MOCK_METHOD(XnStatus, xnSetSkeletonSmoothing, (XnNodeHandle, XnFloat));
    MOCK_METHOD(XnStatus, xnGetUserCoM, (XnNodeHandle, XnUserID, XnPoint3D*));
    MOCK_METHOD(XnStatus, xnGetUserPixels, (XnNodeHandle, XnUserID, XnSceneMetaData*));
    MOCK_METHOD(XnStatus, xnEnumerateActiveJoints, (XnNodeHandle, XnSkeletonJoint*, XnUInt16*));
    MOCK_METHOD(XnStatus, xnSetJointActive, (XnNodeHandle, XnSkeletonJoint, XnBool));
    MOCK_METHOD(XnStatus, xnGetSkeletonJoint,
                (XnNodeHandle, XnUserID, XnSkeletonJoint, XnSkeletonJointTransformation*));
    MOCK_METHOD(XnStatus, xnGetSkeletonJointOrientation,
                (XnNodeHandle, XnUserID, XnSkeletonJoint, XnSkeletonJointOrientation*));

    // Recorder and player
    MOCK_METHOD(XnStatus, xnCreateRecorder, (XnContext*, const XnChar*, XnNodeHandle*));
    MOCK_METHOD(XnStatus, xnSetRecorderDestination, (XnNodeHandle, XnRecordMedium, const XnChar*));
    MOCK_METHOD(XnStatus, xnAddNodeToRecording, (XnNodeHandle, XnNodeHandle, XnCodecID));
    MOCK_METHOD(XnStatus, xnRemoveNodeFromRecording, (XnNodeHandle, XnNodeHandle));
    MOCK_METHOD(XnStatus, xnRecord, (XnNodeHandle));
    MOCK_METHOD(XnUInt32, xnGetDataSize, (XnNodeHandle));
    MOCK_METHOD(XnUInt32, xnGetBytesPerPixel, (XnNodeHandle));
    // Node release has no result, and a strict fake fails the test on any release it did not
    // expect.
    MOCK_METHOD(void, xnProductionNodeRelease, (XnNodeHandle));
    MOCK_METHOD(XnNodeInfo*, xnGetNodeInfo, (XnNodeHandle));
    MOCK_METHOD(const XnProductionNodeDescription*, xnNodeInfoGetDescription, (XnNodeInfo*));
    MOCK_METHOD(const XnChar*, xnGetNodeName, (XnNodeHandle));
    MOCK_METHOD(XnStatus, xnContextOpenFileRecording, (XnContext*, const XnChar*));
    MOCK_METHOD(XnStatus, xnContextOpenFileRecordingEx, (XnContext*, const XnChar*, XnNodeHandle*));
    MOCK_METHOD(XnStatus, xnGetPlayerSource, (XnNodeHandle, XnRecordMedium*, XnChar*, XnUInt32));
    MOCK_METHOD(XnStatus, xnCreatePlayer, (XnContext*, const XnChar*, XnNodeHandle*));
    MOCK_METHOD(XnStatus, xnSetPlayerSource, (XnNodeHandle, XnRecordMedium, const XnChar*));
    // The list comes back through a pointer-to-pointer, which the action must set before the
    // library walks it with the iterator calls below.
    MOCK_METHOD(XnStatus, xnEnumeratePlayerNodes, (XnNodeHandle, XnNodeInfoList**));
    MOCK_METHOD(void, xnNodeInfoListFree, (XnNodeInfoList*));
    MOCK_METHOD(XnNodeInfoListIterator, xnNodeInfoListGetFirst, (XnNodeInfoList*));
    MOCK_METHOD(XnBool, xnNodeInfoListIteratorIsValid, (XnNodeInfoListIterator));
    MOCK_METHOD(XnNodeInfoListIterator, xnNodeInfoListGetNext, (XnNodeInfoListIterator));
    MOCK_METHOD(XnNodeInfo*, xnNodeInfoListGetCurrent, (XnNodeInfoListIterator));
    MOCK_METHOD(const XnChar*, xnNodeInfoGetInstanceName, (XnNodeInfo*));
    MOCK_METHOD(XnStatus, xnGetRefNodeHandleByName, (XnContext*, const XnChar*, XnNodeHandle*));
    MOCK_METHOD(XnStatus, xnGetPlayerNumFrames, (XnNodeHandle, const XnChar*, XnUInt32*));
    MOCK_METHOD(XnStatus, xnSetPlayerRepeat, (XnNodeHandle, XnBool));
    MOCK_METHOD(XnBool, xnIsPlayerAtEOF, (XnNodeHandle));
    MOCK_METHOD(XnStatus, xnTellPlayerFrame, (XnNodeHandle, const XnChar*, XnUInt32*));
    MOCK_METHOD(XnStatus, xnTellPlayerTimestamp, (XnNodeHandle, XnUInt64*));
    // The timestamp pointer is an output alongside the XnBool result.
    MOCK_METHOD(XnBool, xnIsNewDataAvailable, (XnNodeHandle, XnUInt64*));
    MOCK_METHOD(XnStatus, xnSeekPlayerToFrame, (XnNodeHandle, const XnChar*, XnInt32, XnPlayerSeekOrigin));
    MOCK_METHOD(XnStatus, xnPlayerReadNext, (XnNodeHandle));
    MOCK_METHOD(XnStatus, xnSetPlaybackSpeed, (XnNodeHandle, XnDouble));
    MOCK_METHOD(XnDouble, xnGetPlaybackSpeed, (XnNodeHandle));

    /// The fake alive now; aborts when there is none.
    static FakeOpenNI& Current();
};

/// Opaque handles for the fake to hand out: distinct, never dereferenced.
template <typename T>
T* FakeHandle(std::uintptr_t n) {
    // Maps n to a fixed pattern so each handle is non-null and distinct. For example, n = 1, the
    // fixture's default context, gives 0x1010; n = 2 gives 0x1020; and n = 0 still gives 0x1000.
    return reinterpret_cast<T*>(0x1000 + n * 0x10);
}

}  // namespace Orvo::OpenNI::Testing

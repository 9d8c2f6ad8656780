/*
 * Defines the single FakeOpenNI object allowed at a time and the framework's C entry points that
 * route into it. Constructing a fake registers it as the current one and points
 * OPEN_NI_INSTALL_PATH at a path that does not exist, after saving whatever value the variable
 * had. Destroying the fake puts that value back, or removes the variable if it had none, and then
 * unregisters the fake. Every C function looks the fake up through Current and hands its arguments
 * straight to the matching mock method, so what it returns or writes is whatever the running
 * test's expectations say. A fake must therefore be alive for the whole span in which the library
 * calls the framework.
 */
#include "FakeOpenNI.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace Orvo::OpenNI::Testing {

namespace {
// The fake that every C function forwards to. The constructor sets it and the destructor clears
// it, so it is null between tests. Because it is a single pointer, two live fakes could not tell
// which one a call belongs to, hence the abort in the constructor.
FakeOpenNI* current = nullptr;

/// The library completes the module registry the framework reads before each
/// initialisation; with the fake none is read, and the machine's own
/// registry (/var/lib/ni by default) is kept out of reach.
constexpr const char* kInstallPath = "OPEN_NI_INSTALL_PATH";
// A directory path expected not to exist, used as the install path for as long as a fake is alive.
constexpr const char* kNoRegistry = "/nonexistent/orvo-openni-fake-framework";
// The variable's value from before the current fake was made. It is empty when the variable was
// unset, which is not the same as being set to an empty string, so the destructor can tell whether
// to restore the variable or remove it.
std::optional<std::string> installPath;
}  // namespace

// The abort comes before any change to the environment, so a second fake stops the program while
// the first fake's saved value and redirected path are still intact.
FakeOpenNI::FakeOpenNI() {
    if (current != nullptr) {
        std::fputs("FakeOpenNI: only one fake may be alive at a time\n", stderr);
        std::abort();
    }
    current = this;
    // Drops a value saved by an earlier fake, because the destructor does not clear it. Without
    // this, a fake made while the variable is unset would later restore the earlier value instead
    // of removing the variable.
    installPath.reset();
    // getenv returns null for an unset variable. The string is copied at once because the setenv
    // that follows may overwrite the storage it points to.
    if (const char* was = std::getenv(kInstallPath)) {
        installPath = was;
    }
    // The final 1 makes setenv replace an existing value rather than keep it. setenv and unsetenv
    // are POSIX calls, not part of the C++ standard library.
    setenv(kInstallPath, kNoRegistry, 1);
}

// Undoes the constructor: first the environment, then the registration. Once current is cleared, a
// framework call made later, for instance by a library object that outlives the test, aborts in
// Current instead of reaching a destroyed mock.
FakeOpenNI::~FakeOpenNI() {
    if (installPath) {
        setenv(kInstallPath, installPath->c_str(), 1);
    } else {
        // The variable was unset before the fake existed, so it is removed rather than left
        // pointing at the missing registry.
        unsetenv(kInstallPath);
    }
    current = nullptr;
}

// Finds the fake for a forwarding call. A missing fake is reported on stderr and ends the whole
// test program, not only the current test, because there is no mock to hand the call to and
// nothing it could return.
FakeOpenNI& FakeOpenNI::Current() {
    if (current == nullptr) {
        std::fputs("FakeOpenNI: a framework function was called with no fake alive\n", stderr);
        std::abort();
    }
    return *current;
}

}  // namespace Orvo::OpenNI::Testing

using Orvo::OpenNI::Testing::FakeOpenNI;

// Each framework function, with the signature of its declaration in the
// framework's headers, forwards to the fake alive now.
const XnChar* xnGetStatusString(XnStatus a0) {
    // The text is whatever the expectation returns, such as the string set by the fixture's
    // DescribeStatuses. The pointer is passed back unchanged and is not copied.
    return FakeOpenNI::Current().xnGetStatusString(a0);
}
// Out-parameter functions like this one fill *a0 only when the test's action does so, for example
// with SetArgPointee<0>. The pointer itself is passed through untouched.
XnStatus xnEnumerationErrorsAllocate(XnEnumerationErrors** a0) {
    return FakeOpenNI::Current().xnEnumerationErrorsAllocate(a0);
}
// Void functions still count as calls: under a strict fake, an unexpected free fails the test even
// though nothing is returned.
void xnEnumerationErrorsFree(const XnEnumerationErrors* a0) {
    FakeOpenNI::Current().xnEnumerationErrorsFree(a0);
}
XnStatus xnEnumerationErrorsClear(XnEnumerationErrors* a0) {
    return FakeOpenNI::Current().xnEnumerationErrorsClear(a0);
}
XnEnumerationErrorsIterator xnEnumerationErrorsGetFirst(const XnEnumerationErrors* a0) {
    return FakeOpenNI::Current().xnEnumerationErrorsGetFirst(a0);
}
XnEnumerationErrorsIterator xnEnumerationErrorsGetNext(XnEnumerationErrorsIterator a0) {
    return FakeOpenNI::Current().xnEnumerationErrorsGetNext(a0);
}
XnStatus xnEnumerationErrorsGetCurrentError(XnEnumerationErrorsIterator a0) {
    return FakeOpenNI::Current().xnEnumerationErrorsGetCurrentError(a0);
}
// The fixture's MakeContext answers this call by writing its handle through the out-pointer and
// returning XN_STATUS_OK. The library then holds that handle as its context.
XnStatus xnInit(XnContext** a0) {
    return FakeOpenNI::Current().xnInit(a0);
}
XnStatus xnInitFromXmlFile(const XnChar* a0, XnContext** a1, XnEnumerationErrors* a2) {
    return FakeOpenNI::Current().xnInitFromXmlFile(a0, a1, a2);
}
// Shutdown returns nothing, so the fixture's ExpectShutdown appends to its calls list here to
// check that shutdown comes after stop.
void xnShutdown(XnContext* a0) {
    FakeOpenNI::Current().xnShutdown(a0);
}
XnStatus xnStartGeneratingAll(XnContext* a0) {
    return FakeOpenNI::Current().xnStartGeneratingAll(a0);
}
XnStatus xnStopGeneratingAll(XnContext* a0) {
    return FakeOpenNI::Current().xnStopGeneratingAll(a0);
}
XnStatus xnWaitAndUpdateAll(XnContext* a0) {
    return FakeOpenNI::Current().xnWaitAndUpdateAll(a0);
}
XnStatus xnFindExistingNodeByType(XnContext* a0, XnProductionNodeType a1, XnNodeHandle* a2) {
    return FakeOpenNI::Current().xnFindExistingNodeByType(a0, a1, a2);
}
XnBool xnIsCapabilitySupported(XnNodeHandle a0, const XnChar* a1) {
    return FakeOpenNI::Current().xnIsCapabilitySupported(a0, a1);
}
// The second argument is a node handle, so a test can check which node the library waits on and
// not only which context.
XnStatus xnWaitOneUpdateAll(XnContext* a0, XnNodeHandle a1) {
    return FakeOpenNI::Current().xnWaitOneUpdateAll(a0, a1);
}
XnStatus xnGetMapOutputMode(XnNodeHandle a0, XnMapOutputMode* a1) {
    return FakeOpenNI::Current().xnGetMapOutputMode(a0, a1);
}
XnStatus xnSetMapOutputMode(XnNodeHandle a0, const XnMapOutputMode* a1) {
    return FakeOpenNI::Current().xnSetMapOutputMode(a0, a1);
}
XnUInt32 xnGetSupportedMapOutputModesCount(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetSupportedMapOutputModesCount(a0);
}
// The mode array and the count pointer arrive exactly as the library passed them. A test that
// wants modes reported must copy them into the array and set the count in its action.
XnStatus xnGetSupportedMapOutputModes(XnNodeHandle a0, XnMapOutputMode* a1, XnUInt32* a2) {
    return FakeOpenNI::Current().xnGetSupportedMapOutputModes(a0, a1, a2);
}
XnStatus xnSetViewPoint(XnNodeHandle a0, XnNodeHandle a1) {
    return FakeOpenNI::Current().xnSetViewPoint(a0, a1);
}
XnStatus xnResetViewPoint(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnResetViewPoint(a0);
}
XnBool xnIsViewPointAs(XnNodeHandle a0, XnNodeHandle a1) {
    return FakeOpenNI::Current().xnIsViewPointAs(a0, a1);
}
XnBool xnIsViewPointSupported(XnNodeHandle a0, XnNodeHandle a1) {
    return FakeOpenNI::Current().xnIsViewPointSupported(a0, a1);
}
XnStatus xnCreateDepthGenerator(XnContext* a0, XnNodeHandle* a1, XnNodeQuery* a2, XnEnumerationErrors* a3) {
    return FakeOpenNI::Current().xnCreateDepthGenerator(a0, a1, a2, a3);
}
XnDepthPixel* xnGetDepthMap(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetDepthMap(a0);
}
// Fills the caller's record instead of returning one. A test writes through the map and output
// pointers that FrameworkRecord links together.
void xnGetDepthMetaData(XnNodeHandle a0, XnDepthMetaData* a1) {
    FakeOpenNI::Current().xnGetDepthMetaData(a0, a1);
}
XnStatus xnGetDepthFieldOfView(XnNodeHandle a0, XnFieldOfView* a1) {
    return FakeOpenNI::Current().xnGetDepthFieldOfView(a0, a1);
}
XnStatus xnConvertProjectiveToRealWorld(XnNodeHandle a0, XnUInt32 a1, const XnPoint3D* a2, XnPoint3D* a3) {
    return FakeOpenNI::Current().xnConvertProjectiveToRealWorld(a0, a1, a2, a3);
}
XnStatus xnConvertRealWorldToProjective(XnNodeHandle a0, XnUInt32 a1, const XnPoint3D* a2, XnPoint3D* a3) {
    return FakeOpenNI::Current().xnConvertRealWorldToProjective(a0, a1, a2, a3);
}
XnStatus xnCreateMockNode(XnContext* a0, XnProductionNodeType a1, const XnChar* a2, XnNodeHandle* a3) {
    return FakeOpenNI::Current().xnCreateMockNode(a0, a1, a2, a3);
}
XnStatus xnSetIntProperty(XnNodeHandle a0, const XnChar* a1, XnUInt64 a2) {
    return FakeOpenNI::Current().xnSetIntProperty(a0, a1, a2);
}
XnStatus xnSetGeneralProperty(XnNodeHandle a0, const XnChar* a1, XnUInt32 a2, const void* a3) {
    return FakeOpenNI::Current().xnSetGeneralProperty(a0, a1, a2, a3);
}
// The pixel pointer is forwarded as it is, so a matcher or action that reads the pixels reads the
// library's buffer directly.
XnStatus xnMockDepthSetData(XnNodeHandle a0, XnUInt32 a1, XnUInt64 a2, XnUInt32 a3, const XnDepthPixel* a4) {
    return FakeOpenNI::Current().xnMockDepthSetData(a0, a1, a2, a3, a4);
}
XnStatus xnMockImageSetData(XnNodeHandle a0, XnUInt32 a1, XnUInt64 a2, XnUInt32 a3, const XnUInt8* a4) {
    return FakeOpenNI::Current().xnMockImageSetData(a0, a1, a2, a3, a4);
}
XnUInt8* xnGetImageMap(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetImageMap(a0);
}
XnStatus xnCreateSceneAnalyzer(XnContext* a0, XnNodeHandle* a1, XnNodeQuery* a2, XnEnumerationErrors* a3) {
    return FakeOpenNI::Current().xnCreateSceneAnalyzer(a0, a1, a2, a3);
}
XnStatus xnGetFloor(XnNodeHandle a0, XnPlane3D* a1) {
    return FakeOpenNI::Current().xnGetFloor(a0, a1);
}
void xnGetSceneMetaData(XnNodeHandle a0, XnSceneMetaData* a1) {
    FakeOpenNI::Current().xnGetSceneMetaData(a0, a1);
}
const XnLabel* xnGetLabelMap(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetLabelMap(a0);
}
// Returns whatever pointer the expectation supplies, such as the record inside a test-owned
// FrameworkRecord<XnDepthMetaData>. The matching free then receives that same address.
XnDepthMetaData* xnAllocateDepthMetaData() {
    return FakeOpenNI::Current().xnAllocateDepthMetaData();
}
void xnFreeDepthMetaData(const XnDepthMetaData* a0) {
    FakeOpenNI::Current().xnFreeDepthMetaData(a0);
}
XnSceneMetaData* xnAllocateSceneMetaData() {
    return FakeOpenNI::Current().xnAllocateSceneMetaData();
}
void xnFreeSceneMetaData(const XnSceneMetaData* a0) {
    FakeOpenNI::Current().xnFreeSceneMetaData(a0);
}
XnImageMetaData* xnAllocateImageMetaData() {
    return FakeOpenNI::Current().xnAllocateImageMetaData();
}
void xnFreeImageMetaData(const XnImageMetaData* a0) {
    FakeOpenNI::Current().xnFreeImageMetaData(a0);
}
void xnGetImageMetaData(XnNodeHandle a0, XnImageMetaData* a1) {
    FakeOpenNI::Current().xnGetImageMetaData(a0, a1);
}
XnUInt32 xnGetFrameID(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetFrameID(a0);
}
XnStatus xnCreateUserGenerator(XnContext* a0, XnNodeHandle* a1, XnNodeQuery* a2, XnEnumerationErrors* a3) {
    return FakeOpenNI::Current().xnCreateUserGenerator(a0, a1, a2, a3);
}
// The two handler pointers and the cookie are forwarded untouched. An action can store them and
// later call a handler itself to simulate an event from the framework.
XnStatus xnRegisterUserCallbacks(XnNodeHandle a0, XnUserHandler a1, XnUserHandler a2, void* a3, XnCallbackHandle* a4) {
    return FakeOpenNI::Current().xnRegisterUserCallbacks(a0, a1, a2, a3, a4);
}
void xnUnregisterUserCallbacks(XnNodeHandle a0, XnCallbackHandle a1) {
    FakeOpenNI::Current().xnUnregisterUserCallbacks(a0, a1);
}
XnStatus xnRegisterCalibrationCallbacks(XnNodeHandle a0, XnCalibrationStart a1, XnCalibrationEnd a2, void* a3,
                                        XnCallbackHandle* a4) {
    return FakeOpenNI::Current().xnRegisterCalibrationCallbacks(a0, a1, a2, a3, a4);
}
void xnUnregisterCalibrationCallbacks(XnNodeHandle a0, XnCallbackHandle a1) {
    FakeOpenNI::Current().xnUnregisterCalibrationCallbacks(a0, a1);
}
XnUInt16 xnGetNumberOfUsers(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetNumberOfUsers(a0);
}
// Like the other array-filling calls, this hands the test the buffer and the count pointer exactly
// as the library passed them.
XnStatus xnGetUsers(XnNodeHandle a0, XnUserID* a1, XnUInt16* a2) {
    return FakeOpenNI::Current().xnGetUsers(a0, a1, a2);
}
XnBool xnIsSkeletonTracking(XnNodeHandle a0, XnUserID a1) {
    return FakeOpenNI::Current().xnIsSkeletonTracking(a0, a1);
}
XnStatus xnStartSkeletonTracking(XnNodeHandle a0, XnUserID a1) {
    return FakeOpenNI::Current().xnStartSkeletonTracking(a0, a1);
}
XnStatus xnStopSkeletonTracking(XnNodeHandle a0, XnUserID a1) {
    return FakeOpenNI::Current().xnStopSkeletonTracking(a0, a1);
}
XnStatus xnResetSkeleton(XnNodeHandle a0, XnUserID a1) {
    return FakeOpenNI::Current().xnResetSkeleton(a0, a1);
}
XnStatus xnRequestSkeletonCalibration(XnNodeHandle a0, XnUserID a1, XnBool a2) {
    return FakeOpenNI::Current().xnRequestSkeletonCalibration(a0, a1, a2);
}
XnStatus xnSetSkeletonSmoothing(XnNodeHandle a0, XnFloat a1) {
    return FakeOpenNI::Current().xnSetSkeletonSmoothing(a0, a1);
}
XnStatus xnGetUserCoM(XnNodeHandle a0, XnUserID a1, XnPoint3D* a2) {
    return FakeOpenNI::Current().xnGetUserCoM(a0, a1, a2);
}
XnStatus xnGetUserPixels(XnNodeHandle a0, XnUserID a1, XnSceneMetaData* a2) {
    return FakeOpenNI::Current().xnGetUserPixels(a0, a1, a2);
}
XnStatus xnEnumerateActiveJoints(XnNodeHandle a0, XnSkeletonJoint* a1, XnUInt16* a2) {
    return FakeOpenNI::Current().xnEnumerateActiveJoints(a0, a1, a2);
}
XnStatus xnSetJointActive(XnNodeHandle a0, XnSkeletonJoint a1, XnBool a2) {
    return FakeOpenNI::Current().xnSetJointActive(a0, a1, a2);
}
XnStatus xnGetSkeletonJoint(XnNodeHandle a0, XnUserID a1, XnSkeletonJoint a2, XnSkeletonJointTransformation* a3) {
    return FakeOpenNI::Current().xnGetSkeletonJoint(a0, a1, a2, a3);
}
XnStatus xnGetSkeletonJointOrientation(XnNodeHandle a0, XnUserID a1, XnSkeletonJoint a2,
                                       XnSkeletonJointOrientation* a3) {
    return FakeOpenNI::Current().xnGetSkeletonJointOrientation(a0, a1, a2, a3);
}
XnStatus xnCreateRecorder(XnContext* a0, const XnChar* a1, XnNodeHandle* a2) {
    return FakeOpenNI::Current().xnCreateRecorder(a0, a1, a2);
}
XnStatus xnSetRecorderDestination(XnNodeHandle a0, XnRecordMedium a1, const XnChar* a2) {
    return FakeOpenNI::Current().xnSetRecorderDestination(a0, a1, a2);
}
XnStatus xnAddNodeToRecording(XnNodeHandle a0, XnNodeHandle a1, XnCodecID a2) {
    return FakeOpenNI::Current().xnAddNodeToRecording(a0, a1, a2);
}
XnStatus xnRemoveNodeFromRecording(XnNodeHandle a0, XnNodeHandle a1) {
    return FakeOpenNI::Current().xnRemoveNodeFromRecording(a0, a1);
}
XnStatus xnRecord(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnRecord(a0);
}
XnUInt32 xnGetDataSize(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetDataSize(a0);
}
XnUInt32 xnGetBytesPerPixel(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetBytesPerPixel(a0);
}
// Release is void, and under the strict fake each release the library makes must be expected. That
// is how tests check which handles get released.
void xnProductionNodeRelease(XnNodeHandle a0) {
    FakeOpenNI::Current().xnProductionNodeRelease(a0);
}
XnNodeInfo* xnGetNodeInfo(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetNodeInfo(a0);
}
const XnProductionNodeDescription* xnNodeInfoGetDescription(XnNodeInfo* a0) {
    return FakeOpenNI::Current().xnNodeInfoGetDescription(a0);
}
const XnChar* xnGetNodeName(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetNodeName(a0);
}
XnStatus xnContextOpenFileRecording(XnContext* a0, const XnChar* a1) {
    return FakeOpenNI::Current().xnContextOpenFileRecording(a0, a1);
}
XnStatus xnContextOpenFileRecordingEx(XnContext* a0, const XnChar* a1, XnNodeHandle* a2) {
    return FakeOpenNI::Current().xnContextOpenFileRecordingEx(a0, a1, a2);
}
XnStatus xnCreatePlayer(XnContext* a0, const XnChar* a1, XnNodeHandle* a2) {
    return FakeOpenNI::Current().xnCreatePlayer(a0, a1, a2);
}
XnStatus xnSetPlayerSource(XnNodeHandle a0, XnRecordMedium a1, const XnChar* a2) {
    return FakeOpenNI::Current().xnSetPlayerSource(a0, a1, a2);
}
// The buffer a2 and its size a3 come from the library, so an action that writes a source name must
// stay within a3 bytes.
XnStatus xnGetPlayerSource(XnNodeHandle a0, XnRecordMedium* a1, XnChar* a2, XnUInt32 a3) {
    return FakeOpenNI::Current().xnGetPlayerSource(a0, a1, a2, a3);
}
XnStatus xnEnumeratePlayerNodes(XnNodeHandle a0, XnNodeInfoList** a1) {
    return FakeOpenNI::Current().xnEnumeratePlayerNodes(a0, a1);
}
// The list pointer here can only be one that the test's own action for xnEnumeratePlayerNodes
// wrote, since the fake creates no lists itself.
void xnNodeInfoListFree(XnNodeInfoList* a0) {
    FakeOpenNI::Current().xnNodeInfoListFree(a0);
}
XnNodeInfoListIterator xnNodeInfoListGetFirst(XnNodeInfoList* a0) {
    return FakeOpenNI::Current().xnNodeInfoListGetFirst(a0);
}
XnBool xnNodeInfoListIteratorIsValid(XnNodeInfoListIterator a0) {
    return FakeOpenNI::Current().xnNodeInfoListIteratorIsValid(a0);
}
XnNodeInfoListIterator xnNodeInfoListGetNext(XnNodeInfoListIterator a0) {
    return FakeOpenNI::Current().xnNodeInfoListGetNext(a0);
}
XnNodeInfo* xnNodeInfoListGetCurrent(XnNodeInfoListIterator a0) {
    return FakeOpenNI::Current().xnNodeInfoListGetCurrent(a0);
}
const XnChar* xnNodeInfoGetInstanceName(XnNodeInfo* a0) {
    return FakeOpenNI::Current().xnNodeInfoGetInstanceName(a0);
}
XnStatus xnGetRefNodeHandleByName(XnContext* a0, const XnChar* a1, XnNodeHandle* a2) {
    return FakeOpenNI::Current().xnGetRefNodeHandleByName(a0, a1, a2);
}
XnStatus xnGetPlayerNumFrames(XnNodeHandle a0, const XnChar* a1, XnUInt32* a2) {
    return FakeOpenNI::Current().xnGetPlayerNumFrames(a0, a1, a2);
}
XnStatus xnSetPlayerRepeat(XnNodeHandle a0, XnBool a1) {
    return FakeOpenNI::Current().xnSetPlayerRepeat(a0, a1);
}
// An XnBool result is value-initialised when the matching expectation sets no action.
XnBool xnIsPlayerAtEOF(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnIsPlayerAtEOF(a0);
}
XnStatus xnTellPlayerFrame(XnNodeHandle a0, const XnChar* a1, XnUInt32* a2) {
    return FakeOpenNI::Current().xnTellPlayerFrame(a0, a1, a2);
}
XnStatus xnTellPlayerTimestamp(XnNodeHandle a0, XnUInt64* a1) {
    return FakeOpenNI::Current().xnTellPlayerTimestamp(a0, a1);
}
XnBool xnIsNewDataAvailable(XnNodeHandle a0, XnUInt64* a1) {
    return FakeOpenNI::Current().xnIsNewDataAvailable(a0, a1);
}
XnStatus xnSeekPlayerToFrame(XnNodeHandle a0, const XnChar* a1, XnInt32 a2, XnPlayerSeekOrigin a3) {
    return FakeOpenNI::Current().xnSeekPlayerToFrame(a0, a1, a2, a3);
}
XnStatus xnPlayerReadNext(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnPlayerReadNext(a0);
}
XnStatus xnSetPlaybackSpeed(XnNodeHandle a0, XnDouble a1) {
    return FakeOpenNI::Current().xnSetPlaybackSpeed(a0, a1);
}
// The double result comes from the expectation, and it is value-initialised when the expectation
// sets no action.
XnDouble xnGetPlaybackSpeed(XnNodeHandle a0) {
    return FakeOpenNI::Current().xnGetPlaybackSpeed(a0);
}

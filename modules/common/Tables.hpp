// The framework's C tables of node functions, filled from C++ node classes.
//
// `Glue` names a module's classes and its guard:
//   struct Glue {
//       using Node = ...;          // what every handle points to
//       using Generator = ...;     // derived from Node
//       using MapGenerator = ...;  // derived from Generator
//       template <class F> static XnStatus Guarded(F&& f) noexcept;
//   };
// A node class gives the functions and members its table calls, by the names
// used below; a user node keeps its joint settings in `joints` (Skeleton.hpp).
#pragma once

#include <XnModuleInterface.h>

#include <algorithm>
#include <utility>

#include "Callbacks.hpp"
#include "Skeleton.hpp"

namespace Orvo::ModuleGlue {

/// The module's node behind a handle: handles are always `Glue::Node*`.
template <class Glue, class T>
T& As(XnModuleNodeHandle handle) {
    // Two casts: the opaque handle back to `Glue::Node*`, then that node down to `T&`. A static
    // downcast is not checked at run time, so each table must only be installed for handles whose
    // node really is a `T`; the fill functions pick `T` by the table they fill.
    return static_cast<T&>(*static_cast<typename Glue::Node*>(handle));
}

/// Runs `f` once both pointers are non-null, else says which side was null.
template <class Glue, class F>
XnStatus IfNotNull(const void* input, void* output, F&& f) {
    // The input is tested first, so when both pointers are null the status names the input side.
    if (input == nullptr) {
        return XN_STATUS_NULL_INPUT_PTR;
    }
    if (output == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    // `f` runs only through the module's guard given by `Glue`, and the guard's status is what the
    // table slot returns.
    return Glue::Guarded(std::forward<F>(f));
}

// One instantiation per member pointer gives a plain function with exactly the C signature of the
// register slot, so it can be assigned to the table without a capturing lambda.
template <class Glue, class Type, class Handler, Callbacks<Handler> Type::*member>
XnStatus RegisterTo(XnModuleNodeHandle h, Handler handler, void* cookie, XnCallbackHandle* handle) {
    return Glue::Guarded([&] { return (As<Glue, Type>(h).*member).Register(handler, cookie, handle); });
}

// Unregistering runs outside the guard and returns nothing, matching the table's void unregister
// slots.
template <class Glue, class Type, class Handler, Callbacks<Handler> Type::*member>
void UnregisterFrom(XnModuleNodeHandle h, XnCallbackHandle handle) {
    (As<Glue, Type>(h).*member).Unregister(handle);
}

// These fix the handler type to the state-changed handler, so a slot is filled by naming only the
// node class and its `StateHandlers` member.
template <class Glue, class Type, StateHandlers Type::*member>
constexpr auto RegisterState = RegisterTo<Glue, Type, XnModuleStateChangedHandler, member>;
template <class Glue, class Type, StateHandlers Type::*member>
constexpr auto UnregisterState = UnregisterFrom<Glue, Type, XnModuleStateChangedHandler, member>;

// Every lambda here is captureless; it reaches `Glue` and `N` through template parameters, so it
// converts to the plain function pointer that the C table stores.
template <class Glue>
void FillProductionNode(XnModuleProductionNodeInterface* table) {
    using N = typename Glue::Node;
    // Setters have no output pointer. This static's address is passed as the output so that
    // `IfNotNull` checks only `name`.
    static XnChar unused;
    // A null capability answers false without reaching the node.
    table->IsCapabilitySupported = [](XnModuleNodeHandle h, const XnChar* capability) -> XnBool {
        return capability != nullptr && As<Glue, N>(h).IsCapabilitySupported(capability);
    };
    table->SetIntProperty = [](XnModuleNodeHandle h, const XnChar* name, XnUInt64 value) {
        // Only `name` is checked; the value goes to the node as given.
        return IfNotNull<Glue>(name, &unused, [&] { return As<Glue, N>(h).SetIntProperty(name, value); });
    };
    table->SetRealProperty = [](XnModuleNodeHandle h, const XnChar* name, XnDouble value) {
        return IfNotNull<Glue>(name, &unused, [&] { return As<Glue, N>(h).SetRealProperty(name, value); });
    };
    table->SetStringProperty = [](XnModuleNodeHandle h, const XnChar* name, const XnChar* value) {
        return IfNotNull<Glue>(name, &unused, [&] {
            // `value` is checked inside the guarded call, so a null value gives the same input
            // status as a null name.
            return value == nullptr ? XnStatus{XN_STATUS_NULL_INPUT_PTR}
                                    : As<Glue, N>(h).SetStringProperty(name, value);
        });
    };
    table->SetGeneralProperty = [](XnModuleNodeHandle h, const XnChar* name, XnUInt32 size, const void* buffer) {
        return IfNotNull<Glue>(name, &unused, [&] { return As<Glue, N>(h).SetGeneralProperty(name, size, buffer); });
    };
    table->GetIntProperty = [](XnModuleNodeHandle h, const XnChar* name, XnUInt64* value) {
        // Once both pointers are non-null, the output is handed to the node by reference.
        return IfNotNull<Glue>(name, value, [&] { return As<Glue, N>(h).GetIntProperty(name, *value); });
    };
    table->GetRealProperty = [](XnModuleNodeHandle h, const XnChar* name, XnDouble* value) {
        return IfNotNull<Glue>(name, value, [&] { return As<Glue, N>(h).GetRealProperty(name, *value); });
    };
    table->GetStringProperty = [](XnModuleNodeHandle h, const XnChar* name, XnChar* buffer, XnUInt32 size) {
        // The buffer's size travels with it to the node; only the pointers are checked here.
        return IfNotNull<Glue>(name, buffer, [&] { return As<Glue, N>(h).GetStringProperty(name, buffer, size); });
    };
    table->GetGeneralProperty = [](XnModuleNodeHandle h, const XnChar* name, XnUInt32 size, void* buffer) {
        return IfNotNull<Glue>(name, buffer, [&] { return As<Glue, N>(h).GetGeneralProperty(name, size, buffer); });
    };
}

// The nested production-node table is filled first, then the generator slots. The mirror table is
// touched only when `mirror` is true, so a node without that interface may leave
// `pMirrorInterface` unset.
template <class Glue>
void FillGenerator(XnModuleGeneratorInterface* table, bool mirror) {
    using G = typename Glue::Generator;
    FillProductionNode<Glue>(table->pProductionNodeInterface);
    table->StartGenerating = [](XnModuleNodeHandle h) {
        return Glue::Guarded([&] { return As<Glue, G>(h).StartGenerating(); });
    };
    // The state queries and `StopGenerating` call the node directly, without the guard.
    table->IsGenerating = [](XnModuleNodeHandle h) -> XnBool { return As<Glue, G>(h).IsGenerating(); };
    table->StopGenerating = [](XnModuleNodeHandle h) { As<Glue, G>(h).StopGenerating(); };
    // These slots bind to `G::generationRunning` and `G::newData`, so every `Generator` class must
    // have both as `StateHandlers`.
    table->RegisterToGenerationRunningChange = RegisterState<Glue, G, &G::generationRunning>;
    table->UnregisterFromGenerationRunningChange = UnregisterState<Glue, G, &G::generationRunning>;
    table->RegisterToNewDataAvailable = RegisterState<Glue, G, &G::newData>;
    table->UnregisterFromNewDataAvailable = UnregisterState<Glue, G, &G::newData>;
    // The timestamp pointer is optional. When it is null, the node writes into a local that is
    // then dropped.
    table->IsNewDataAvailable = [](XnModuleNodeHandle h, XnUInt64* timestamp) -> XnBool {
        XnUInt64 ignored = 0;
        return As<Glue, G>(h).IsNewDataAvailable(timestamp != nullptr ? *timestamp : ignored);
    };
    table->UpdateData = [](XnModuleNodeHandle h) {
        return Glue::Guarded([&] { return As<Glue, G>(h).UpdateData(); });
    };
    // The data accessors pass the node's answers straight through, unguarded.
    table->GetData = [](XnModuleNodeHandle h) { return As<Glue, G>(h).Data(); };
    table->GetDataSize = [](XnModuleNodeHandle h) { return As<Glue, G>(h).DataSize(); };
    table->GetTimestamp = [](XnModuleNodeHandle h) { return As<Glue, G>(h).Timestamp(); };
    table->GetFrameID = [](XnModuleNodeHandle h) { return As<Glue, G>(h).FrameId(); };
    if (mirror) {
        XnModuleMirrorInterface* m = table->pMirrorInterface;
        // Any non-zero `XnBool` counts as on, since it is compared against `FALSE`.
        m->SetMirror = [](XnModuleNodeHandle h, XnBool on) { return As<Glue, G>(h).SetMirror(on != FALSE); };
        m->IsMirrored = [](XnModuleNodeHandle h) -> XnBool { return As<Glue, G>(h).IsMirrored(); };
        m->RegisterToMirrorChange = RegisterState<Glue, G, &G::mirrorChange>;
        m->UnregisterFromMirrorChange = UnregisterState<Glue, G, &G::mirrorChange>;
    }
}

// A map generator is a generator plus map slots, so the generator table, and through it the
// production-node table, is filled first.
template <class Glue>
void FillMapGenerator(XnModuleMapGeneratorInterface* table, bool mirror) {
    using M = typename Glue::MapGenerator;
    FillGenerator<Glue>(table->pGeneratorInterface, mirror);
    table->GetSupportedMapOutputModesCount = [](XnModuleNodeHandle h) {
        // The count is the size of `SupportedModes()` narrowed to 32 bits.
        return static_cast<XnUInt32>(As<Glue, M>(h).SupportedModes().size());
    };
    table->GetSupportedMapOutputModes = [](XnModuleNodeHandle h, XnMapOutputMode* modes, XnUInt32* count) {
        // `count` is in and out: capacity on entry, modes written on return. With 3 supported
        // modes, a count of 2 gives overflow with nothing copied and the count unchanged; a count
        // of 5 copies 3 and sets the count to 3.
        return IfNotNull<Glue>(count, modes, [&] {
            // Held in a local, so the size check and the copy use one list.
            const auto supported = As<Glue, M>(h).SupportedModes();
            if (*count < supported.size()) {
                return XnStatus{XN_STATUS_OUTPUT_BUFFER_OVERFLOW};
            }
            std::copy(supported.begin(), supported.end(), modes);
            *count = static_cast<XnUInt32>(supported.size());
            return XnStatus{XN_STATUS_OK};
        });
    };
    // A null mode is refused before the guard runs.
    table->SetMapOutputMode = [](XnModuleNodeHandle h, const XnMapOutputMode* mode) {
        return mode == nullptr ? XnStatus{XN_STATUS_NULL_INPUT_PTR}
                               : Glue::Guarded([&] { return As<Glue, M>(h).SetMode(*mode); });
    };
    // Reading the mode is unguarded; only the null output is checked.
    table->GetMapOutputMode = [](XnModuleNodeHandle h, XnMapOutputMode* mode) {
        if (mode == nullptr) {
            return XnStatus{XN_STATUS_NULL_OUTPUT_PTR};
        }
        *mode = As<Glue, M>(h).Mode();
        return XnStatus{XN_STATUS_OK};
    };
    table->RegisterToMapOutputModeChange = RegisterState<Glue, M, &M::modeChange>;
    table->UnregisterFromMapOutputModeChange = UnregisterState<Glue, M, &M::modeChange>;
    table->GetBytesPerPixel = [](XnModuleNodeHandle h) { return As<Glue, M>(h).BytesPerPixel(); };
}

// `U` is the user node. Joint settings go through its `joints` member (a `JointSettings`), which
// takes its own lock and fires `changed` after releasing it.
template <class Glue, class U>
void FillSkeleton(XnModuleSkeletonCapabilityInterface* table) {
    // Joint availability is a static answer of `U`, the same for every node, so the handle is
    // ignored.
    table->IsJointAvailable = [](XnModuleNodeHandle, XnSkeletonJoint joint) -> XnBool {
        return U::IsJointAvailable(joint);
    };
    // Any profile in the range `ActiveJoints` knows counts as available, whichever node is asked.
    table->IsProfileAvailable = [](XnModuleNodeHandle, XnSkeletonProfile profile) -> XnBool {
        return ActiveJoints::ValidProfile(profile);
    };
    table->SetSkeletonProfile = [](XnModuleNodeHandle h, XnSkeletonProfile profile) {
        // An unknown profile comes back as a bad parameter, and the active joints are left as they
        // were.
        return As<Glue, U>(h).joints.SetProfile(profile);
    };
    table->SetJointActive = [](XnModuleNodeHandle h, XnSkeletonJoint joint, XnBool on) {
        return As<Glue, U>(h).joints.SetActive(joint, on != FALSE);
    };
    table->IsJointActive = [](XnModuleNodeHandle h, XnSkeletonJoint joint) -> XnBool {
        return As<Glue, U>(h).joints.IsActive(joint);
    };
    // The change handlers live inside `joints` rather than directly on `U`, so a member pointer of
    // `U` cannot name them; this slot is written out by hand instead.
    table->RegisterToJointConfigurationChange = [](XnModuleNodeHandle h, XnModuleStateChangedHandler handler,
                                                   void* cookie, XnCallbackHandle* handle) {
        return Glue::Guarded([&] { return As<Glue, U>(h).joints.changed.Register(handler, cookie, handle); });
    };
    table->UnregisterFromJointConfigurationChange = [](XnModuleNodeHandle h, XnCallbackHandle handle) {
        As<Glue, U>(h).joints.changed.Unregister(handle);
    };
    table->EnumerateActiveJoints = [](XnModuleNodeHandle h, XnSkeletonJoint* joints, XnUInt16* count) {
        // `*count` is capacity in and joints written out. When more joints are active than fit,
        // the first `*count` are written and overflow is returned.
        return IfNotNull<Glue>(count, joints, [&] { return As<Glue, U>(h).joints.Enumerate(joints, *count); });
    };
    table->GetSkeletonJoint = [](XnModuleNodeHandle h, XnUserID user, XnSkeletonJoint joint,
                                 XnSkeletonJointTransformation* out) {
        // `&user` is never null, so here `IfNotNull` effectively checks only `out`.
        return IfNotNull<Glue>(&user, out, [&] { return As<Glue, U>(h).GetJoint(user, joint, *out); });
    };
    table->GetSkeletonJointPosition = [](XnModuleNodeHandle h, XnUserID user, XnSkeletonJoint joint,
                                         XnSkeletonJointPosition* out) {
        return IfNotNull<Glue>(&user, out, [&] {
            // The whole transformation is read into a zeroed local, and only its position is
            // copied out on success, so `out` is untouched on failure.
            XnSkeletonJointTransformation transformation{};
            const XnStatus status = As<Glue, U>(h).GetJoint(user, joint, transformation);
            if (status == XN_STATUS_OK) {
                *out = transformation.position;
            }
            return status;
        });
    };
    table->GetSkeletonJointOrientation = [](XnModuleNodeHandle h, XnUserID user, XnSkeletonJoint joint,
                                            XnSkeletonJointOrientation* out) {
        return IfNotNull<Glue>(&user, out, [&] {
            // Same as the position slot, but only the orientation is copied out.
            XnSkeletonJointTransformation transformation{};
            const XnStatus status = As<Glue, U>(h).GetJoint(user, joint, transformation);
            if (status == XN_STATUS_OK) {
                *out = transformation.orientation;
            }
            return status;
        });
    };
    table->IsTracking = [](XnModuleNodeHandle h, XnUserID user) -> XnBool { return As<Glue, U>(h).IsTracking(user); };
    table->IsCalibrated = [](XnModuleNodeHandle h, XnUserID user) -> XnBool {
        return As<Glue, U>(h).IsCalibrated(user);
    };
    table->IsCalibrating = [](XnModuleNodeHandle h, XnUserID user) -> XnBool {
        return As<Glue, U>(h).IsCalibrating(user);
    };
    table->RequestCalibration = [](XnModuleNodeHandle h, XnUserID user, XnBool force) {
        return As<Glue, U>(h).RequestCalibration(user, force != FALSE);
    };
    table->AbortCalibration = [](XnModuleNodeHandle h, XnUserID user) {
        return As<Glue, U>(h).AbortCalibration(user);
    };
    table->SaveCalibrationData = [](XnModuleNodeHandle h, XnUserID user, XnUInt32 slot) {
        // Saving to a slot is the only slot-numbered calibration call run under the guard.
        return Glue::Guarded([&] { return As<Glue, U>(h).SaveCalibration(user, slot); });
    };
    table->LoadCalibrationData = [](XnModuleNodeHandle h, XnUserID user, XnUInt32 slot) {
        return As<Glue, U>(h).LoadCalibration(user, slot);
    };
    table->ClearCalibrationData = [](XnModuleNodeHandle h, XnUInt32 slot) {
        return As<Glue, U>(h).ClearCalibration(slot);
    };
    table->IsCalibrationData = [](XnModuleNodeHandle h, XnUInt32 slot) -> XnBool {
        return As<Glue, U>(h).HasCalibration(slot);
    };
    table->StartTracking = [](XnModuleNodeHandle h, XnUserID user) {
        return Glue::Guarded([&] { return As<Glue, U>(h).StartTracking(user); });
    };
    table->StopTracking = [](XnModuleNodeHandle h, XnUserID user) { return As<Glue, U>(h).StopTracking(user); };
    table->Reset = [](XnModuleNodeHandle h, XnUserID user) { return As<Glue, U>(h).Reset(user); };
    // No pose is ever needed, which matches `GetCalibrationPose` writing an empty string.
    table->NeedPoseForCalibration = [](XnModuleNodeHandle) -> XnBool { return FALSE; };
    table->GetCalibrationPose = [](XnModuleNodeHandle, XnChar* pose) {
        // No pose is needed; the buffer's size is not given, so only the terminator is written.
        if (pose == nullptr) {
            return XnStatus{XN_STATUS_NULL_OUTPUT_PTR};
        }
        pose[0] = '\0';
        return XnStatus{XN_STATUS_OK};
    };
    table->SetSmoothing = [](XnModuleNodeHandle h, XnFloat factor) { return As<Glue, U>(h).SetSmoothing(factor); };
    // The framework's older registration: start and end in one handle.
    table->RegisterCalibrationCallbacks = [](XnModuleNodeHandle h, XnModuleCalibrationStart start,
                                             XnModuleCalibrationEnd end, void* cookie, XnCallbackHandle* handle) {
        return Glue::Guarded([&] {
            U& u = As<Glue, U>(h);
            // The same `calibrationStart` list also backs `RegisterToCalibrationStart` below, so a
            // start handler can get there through either slot.
            return RegisterPair(u.calibrationStart, start, u.calibrationEnd, end, cookie, handle);
        });
    };
    table->UnregisterCalibrationCallbacks = [](XnModuleNodeHandle h, XnCallbackHandle handle) {
        U& u = As<Glue, U>(h);
        UnregisterPair(u.calibrationStart, u.calibrationEnd, handle);
    };
    table->SaveCalibrationDataToFile = [](XnModuleNodeHandle h, XnUserID user, const XnChar* path) {
        // `path` is checked as the input; `&user`, passed as the output, is never null.
        return IfNotNull<Glue>(path, &user, [&] { return As<Glue, U>(h).SaveCalibrationToFile(user, path); });
    };
    table->LoadCalibrationDataFromFile = [](XnModuleNodeHandle h, XnUserID user, const XnChar* path) {
        return IfNotNull<Glue>(path, &user, [&] { return As<Glue, U>(h).LoadCalibrationFromFile(user, path); });
    };
    // These slots use `RegisterTo` with each list's own handler type, so `U`'s members must be
    // `Callbacks` of exactly these types.
    table->RegisterToCalibrationInProgress =
        RegisterTo<Glue, U, XnModuleCalibrationInProgress, &U::calibrationInProgress>;
    table->UnregisterFromCalibrationInProgress =
        UnregisterFrom<Glue, U, XnModuleCalibrationInProgress, &U::calibrationInProgress>;
    table->RegisterToCalibrationComplete = RegisterTo<Glue, U, XnModuleCalibrationComplete, &U::calibrationComplete>;
    table->UnregisterFromCalibrationComplete =
        UnregisterFrom<Glue, U, XnModuleCalibrationComplete, &U::calibrationComplete>;
    table->RegisterToCalibrationStart = RegisterTo<Glue, U, XnModuleCalibrationStart, &U::calibrationStart>;
    table->UnregisterFromCalibrationStart = UnregisterFrom<Glue, U, XnModuleCalibrationStart, &U::calibrationStart>;
}

/// A user node `U` with the skeleton capability.
template <class Glue, class U>
void FillUser(XnModuleUserGeneratorInterface* table) {
    // A user node has no mirror table, so the generator's mirror slots stay untouched.
    FillGenerator<Glue>(table->pGeneratorInterface, false);
    table->GetNumberOfUsers = [](XnModuleNodeHandle h) { return As<Glue, U>(h).NumberOfUsers(); };
    table->GetUsers = [](XnModuleNodeHandle h, XnUserID* users, XnUInt16* count) {
        // `*count` goes in as the capacity of `users` and is handed to the node by reference.
        return IfNotNull<Glue>(count, users, [&] { return As<Glue, U>(h).GetUsers(users, *count); });
    };
    table->GetCoM = [](XnModuleNodeHandle h, XnUserID user, XnPoint3D* centre) {
        return IfNotNull<Glue>(&user, centre, [&] { return As<Glue, U>(h).GetCoM(user, *centre); });
    };
    table->GetUserPixels = [](XnModuleNodeHandle h, XnUserID user, XnSceneMetaData* scene) {
        // `scene` is passed to the node under the guard, without a null check here.
        return Glue::Guarded([&] { return As<Glue, U>(h).GetUserPixels(user, scene); });
    };
    // New and lost user handlers in one handle, as the framework registers them.
    table->RegisterUserCallbacks = [](XnModuleNodeHandle h, XnModuleUserHandler added, XnModuleUserHandler lost,
                                      void* cookie, XnCallbackHandle* handle) {
        return Glue::Guarded([&] {
            U& u = As<Glue, U>(h);
            return RegisterPair(u.newUser, added, u.lostUser, lost, cookie, handle);
        });
    };
    table->UnregisterUserCallbacks = [](XnModuleNodeHandle h, XnCallbackHandle handle) {
        U& u = As<Glue, U>(h);
        UnregisterPair(u.newUser, u.lostUser, handle);
    };
    // Exit and re-entry each have their own list and handle, unlike new and lost users.
    table->RegisterToUserExit = RegisterTo<Glue, U, XnModuleUserHandler, &U::userExit>;
    table->UnregisterFromUserExit = UnregisterFrom<Glue, U, XnModuleUserHandler, &U::userExit>;
    table->RegisterToUserReEnter = RegisterTo<Glue, U, XnModuleUserHandler, &U::userReEnter>;
    table->UnregisterFromUserReEnter = UnregisterFrom<Glue, U, XnModuleUserHandler, &U::userReEnter>;
    // The skeleton sub-table is filled from the same `U`, so the user class must also meet every
    // member `FillSkeleton` names.
    FillSkeleton<Glue, U>(table->pSkeletonInterface);
}

/// A scene analyser `S`: its label map and floor.
template <class Glue, class S>
void FillScene(XnModuleSceneAnalyzerInterface* table) {
    // A scene analyser is a map generator without a mirror table.
    FillMapGenerator<Glue>(table->pMapInterface, false);
    table->GetLabelMap = [](XnModuleNodeHandle h) { return As<Glue, S>(h).LabelMap(); };
    table->GetFloor = [](XnModuleNodeHandle h, XnPlane3D* plane) {
        // A null plane is refused; otherwise the node fills it and its status is returned.
        if (plane == nullptr) {
            return XnStatus{XN_STATUS_NULL_OUTPUT_PTR};
        }
        return As<Glue, S>(h).GetFloor(*plane);
    };
}

}  // namespace Orvo::ModuleGlue

// Fault injection: each library operation with one framework call it makes
// failing, over a framework that otherwise works. Each row checks the error
// the caller sees, that nothing of the failed call was kept, that nothing was
// leaked or given back twice, and that the object still works afterwards.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "HealthyFramework.hpp"
#include "Orvo/OpenNI.hpp"
#include "UserFixture.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::Return;

using Fake = ::testing::StrictMock<FakeOpenNI>;

// Formats a status as eight zero-padded upper-case hex digits, the form the library's error texts
// use; 0x1001D gives "0001001D". Sixteen bytes hold the eight digits and the terminator.
std::string Hex(XnStatus status) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(status));
    return digits;
}

// Converts back to XnStatus so that statuses from the library and from the framework print alike
// and compare as text.
std::string Hex(Status status) {
    return Hex(static_cast<XnStatus>(status));
}

/// One way for a framework call to fail.
struct Failure {
    // Only Status and StatusWithoutText carry a status; Null and False rows leave `status` at
    // XN_STATUS_OK.
    enum Kind {
        Status,             // returns the status, after writing rubbish into its out-parameters
        StatusWithoutText,  // the same, and xnGetStatusString gives null for it
        Null,               // returns a null address or handle
        False,              // returns FALSE (or no users): the only failure the call has
    } kind;
    XnStatus status = XN_STATUS_OK;
};

/// What an out-parameter of a failing call holds, so that keeping it shows.
template <typename T>
T* Rubbish() {
    // The handle that injections write into out-parameters before they return a failure status.
    return FakeHandle<T>(0xBAD);
}

template <typename T>
void Scribble(T* out, std::size_t count = 1) {
    // Fills `count` elements byte by byte with a fixed pattern, like a module that wrote part of
    // its output before it failed. Casting to void* lets memset take any element type.
    std::memset(static_cast<void*>(out), 0xEE, sizeof(T) * count);
}

/// Everything a row may act on, made over the healthy framework. Destroying
/// it disposes everything: user generators, contexts, error lists.
struct World {
    // Caller arrays start filled with these values, so any other value after a failing call means
    // the library copied something out. The healthy GetUsers result "2: 1 2 61166 61166" shows the
    // two unwritten slots as NoId in decimal, and the trailing 20s of "2: 1 3 20 20" are NoJoint.
    static constexpr std::uint16_t NoId = 0xEEEE;
    static constexpr SkeletonJoint NoJoint = SkeletonJoint::LeftFoot;

    // Passed to the constructors under test. Over the healthy framework it holds two entries, as
    // the walk rows' "0001001D 00020004" shows.
    ErrorCollection errors;
    // Members are made in declaration order, so the context exists before every node built from
    // it. They are destroyed in reverse, so the nodes and user generators go before the context.
    std::shared_ptr<Context> context = Context::Create();
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    // Constructed rather than found, unlike the depth, image and user nodes above and below it.
    SceneAnalyzer scene{context};
    UserGenerator users = UserGenerator::Find(context);
    /// A node of its own whose metadata record exists from the start, so that
    /// every disposal has a record to free.
    DepthGenerator reader = ReadOnce(DepthGenerator(context));

    // What the constructors under test make.
    std::optional<Context> madeContext;
    // Each constructor row first empties its optional and then emplaces, so the object from an
    // earlier run is destroyed before the constructor under test runs.
    std::optional<ErrorCollection> madeErrors;
    std::optional<DepthGenerator> madeDepth;
    std::optional<ImageGenerator> madeImage;
    std::optional<SceneAnalyzer> madeScene;
    std::optional<UserGenerator> madeUsers;

    // Caller arrays; a failing call must leave them as they are.
    std::array<std::uint16_t, 4> ids{NoId, NoId, NoId, NoId};
    // Four slots each, more than the two users and two joints the healthy framework reports, so
    // the slots past the count show whether anything was written beyond it.
    std::array<SkeletonJoint, 4> joints{NoJoint, NoJoint, NoJoint, NoJoint};
    // Input points for both conversions; those operations pass a count of 2, one for each point.
    std::vector<Vector3> source{{1, 2, 3}, {4, 5, 6}};
    std::vector<Vector3> destination{2};

    // Runs in World's member initialiser, before any injection is installed, so the metadata
    // allocation always goes to the healthy framework. The node is taken and returned by value.
    static DepthGenerator ReadOnce(DepthGenerator node) {
        (void)node.MetaData();
        return node;
    }

    // Called before the healthy rerun, so the rerun's text, which prints all four slots, starts
    // from NoId whatever the failing run left.
    void ResetCallerArrays() {
        ids.fill(NoId);
        joints.fill(NoJoint);
    }

    // Checks every slot of both arrays, whatever count the failing call reported.
    void ExpectCallerArraysUntouched() const {
        for (std::uint16_t id : ids) {
            EXPECT_EQ(id, NoId) << "a user id was stored by a failing call";
        }
        for (SkeletonJoint joint : joints) {
            EXPECT_EQ(joint, NoJoint) << "a joint was stored by a failing call";
        }
    }
};

// Results as text, so that one column of the table can say what is expected.

std::string Text(bool value) {
    // Operation results must be text, so booleans print as words for the table's last column.
    return value ? "true" : "false";
}

// Tells only whether the address is null; the data it points to is never read.
std::string Text(const void* address) {
    return address != nullptr ? "data" : "null";
}

// %g drops trailing zeros, so the healthy field of view prints as "1 0.75 0".
std::string Text(const Vector3& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g %g %g", v.X, v.Y, v.Z);
    return text;
}

// An empty optional prints as "absent", the text the table expects from operations that report
// failure by returning no value.
template <typename T, typename Show>
std::string Text(const std::optional<T>& value, Show show) {
    return value ? show(*value) : "absent";
}

/// A map description the framework filled, or "no pixels" when every part of
/// it, and the data address, is zero.
std::string Text(std::uintptr_t mapAddress, std::uintptr_t data) {
    // The map address is given as an integer and read back as the framework's map record.
    if (mapAddress == 0) {
        return "no map";
    }
    const auto& map = *reinterpret_cast<const XnMapMetaData*>(mapAddress);
    // A copy of all zeros except pOutput, so the memcmp compares every field except the output
    // pointer; the output pointer is judged by outputZero instead.
    XnMapMetaData zero{};
    zero.pOutput = map.pOutput;
    const XnOutputMetaData noOutput{};
    // The output counts as zero when there is none, or when every byte of it is zero.
    const bool outputZero = map.pOutput == nullptr || std::memcmp(map.pOutput, &noOutput, sizeof noOutput) == 0;
    // The failing xnGetUserPixels injection sets the resolution to 1x1, a frame ID and a data
    // address. The row expects "no pixels", so none of those writes may survive in the metadata
    // returned.
    if (data == 0 && std::memcmp(&map, &zero, sizeof map) == 0 && outputZero) {
        return "no pixels";
    }
    // Without output the frame prints as 0; the healthy map reads "640x480 frame 1, data".
    const XnUInt32 frame = map.pOutput != nullptr ? map.pOutput->nFrameID : 0;
    return std::to_string(map.Res.X) + "x" + std::to_string(map.Res.Y) + " frame " + std::to_string(frame) + ", " +
           (data != 0 ? "data" : "no data");
}

// Texts are appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) on a literal plus a temporary string.
template <typename T>
std::string Text(std::size_t count, const T& array) {
    // Prints every element, not only `count` of them, each cast to int32 so that uint16 ids and
    // enum joints both print as numbers. Count 2 with ids {1, 2, NoId, NoId} gives "2: 1 2 61166
    // 61166".
    std::string text = std::to_string(count) + ":";
    for (auto element : array) {
        text += ' ';
        text += std::to_string(static_cast<std::int32_t>(element));
    }
    return text;
}

// Walks with range-for and joins statuses with single spaces. When xnEnumerationErrorsGetNext
// gives null after the first entry, the result is "0001001D".
std::string Walk(const ErrorCollection& errors) {
    std::string text;
    for (Status status : errors) {
        text += text.empty() ? "" : " ";
        text += Hex(status);
    }
    return text;
}

// The same walk through GetEnumerator, MoveNext and Current, so both ways of iterating meet the
// same failure rows.
std::string WalkByEnumerator(const ErrorCollection& errors) {
    std::string text;
    ErrorCollectionIterator it = errors.GetEnumerator();
    while (it.MoveNext()) {
        text += text.empty() ? "" : " ";
        text += Hex(it.Current());
    }
    return text;
}

// Result for operations that return nothing and succeed by not throwing.
const char* const Done = "done";
// Result for constructor operations that complete; the table expects it also when a callback
// registration is refused.
const char* const Made = "made";

/// A library operation: what it does to the world, and what it gives when the
/// framework works.
struct Operation {
    const char* name;
    std::function<std::string(World&)> run;
    // The result when every framework call works. The test compares the rerun after a failure with
    // it, to show the object still works.
    std::string healthy;
};

// Built once and shared by every case. Names must match Row::operation exactly, since the test
// finds the operation by comparing the two.
const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        // Context
        {"Context()",
         [](World& w) {
             // An earlier context, together with the shutdown it makes, is disposed before the
             // constructor under test runs.
             w.madeContext.reset();
             w.madeContext.emplace();
             return Made;
         },
         Made},
        {"Context(const char*)",
         [](World& w) {
             w.madeContext.reset();
             // The collection is passed so that its handle reaches xnInitFromXmlFile as the errors
             // argument.
             w.madeContext.emplace("scene.xml", &w.errors);
             return Made;
         },
         Made},
        {"Context(std::string)",
         [](World& w) {
             w.madeContext.reset();
             w.madeContext.emplace(std::string("scene.xml"), &w.errors);
             return Made;
         },
         Made},
        {"Context(std::wstring)",
         [](World& w) {
             w.madeContext.reset();
             w.madeContext.emplace(std::wstring(L"scene.xml"), &w.errors);
             return Made;
         },
         Made},
        {"Context::Start", [](World& w) { return Hex(w.context->Start()); }, "00000000"},
        {"Context::Stop", [](World& w) { return Hex(w.context->Stop()); }, "00000000"},
        {"Context::WaitAndUpdateAll",
         [](World& w) {
             // Returns nothing; a failing wait can show only as an exception, which is why its row
             // is Throws while Start and Stop return the status.
             w.context->WaitAndUpdateAll();
             return Done;
         },
         Done},
        {"Context::Dispose",
         [](World& w) {
             // The row with a failing xnStopGeneratingAll still expects "disposed": disposal goes
             // on past a failed stop and reports nothing.
             w.context->Dispose();
             return w.context->IsDisposed() ? "disposed" : "live";
         },
         "disposed"},

        // ErrorCollection
        {"ErrorCollection()",
         [](World& w) {
             w.madeErrors.reset();
             w.madeErrors.emplace();
             return Made;
         },
         Made},
        {"ErrorCollection::Clear",
         [](World& w) {
             // Clear returns nothing, so a failing xnEnumerationErrorsClear shows only as an
             // exception.
             w.errors.Clear();
             return Done;
         },
         Done},
        {"ErrorCollection range-for", [](World& w) { return Walk(w.errors); }, "0001001D 00020004"},
        {"ErrorCollection enumerator", [](World& w) { return WalkByEnumerator(w.errors); }, "0001001D 00020004"},

        // Node and Generator, on the depth node
        {"Node::IsCapabilitySupported",
         [](World& w) { return Text(w.depth.IsCapabilitySupported(Capability::Mirror)); }, "true"},
        {"Generator::Wait", [](World& w) { return Hex(w.depth.Wait()); }, "00000000"},
        {"Generator::MapOutputMode", [](World& w) { return w.depth.MapOutputMode().ToString(); }, "640, 480, 30"},
        {"Generator::SetMapOutputMode",
         [](World& w) {
             // A default-constructed mode; the healthy framework accepts it, so only an injected
             // status makes the call fail.
             w.depth.SetMapOutputMode(MapOutputMode{});
             return Done;
         },
         Done},
        {"Generator::SetViewPoint(other)",
         [](World& w) {
             // Another node goes to xnSetViewPoint and nullptr goes to xnResetViewPoint, as the
             // two table rows show; each path is injected on its own.
             w.depth.SetViewPoint(&w.image);
             return Done;
         },
         Done},
        {"Generator::SetViewPoint(nullptr)",
         [](World& w) {
             w.depth.SetViewPoint(nullptr);
             return Done;
         },
         Done},
        {"Generator::IsViewPointAs", [](World& w) { return Text(w.depth.IsViewPointAs(w.image)); }, "true"},
        {"Generator::IsViewPointSupported", [](World& w) { return Text(w.depth.IsViewPointSupported(w.image)); },
         "true"},

        // DepthGenerator
        {"DepthGenerator(context)",
         [](World& w) {
             w.madeDepth.reset();
             // Creates a new node through xnCreateDepthGenerator, while Find goes through
             // xnFindExistingNodeByType.
             w.madeDepth.emplace(w.context);
             return Made;
         },
         Made},
        {"DepthGenerator::Find",
         [](World& w) {
             w.madeDepth.reset();
             w.madeDepth.emplace(DepthGenerator::Find(w.context));
             return Made;
         },
         Made},
        {"DepthGenerator::Map", [](World& w) { return Text(w.depth.Map()); }, "data"},
        {"DepthGenerator::MetaData",
         [](World& w) {
             // The metadata record comes from xnAllocateDepthMetaData; a null allocation is
             // reported as std::bad_alloc, not as a status error.
             const DepthMetaData data = w.depth.MetaData();
             // Healthy text: "640x480 frame 1, data, depth 10000".
             return Text(data.Map, data.Data) + ", depth " + std::to_string(data.Depth);
         },
         "640x480 frame 1, data, depth 10000"},
        {"DepthGenerator::FieldOfView",
         [](World& w) {
             const FieldOfView fov = w.depth.FieldOfView();
             // The angles are narrowed to float so the Vector3 text can print them; the third
             // component is always 0.
             return Text(Vector3(static_cast<float>(fov.Horizontal), static_cast<float>(fov.Vertical), 0));
         },
         "1 0.75 0"},
        {"DepthGenerator::ConvertProjectiveToRealWorld",
         [](World& w) {
             // The table expects "done" even when the conversion fails, so failure shows neither
             // as an exception nor in the result. Only ExpectCallerArraysUntouched and the rerun
             // check this row.
             w.depth.ConvertProjectiveToRealWorld(w.source, 2, w.destination);
             return Done;
         },
         Done},
        {"DepthGenerator::ConvertRealWorldToProjective",
         [](World& w) {
             w.depth.ConvertRealWorldToProjective(w.source, 2, w.destination);
             return Done;
         },
         Done},

        // ImageGenerator
        {"ImageGenerator(context)",
         [](World& w) {
             w.madeImage.reset();
             // The table lists xnFindExistingNodeByType as this constructor's failing call, unlike
             // DepthGenerator(context), which fails through xnCreateDepthGenerator.
             w.madeImage.emplace(w.context);
             return Made;
         },
         Made},
        {"ImageGenerator::Find",
         [](World& w) {
             w.madeImage.reset();
             w.madeImage.emplace(ImageGenerator::Find(w.context));
             return Made;
         },
         Made},
        {"ImageGenerator::Map", [](World& w) { return Text(w.image.Map()); }, "data"},

        // SceneAnalyzer
        {"SceneAnalyzer(context)",
         [](World& w) {
             w.madeScene.reset();
             // Takes the errors collection, so the creation call gets a non-null errors handle.
             w.madeScene.emplace(w.context, &w.errors);
             return Made;
         },
         Made},
        {"SceneAnalyzer::Floor",
         [](World& w) {
             // A failed floor query gives no value ("absent"); the healthy floor position is "0
             // -1000 2000".
             return Text(w.scene.Floor(), [](const PositionNormal& floor) { return Text(floor.Position); });
         },
         "0 -1000 2000"},
        {"SceneAnalyzer::MetaData",
         [](World& w) {
             const SceneMetaData data = w.scene.MetaData();
             // Prints the label address in place of the data address, through the same map text.
             return Text(data.Map, data.Labels);
         },
         "640x480 frame 1, data"},
        {"SceneAnalyzer::LabelMap", [](World& w) { return Text(w.scene.LabelMap()); }, "data"},

        // UserGenerator
        {"UserGenerator(context)",
         [](World& w) {
             w.madeUsers.reset();
             // Besides creating the node, this registers user and calibration callbacks. The table
             // expects "made" when either registration fails, so a refused registration is not
             // reported.
             w.madeUsers.emplace(w.context, &w.errors);
             return Made;
         },
         Made},
        {"UserGenerator::Find",
         [](World& w) {
             w.madeUsers.reset();
             // The user generator found here also registers callbacks; its rows mirror the
             // constructor's rows.
             w.madeUsers.emplace(UserGenerator::Find(w.context));
             return Made;
         },
         Made},
        {"UserGenerator::Count", [](World& w) { return std::to_string(w.users.Count()); }, "2"},
        {"UserGenerator::GetUsers",
         [](World& w) {
             // The returned count is an int32, and the text prints all four slots so that writes
             // past the count show.
             const std::int32_t count = w.users.GetUsers(w.ids);
             return Text(count, w.ids);
         },
         "2: 1 2 61166 61166"},
        {"UserGenerator::GetUserCenterOfMass",
         [](World& w) { return Text(w.users.GetUserCenterOfMass(1), [](const Vector3& v) { return Text(v); }); },
         "1 2 3"},
        {"UserGenerator::GetUserPixels",
         [](World& w) {
             // The healthy result carries labels; a failed query gives "no pixels", and a failed
             // allocation gives std::bad_alloc.
             const SceneMetaData pixels = w.users.GetUserPixels(1);
             return Text(pixels.Map, pixels.Labels);
         },
         "640x480 frame 1, data"},
        {"UserGenerator::IsSkeletonTracking", [](World& w) { return Text(w.users.IsSkeletonTracking(1)); }, "true"},
        {"UserGenerator::StartSkeletonTracking",
         [](World& w) {
             w.users.StartSkeletonTracking(1);
             return Done;
         },
         Done},
        {"UserGenerator::StopSkeletonTracking",
         [](World& w) {
             w.users.StopSkeletonTracking(1);
             return Done;
         },
         Done},
        {"UserGenerator::ResetSkeleton",
         [](World& w) {
             w.users.ResetSkeleton(1);
             return Done;
         },
         Done},
        {"UserGenerator::RequestSkeletonCalibration",
         [](World& w) {
             // True is passed as the second argument; the injection's XnBool parameter accepts any
             // value.
             w.users.RequestSkeletonCalibration(1, true);
             return Done;
         },
         Done},
        {"UserGenerator::SetSkeletonSmoothing",
         [](World& w) {
             w.users.SetSkeletonSmoothing(0.5f);
             return Done;
         },
         Done},
        {"UserGenerator::GetActiveJoints",
         [](World& w) {
             // The count comes back as a uint16 and is printed the same way as the user ids.
             const std::uint16_t count = w.users.GetActiveJoints(w.joints);
             return Text(count, w.joints);
         },
         "2: 1 3 20 20"},
        {"UserGenerator::SetJointActive",
         [](World& w) {
             w.users.SetJointActive(SkeletonJoint::Head, false);
             return Done;
         },
         Done},
        {"UserGenerator::GetSkeletonJoint",
         [](World& w) {
             // Prints only the joint's position; a failed query gives no value.
             return Text(w.users.GetSkeletonJoint(1, SkeletonJoint::Head),
                         [](const SkeletonJointTransform& joint) { return Text(joint.Position.Position); });
         },
         "1 2 3"},
        {"UserGenerator::GetSkeletonJointOrientation",
         [](World& w) {
             // Prints the confidence with std::to_string, so the healthy expectation is also
             // std::to_string(1.0f) and both texts use the same format.
             return Text(w.users.GetSkeletonJointOrientation(1, SkeletonJoint::Head),
                         [](const SkeletonJointOrientation& joint) { return std::to_string(joint.Confidence); });
         },
         std::to_string(1.0f)},
    };
    return operations;
}

/// Makes the next call of one framework function fail as `failure` says; the
/// calls after it go to the healthy framework again.
using Injection = std::function<void(Fake&, const Failure&)>;

/// A failing status call that writes nothing.
template <typename... Args>
auto Failing(XnStatus status) {
    // Builds a handler whose parameter types match the mocked function exactly, so WillOnce
    // accepts it. It writes none of the out-parameters.
    return [status](Args...) { return status; };
}

// Keyed by framework function name, matching Row::call. The string_view keys point at string
// literals, so they stay valid for the life of the program.
const std::map<std::string_view, Injection>& Injections() {
    static const std::map<std::string_view, Injection> injections = {
        // Status and enumeration errors
        {"xnEnumerationErrorsAllocate",
         [](Fake& fake, const Failure& f) {
             // Every injection is a single WillOnce that RetiresOnSaturation. gMock tries the
             // newest expectation first, so this one takes the next call, then steps aside, and
             // later calls fall through to the healthy framework's expectations.
             EXPECT_CALL(fake, xnEnumerationErrorsAllocate(_))
                 .WillOnce([s = f.status](XnEnumerationErrors** errors) {
                     *errors = Rubbish<XnEnumerationErrors>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnEnumerationErrorsClear",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnEnumerationErrorsClear(_))
                 .WillOnce(Failing<XnEnumerationErrors*>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnEnumerationErrorsGetFirst",
         [](Fake& fake, const Failure&) {
             // A null first entry makes the collection look empty, so both walks give "".
             EXPECT_CALL(fake, xnEnumerationErrorsGetFirst(_)).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},
        {"xnEnumerationErrorsGetNext",
         [](Fake& fake, const Failure&) {
             // A null next entry ends the walk after one entry, so the walks give "0001001D".
             EXPECT_CALL(fake, xnEnumerationErrorsGetNext(_)).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},

        // Context
        {"xnInit",
         [](Fake& fake, const Failure& f) {
             // Writes a handle before it returns the failure, so a constructor that kept the
             // handle would show it later as an unexpected shutdown.
             EXPECT_CALL(fake, xnInit(_))
                 .WillOnce([s = f.status](XnContext** context) {
                     *context = Rubbish<XnContext>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnInitFromXmlFile",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnInitFromXmlFile(_, _, _))
                 .WillOnce([s = f.status](const XnChar*, XnContext** context, XnEnumerationErrors*) {
                     *context = Rubbish<XnContext>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnStartGeneratingAll",
         [](Fake& fake, const Failure& f) {
             // Start and Stop return the status unchanged, so these rows compare the hex text of
             // the result with the injected status.
             EXPECT_CALL(fake, xnStartGeneratingAll(_)).WillOnce(Failing<XnContext*>(f.status)).RetiresOnSaturation();
         }},
        {"xnStopGeneratingAll",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnStopGeneratingAll(_)).WillOnce(Failing<XnContext*>(f.status)).RetiresOnSaturation();
         }},
        {"xnWaitAndUpdateAll",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnWaitAndUpdateAll(_)).WillOnce(Failing<XnContext*>(f.status)).RetiresOnSaturation();
         }},

        // Nodes and generators
        {"xnFindExistingNodeByType",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnFindExistingNodeByType(_, _, _))
                 .WillOnce([s = f.status](XnContext*, XnProductionNodeType, XnNodeHandle* node) {
                     *node = Rubbish<XnInternalNodeData>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnIsCapabilitySupported",
         [](Fake& fake, const Failure&) {
             // This call cannot return a status, so FALSE is the only failure it can have.
             EXPECT_CALL(fake, xnIsCapabilitySupported(_, _)).WillOnce(Return(FALSE)).RetiresOnSaturation();
         }},
        {"xnWaitOneUpdateAll",
         [](Fake& fake, const Failure& f) {
             // Generator::Wait returns this status to the caller unchanged.
             EXPECT_CALL(fake, xnWaitOneUpdateAll(_, _))
                 .WillOnce(Failing<XnContext*, XnNodeHandle>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnGetMapOutputMode",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetMapOutputMode(_, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnMapOutputMode* mode) {
                     // Scribbled before the status is returned; the Throws row checks that no part
                     // of this mode reaches the caller.
                     Scribble(mode);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnSetMapOutputMode",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnSetMapOutputMode(_, _))
                 .WillOnce(Failing<XnNodeHandle, const XnMapOutputMode*>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnSetViewPoint",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnSetViewPoint(_, _))
                 .WillOnce(Failing<XnNodeHandle, XnNodeHandle>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnResetViewPoint",
         [](Fake& fake, const Failure& f) {
             // Only Generator::SetViewPoint(nullptr) reaches this call.
             EXPECT_CALL(fake, xnResetViewPoint(_)).WillOnce(Failing<XnNodeHandle>(f.status)).RetiresOnSaturation();
         }},
        {"xnIsViewPointAs",
         [](Fake& fake, const Failure&) {
             EXPECT_CALL(fake, xnIsViewPointAs(_, _)).WillOnce(Return(FALSE)).RetiresOnSaturation();
         }},
        {"xnIsViewPointSupported",
         [](Fake& fake, const Failure&) {
             EXPECT_CALL(fake, xnIsViewPointSupported(_, _)).WillOnce(Return(FALSE)).RetiresOnSaturation();
         }},

        // Depth, image, scene
        {"xnCreateDepthGenerator",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnCreateDepthGenerator(_, _, _, _))
                 .WillOnce([s = f.status](XnContext*, XnNodeHandle* node, XnNodeQuery*, XnEnumerationErrors*) {
                     *node = Rubbish<XnInternalNodeData>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetDepthMap",
         [](Fake& fake, const Failure&) {
             // A null map address is given back to the caller as "null", not thrown.
             EXPECT_CALL(fake, xnGetDepthMap(_)).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},
        {"xnAllocateDepthMetaData",
         [](Fake& fake, const Failure&) {
             // A null record from the allocator is the only failure; the library turns it into
             // std::bad_alloc.
             EXPECT_CALL(fake, xnAllocateDepthMetaData()).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},
        {"xnGetDepthFieldOfView",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetDepthFieldOfView(_, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnFieldOfView* fov) {
                     // The row expects an exception, so the scribbled angles must never be given
                     // back as a field of view.
                     Scribble(fov);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnConvertProjectiveToRealWorld",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnConvertProjectiveToRealWorld(_, _, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUInt32 count, const XnPoint3D*, XnPoint3D* out) {
                     // Writes `count` points into the output array before it fails.
                     Scribble(out, count);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnConvertRealWorldToProjective",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnConvertRealWorldToProjective(_, _, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUInt32 count, const XnPoint3D*, XnPoint3D* out) {
                     Scribble(out, count);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetImageMap",
         [](Fake& fake, const Failure&) {
             // As for the depth map, a null image map is handed through as null.
             EXPECT_CALL(fake, xnGetImageMap(_)).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},
        {"xnCreateSceneAnalyzer",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnCreateSceneAnalyzer(_, _, _, _))
                 .WillOnce([s = f.status](XnContext*, XnNodeHandle* node, XnNodeQuery*, XnEnumerationErrors*) {
                     *node = Rubbish<XnInternalNodeData>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetFloor",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetFloor(_, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnPlane3D* floor) {
                     // A failed floor query must give no value at all, not the scribbled plane.
                     Scribble(floor);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetLabelMap",
         [](Fake& fake, const Failure&) {
             // A null label map is handed through as null.
             EXPECT_CALL(fake, xnGetLabelMap(_)).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},
        {"xnAllocateSceneMetaData",
         [](Fake& fake, const Failure&) {
             // Both SceneAnalyzer::MetaData and UserGenerator::GetUserPixels go through this
             // allocation, and both rows expect std::bad_alloc.
             EXPECT_CALL(fake, xnAllocateSceneMetaData()).WillOnce(Return(nullptr)).RetiresOnSaturation();
         }},

        // Users and skeletons
        {"xnCreateUserGenerator",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnCreateUserGenerator(_, _, _, _))
                 .WillOnce([s = f.status](XnContext*, XnNodeHandle* node, XnNodeQuery*, XnEnumerationErrors*) {
                     *node = Rubbish<XnInternalNodeData>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnRegisterUserCallbacks",
         [](Fake& fake, const Failure& f) {
             // Writes a callback handle before it refuses, so a user generator that kept it could
             // later hand it back. framework.ExpectBalanced then checks that every registration
             // made was undone exactly once.
             EXPECT_CALL(fake, xnRegisterUserCallbacks(_, _, _, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUserHandler, XnUserHandler, void*, XnCallbackHandle* handle) {
                     *handle = Rubbish<void>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnRegisterCalibrationCallbacks",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnRegisterCalibrationCallbacks(_, _, _, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnCalibrationStart, XnCalibrationEnd, void*,
                                          XnCallbackHandle* handle) {
                     *handle = Rubbish<void>();
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetNumberOfUsers",
         [](Fake& fake, const Failure&) {
             // Zero users is the only failure this call has; Count prints "0".
             EXPECT_CALL(fake, xnGetNumberOfUsers(_)).WillOnce(Return(0)).RetiresOnSaturation();
         }},
        {"xnGetUsers",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetUsers(_, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUserID* ids, XnUInt16* count) {
                     // Fills as many ids as the caller's capacity and then claims one user, like a
                     // module that fails partway. The row expects an exception and all four caller
                     // slots still NoId.
                     Scribble(ids, *count);
                     *count = 1;
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetUserCoM",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetUserCoM(_, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUserID, XnPoint3D* center) {
                     Scribble(center);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetUserPixels",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetUserPixels(_, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUserID, XnSceneMetaData* record) {
                     // A module that fails halfway through a frame.
                     record->pData = Rubbish<XnLabel>();
                     // These writes go through the record the library passed in; they are partial
                     // output that the "no pixels" result must not show.
                     record->pMap->Res = {1, 1};
                     record->pMap->pOutput->nFrameID = 0xBAD;
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnIsSkeletonTracking",
         [](Fake& fake, const Failure&) {
             // Reports that the user is not tracked; the operation prints "false".
             EXPECT_CALL(fake, xnIsSkeletonTracking(_, _)).WillOnce(Return(FALSE)).RetiresOnSaturation();
         }},
        {"xnStartSkeletonTracking",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnStartSkeletonTracking(_, _))
                 .WillOnce(Failing<XnNodeHandle, XnUserID>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnStopSkeletonTracking",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnStopSkeletonTracking(_, _))
                 .WillOnce(Failing<XnNodeHandle, XnUserID>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnResetSkeleton",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnResetSkeleton(_, _))
                 .WillOnce(Failing<XnNodeHandle, XnUserID>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnRequestSkeletonCalibration",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnRequestSkeletonCalibration(_, _, _))
                 .WillOnce(Failing<XnNodeHandle, XnUserID, XnBool>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnSetSkeletonSmoothing",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnSetSkeletonSmoothing(_, _))
                 .WillOnce(Failing<XnNodeHandle, XnFloat>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnEnumerateActiveJoints",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnEnumerateActiveJoints(_, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnSkeletonJoint* joints, XnUInt16* count) {
                     // Written before the module notices that something is wrong.
                     for (XnUInt16 i = 0; i < *count; ++i) {
                         // Fills every slot the caller offered with a joint that the healthy list
                         // "1 3" does not contain, then claims one joint; the failing call must
                         // leave the caller's joints as NoJoint.
                         joints[i] = XN_SKEL_RIGHT_HAND;
                     }
                     *count = 1;
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnSetJointActive",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnSetJointActive(_, _, _))
                 .WillOnce(Failing<XnNodeHandle, XnSkeletonJoint, XnBool>(f.status))
                 .RetiresOnSaturation();
         }},
        {"xnGetSkeletonJoint",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetSkeletonJoint(_, _, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUserID, XnSkeletonJoint, XnSkeletonJointTransformation* out) {
                     // The row expects no value, so a joint built from the scribbled
                     // transformation would show as a wrong result.
                     Scribble(out);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
        {"xnGetSkeletonJointOrientation",
         [](Fake& fake, const Failure& f) {
             EXPECT_CALL(fake, xnGetSkeletonJointOrientation(_, _, _, _))
                 .WillOnce([s = f.status](XnNodeHandle, XnUserID, XnSkeletonJoint, XnSkeletonJointOrientation* out) {
                     // Like the joint itself, a failed orientation query must give no value rather
                     // than the scribbled record.
                     Scribble(out);
                     return s;
                 })
                 .RetiresOnSaturation();
         }},
    };
    return injections;
}

/// What the caller sees when the call fails.
enum class Outcome {
    Throws,         // std::runtime_error "XXXXXXXX: description" of the failing status
    ReturnsStatus,  // the status, bit for bit, as the operation's result
    OutOfMemory,    // std::bad_alloc
    Gives,          // the result in the row's last column, and no exception
};

/// Which failures a row's call is made to have.
enum class Fails {
    WithStatus,  // each of the statuses (and, for rows that throw, one without a description)
    WithNull,    // a null address or handle
    WithFalse,   // FALSE, or zero users
};

// One failing call of one operation. `gives` is read only for Outcome::Gives; an empty text there,
// as in the GetFirst rows, is an expected empty walk.
struct Row {
    const char* operation;
    const char* call;
    Fails fails;
    Outcome outcome;
    const char* gives = "";
};

// clang-format off
const Row Table[] = {
    // Context
    {"Context()",                                   "xnInit",                         Fails::WithStatus, Outcome::Throws},
    {"Context(const char*)",                        "xnInitFromXmlFile",              Fails::WithStatus, Outcome::Throws},
    {"Context(std::string)",                        "xnInitFromXmlFile",              Fails::WithStatus, Outcome::Throws},
    {"Context(std::wstring)",                       "xnInitFromXmlFile",              Fails::WithStatus, Outcome::Throws},
    {"Context::Start",                              "xnStartGeneratingAll",           Fails::WithStatus, Outcome::ReturnsStatus},
    {"Context::Stop",                               "xnStopGeneratingAll",            Fails::WithStatus, Outcome::ReturnsStatus},
    {"Context::WaitAndUpdateAll",                   "xnWaitAndUpdateAll",             Fails::WithStatus, Outcome::Throws},
    {"Context::Dispose",                            "xnStopGeneratingAll",            Fails::WithStatus, Outcome::Gives, "disposed"},
    // ErrorCollection
    {"ErrorCollection()",                           "xnEnumerationErrorsAllocate",    Fails::WithStatus, Outcome::Throws},
    {"ErrorCollection::Clear",                      "xnEnumerationErrorsClear",       Fails::WithStatus, Outcome::Throws},
    {"ErrorCollection range-for",                   "xnEnumerationErrorsGetFirst",    Fails::WithNull,   Outcome::Gives, ""},
    {"ErrorCollection range-for",                   "xnEnumerationErrorsGetNext",     Fails::WithNull,   Outcome::Gives, "0001001D"},
    {"ErrorCollection enumerator",                  "xnEnumerationErrorsGetFirst",    Fails::WithNull,   Outcome::Gives, ""},
    {"ErrorCollection enumerator",                  "xnEnumerationErrorsGetNext",     Fails::WithNull,   Outcome::Gives, "0001001D"},
    // Node and Generator
    {"Node::IsCapabilitySupported",                 "xnIsCapabilitySupported",        Fails::WithFalse,  Outcome::Gives, "false"},
    {"Generator::Wait",                             "xnWaitOneUpdateAll",             Fails::WithStatus, Outcome::ReturnsStatus},
    {"Generator::MapOutputMode",                    "xnGetMapOutputMode",             Fails::WithStatus, Outcome::Throws},
    {"Generator::SetMapOutputMode",                 "xnSetMapOutputMode",             Fails::WithStatus, Outcome::Throws},
    {"Generator::SetViewPoint(other)",              "xnSetViewPoint",                 Fails::WithStatus, Outcome::Throws},
    {"Generator::SetViewPoint(nullptr)",            "xnResetViewPoint",               Fails::WithStatus, Outcome::Throws},
    {"Generator::IsViewPointAs",                    "xnIsViewPointAs",                Fails::WithFalse,  Outcome::Gives, "false"},
    {"Generator::IsViewPointSupported",             "xnIsViewPointSupported",         Fails::WithFalse,  Outcome::Gives, "false"},
    // DepthGenerator
    {"DepthGenerator(context)",                     "xnCreateDepthGenerator",         Fails::WithStatus, Outcome::Throws},
    {"DepthGenerator::Find",                        "xnFindExistingNodeByType",       Fails::WithStatus, Outcome::Throws},
    {"DepthGenerator::Map",                         "xnGetDepthMap",                  Fails::WithNull,   Outcome::Gives, "null"},
    {"DepthGenerator::MetaData",                    "xnAllocateDepthMetaData",        Fails::WithNull,   Outcome::OutOfMemory},
    {"DepthGenerator::FieldOfView",                 "xnGetDepthFieldOfView",          Fails::WithStatus, Outcome::Throws},
    {"DepthGenerator::ConvertProjectiveToRealWorld","xnConvertProjectiveToRealWorld", Fails::WithStatus, Outcome::Gives, "done"},
    {"DepthGenerator::ConvertRealWorldToProjective","xnConvertRealWorldToProjective", Fails::WithStatus, Outcome::Gives, "done"},
    // ImageGenerator
    {"ImageGenerator(context)",                     "xnFindExistingNodeByType",       Fails::WithStatus, Outcome::Throws},
    {"ImageGenerator::Find",                        "xnFindExistingNodeByType",       Fails::WithStatus, Outcome::Throws},
    {"ImageGenerator::Map",                         "xnGetImageMap",                  Fails::WithNull,   Outcome::Gives, "null"},
    // SceneAnalyzer
    {"SceneAnalyzer(context)",                      "xnCreateSceneAnalyzer",          Fails::WithStatus, Outcome::Throws},
    {"SceneAnalyzer::Floor",                        "xnGetFloor",                     Fails::WithStatus, Outcome::Gives, "absent"},
    {"SceneAnalyzer::MetaData",                     "xnAllocateSceneMetaData",        Fails::WithNull,   Outcome::OutOfMemory},
    {"SceneAnalyzer::LabelMap",                     "xnGetLabelMap",                  Fails::WithNull,   Outcome::Gives, "null"},
    // UserGenerator: making it, and its registrations (refused ones are not reported)
    {"UserGenerator(context)",                      "xnCreateUserGenerator",          Fails::WithStatus, Outcome::Throws},
    {"UserGenerator(context)",                      "xnRegisterUserCallbacks",        Fails::WithStatus, Outcome::Gives, "made"},
    {"UserGenerator(context)",                      "xnRegisterCalibrationCallbacks", Fails::WithStatus, Outcome::Gives, "made"},
    {"UserGenerator::Find",                         "xnFindExistingNodeByType",       Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::Find",                         "xnRegisterUserCallbacks",        Fails::WithStatus, Outcome::Gives, "made"},
    {"UserGenerator::Find",                         "xnRegisterCalibrationCallbacks", Fails::WithStatus, Outcome::Gives, "made"},
    // UserGenerator: users
    {"UserGenerator::Count",                        "xnGetNumberOfUsers",             Fails::WithFalse,  Outcome::Gives, "0"},
    {"UserGenerator::GetUsers",                     "xnGetUsers",                     Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::GetUserCenterOfMass",          "xnGetUserCoM",                   Fails::WithStatus, Outcome::Gives, "absent"},
    {"UserGenerator::GetUserPixels",                "xnGetUserPixels",                Fails::WithStatus, Outcome::Gives, "no pixels"},
    {"UserGenerator::GetUserPixels",                "xnAllocateSceneMetaData",        Fails::WithNull,   Outcome::OutOfMemory},
    // UserGenerator: skeleton
    {"UserGenerator::IsSkeletonTracking",           "xnIsSkeletonTracking",           Fails::WithFalse,  Outcome::Gives, "false"},
    {"UserGenerator::StartSkeletonTracking",        "xnStartSkeletonTracking",        Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::StopSkeletonTracking",         "xnStopSkeletonTracking",         Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::ResetSkeleton",                "xnResetSkeleton",                Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::RequestSkeletonCalibration",   "xnRequestSkeletonCalibration",   Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::SetSkeletonSmoothing",         "xnSetSkeletonSmoothing",         Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::GetActiveJoints",              "xnEnumerateActiveJoints",        Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::SetJointActive",               "xnSetJointActive",               Fails::WithStatus, Outcome::Throws},
    {"UserGenerator::GetSkeletonJoint",             "xnGetSkeletonJoint",             Fails::WithStatus, Outcome::Gives, "absent"},
    {"UserGenerator::GetSkeletonJointOrientation",  "xnGetSkeletonJointOrientation",  Fails::WithStatus, Outcome::Gives, "absent"},
};
// clang-format on

/// One row with one of its failures.
struct Case {
    // A row together with the single failure one parameterised case injects.
    Row row;
    Failure failure;
};

// Expands the table: a WithStatus row gives one case for each of the four statuses, plus one
// without text if it throws. Context() gives five cases, Context::Start four, and each WithNull or
// WithFalse row one.
std::vector<Case> Cases() {
    // One status of each kind, the last with the top bit set.
    const XnStatus statuses[] = {0x10001, 0x20004, 0x8000000F, 0xFFFFFFFF};
    std::vector<Case> cases;
    for (const Row& row : Table) {
        switch (row.fails) {
            case Fails::WithStatus:
                for (XnStatus status : statuses) {
                    cases.push_back({row, {Failure::Status, status}});
                }
                if (row.outcome == Outcome::Throws) {
                    // Uses the top-bit status, and the test makes its description null, so the
                    // expected message is the hex digits, a colon and a space with nothing after.
                    cases.push_back({row, {Failure::StatusWithoutText, 0x8000000F}});
                }
                break;
            case Fails::WithNull:
                cases.push_back({row, {Failure::Null}});
                break;
            case Fails::WithFalse:
                cases.push_back({row, {Failure::False}});
                break;
        }
    }
    return cases;
}

// Text for a failure in test names and traces; the final "?" is reached only for a kind outside
// the enum.
std::string Describe(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Status:
            return Hex(failure.status);
        case Failure::StatusWithoutText:
            return Hex(failure.status) + " without text";
        case Failure::Null:
            return "null";
        case Failure::False:
            return "false";
    }
    return "?";
}

// Keeps letters and digits and turns each run of other characters into one underscore, dropping
// any at the ends, since gtest names allow only those characters. "Context::Start
// xnStartGeneratingAll 00010001" becomes "Context_Start_xnStartGeneratingAll_00010001".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string raw =
        std::string(info.param.row.operation) + " " + info.param.row.call + " " + Describe(info.param.failure);
    std::string name;
    for (char c : raw) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

// Found by argument-dependent lookup, so gtest prints a failing case readably instead of as raw
// bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.row.operation << " with " << c.row.call << " failing: " << Describe(c.failure);
}

class FaultInjectionTest : public FakeTest, public ::testing::WithParamInterface<Case> {};

// Finds the row's operation and injection, builds the World over the healthy framework, and
// injects the failure. It then runs the operation and checks the outcome and the caller arrays,
// verifies the failing call was made, reinstalls the healthy framework and reruns. After the World
// is destroyed it checks the framework's balance.
TEST_P(FaultInjectionTest, ReportsAsDocumentedKeepsNothingLeaksNothingAndRecovers) {
    const Case& c = GetParam();
    const Operation* operation = nullptr;
    // Linear search by exact name; if a name were listed twice, the last one would win.
    for (const Operation& candidate : Operations()) {
        if (std::string_view(candidate.name) == c.row.operation) {
            operation = &candidate;
        }
    }
    ASSERT_NE(operation, nullptr) << "no operation " << c.row.operation;
    const auto injection = Injections().find(c.row.call);
    ASSERT_NE(injection, Injections().end()) << "no injection for " << c.row.call;

    // Installed before the World is built, so every call made while building the World, and while
    // tearing it down, reaches a working framework.
    HealthyFramework framework(fake);
    {
        World world;
        // Injected only after the World exists, so the failure hits the operation and not the
        // building of the World.
        injection->second(fake, c.failure);
        if (c.failure.kind == Failure::StatusWithoutText) {
            // Set after the injection and therefore tried first; it makes xnGetStatusString give
            // null once, for the status being raised.
            EXPECT_CALL(fake, xnGetStatusString(c.failure.status)).WillOnce(Return(nullptr)).RetiresOnSaturation();
        }

        switch (c.row.outcome) {
            case Outcome::Throws: {
                // The expected description comes from the healthy framework, which the fixture
                // stubs xnGetStatusString with.
                const std::string description =
                    c.failure.kind == Failure::StatusWithoutText ? "" : framework.Describe(c.failure.status);
                EXPECT_EQ(GeneralErrorOf([&] { (void)operation->run(world); }),
                          Hex(c.failure.status) + ": " + description);
                break;
            }
            case Outcome::ReturnsStatus:
                EXPECT_EQ(operation->run(world), Hex(c.failure.status));
                break;
            case Outcome::OutOfMemory:
                EXPECT_THROW((void)operation->run(world), std::bad_alloc);
                break;
            case Outcome::Gives:
                EXPECT_EQ(operation->run(world), c.row.gives);
                break;
        }
        // Checked for every outcome, not only for the rows that fill arrays.
        world.ExpectCallerArraysUntouched();
        // The operation made the failing call, once; the next call works again.
        EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(&fake)) << "the call did not fail as injected";
        // VerifyAndClearExpectations dropped the healthy framework's expectations as well, so they
        // are set again before the rerun.
        framework.Install();
        world.ResetCallerArrays();

        // The same operation on the same World; any handle or state kept from the failed call
        // would make this result differ from `healthy`.
        EXPECT_EQ(operation->run(world), operation->healthy) << "the object does not work after the failure";
    }
    // Called after the World's block has closed, so every context, node, record and registration
    // has been released by now.
    framework.ExpectBalanced();
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, FaultInjectionTest, ::testing::ValuesIn(Cases()), CaseName);

/// One event of a UserGenerator: subscribing and removing through the object,
/// notifying as the framework does, through the entry point and cookie it was given.
struct Event {
    const char* name;
    std::function<EventToken(UserGenerator&, std::function<void()>)> add;
    std::function<void(UserGenerator&, EventToken)> remove;
    std::function<EventSubscription(UserGenerator&, std::function<void()>)> subscribe;
    // Calls the entry point stored in the Registration with the cookie stored beside it, as the
    // framework would; user events use the user cookie, calibration events the calibration cookie.
    std::function<void(const Registration&, XnNodeHandle)> notify;
};

// Each event is driven in the same three ways: adding by token, subscribing, and notifying for
// user 1.
const Event Events[] = {
    {"UserEntered",
     [](UserGenerator& users, auto heard) { return users.add_UserEntered([heard](std::uint16_t) { heard(); }); },
     [](UserGenerator& users, EventToken token) { users.remove_UserEntered(token); },
     [](UserGenerator& users, auto heard) { return users.SubscribeUserEntered([heard](std::uint16_t) { heard(); }); },
     [](const Registration& r, XnNodeHandle node) { r.entered(node, 1, r.userCookie); }},
    {"UserLeft",
     [](UserGenerator& users, auto heard) { return users.add_UserLeft([heard](std::uint16_t) { heard(); }); },
     [](UserGenerator& users, EventToken token) { users.remove_UserLeft(token); },
     [](UserGenerator& users, auto heard) { return users.SubscribeUserLeft([heard](std::uint16_t) { heard(); }); },
     [](const Registration& r, XnNodeHandle node) { r.left(node, 1, r.userCookie); }},
    {"CalibrationStart",
     [](UserGenerator& users, auto heard) { return users.add_CalibrationStart([heard](std::uint16_t) { heard(); }); },
     [](UserGenerator& users, EventToken token) { users.remove_CalibrationStart(token); },
     [](UserGenerator& users, auto heard) {
         return users.SubscribeCalibrationStart([heard](std::uint16_t) { heard(); });
     },
     [](const Registration& r, XnNodeHandle node) { r.calibrationStart(node, 1, r.calibrationCookie); }},
    {"CalibrationEnd",
     [](UserGenerator& users, auto heard) {
         // The calibration-end handler takes the user id and a success flag, and the notification
         // passes TRUE.
         return users.add_CalibrationEnd([heard](std::uint16_t, bool) { heard(); });
     },
     [](UserGenerator& users, EventToken token) { users.remove_CalibrationEnd(token); },
     [](UserGenerator& users, auto heard) {
         return users.SubscribeCalibrationEnd([heard](std::uint16_t, bool) { heard(); });
     },
     [](const Registration& r, XnNodeHandle node) { r.calibrationEnd(node, 1, TRUE, r.calibrationCookie); }},
};

/// The ways a subscriber is removed.
enum class Removal { ByToken, ByUnsubscribe, BySubscriptionDestroyed, BySubscriptionReplaced };

class FaultRemovalTest : public UserTest {};

// For every event and every way of removal, one subscriber is removed from between two others. The
// removed one then hears no more notifications, while its neighbours keep hearing all of them.
TEST_F(FaultRemovalTest, ARemovedSubscriberIsNoLongerCalledByTheFrameworksNotifications) {
    const std::pair<Removal, const char*> removals[] = {
        {Removal::ByToken, "token"},
        {Removal::ByUnsubscribe, "Unsubscribe()"},
        {Removal::BySubscriptionDestroyed, "subscription destroyed"},
        {Removal::BySubscriptionReplaced, "subscription replaced"},
    };
    for (const Event& event : Events) {
        for (auto [removal, how] : removals) {
            SCOPED_TRACE(::testing::Message() << event.name << " removed by " << how);
            Registration registration;
            // The registration is handed in and then read by notify, which calls the entry points
            // and cookies stored there.
            UserGenerator users = FindDisposedOnce(registration);
            // Subscribers on both sides of the removed one, so that removing a neighbour shows.
            int before = 0;
            int removed = 0;
            int after = 0;
            event.add(users, [&] { ++before; });
            EventToken token;
            std::optional<EventSubscription> subscription;
            if (removal == Removal::ByToken) {
                // Only the ByToken removal uses a token; the other three removals go through an
                // EventSubscription.
                token = event.add(users, [&] { ++removed; });
            } else {
                subscription.emplace(event.subscribe(users, [&] { ++removed; }));
            }
            event.add(users, [&] { ++after; });
            // The first notification reaches all three subscribers, proving that the middle one
            // was registered before it is removed.
            event.notify(registration, userHandle);
            EXPECT_EQ(removed, 1);

            switch (removal) {
                case Removal::ByToken:
                    event.remove(users, token);
                    break;
                case Removal::ByUnsubscribe:
                    subscription->Unsubscribe();
                    break;
                case Removal::BySubscriptionDestroyed:
                    subscription.reset();
                    break;
                case Removal::BySubscriptionReplaced:
                    *subscription = EventSubscription();
                    break;
            }
            // Two more notifications after the removal: the neighbours reach 3 each, one plus two,
            // and the removed subscriber stays at 1.
            event.notify(registration, userHandle);
            event.notify(registration, userHandle);
            EXPECT_EQ(removed, 1) << "a removed subscriber was called";
            EXPECT_EQ(before, 3);
            EXPECT_EQ(after, 3);
            // Disposed explicitly at the end of each iteration, before the next one finds the user
            // generator again.
            users.Dispose();
        }
    }
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing

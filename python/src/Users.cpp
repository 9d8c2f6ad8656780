// The user node: its four events as Python callables, users, their pixels,
// centres of mass and skeletons as numpy arrays.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Binding.hpp"
#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::OpenNI::Python {

namespace {

/// The user node and its session; shared with the subscriptions made from it.
using Users = Bound<UserGenerator>;

// Chooses which of the node's four event lists a subscription joins, and later leaves: Subscribe
// captures the value so that the removal switch mirrors the adding switch.
enum class Event { UserEntered, UserLeft, CalibrationStart, CalibrationEnd };

// Throws first in a forked child, before any framework call. Otherwise it adds one handler to the
// chosen list and returns a Subscription holding the removal closure. That closure keeps the users
// pointer, so the node outlives every subscription made from it.
std::unique_ptr<Subscription> Subscribe(const std::shared_ptr<Users>& users, Event event, py::function function) {
    users->session->CheckProcess();
    // One Callable per subscription, shared by pointer: the handler copies in the framework's list
    // and the closure all refer to the same Python function.
    auto callable = std::make_shared<Callable>(std::move(function));
    UserGenerator& node = *users->node;
    EventToken token;
    // A raise on the updating thread holds the list's lock while its handlers call into Python,
    // which needs the interpreter lock. Adding with the interpreter lock held could therefore wait
    // on that raise forever.
    Released released;  // the list's lock is also taken by a running raise
    switch (event) {
        case Event::UserEntered:
            token = node.add_UserEntered([callable](std::uint16_t user) { (*callable)("UserEntered", user); });
            break;
        case Event::UserLeft:
            token = node.add_UserLeft([callable](std::uint16_t user) { (*callable)("UserLeft", user); });
            break;
        case Event::CalibrationStart:
            token =
                node.add_CalibrationStart([callable](std::uint16_t user) { (*callable)("CalibrationStart", user); });
            break;
        case Event::CalibrationEnd:
            // CalibrationEnd is the only event with a second argument, so its handler forwards
            // both the user and the success flag.
            token = node.add_CalibrationEnd(
                [callable](std::uint16_t user, bool success) { (*callable)("CalibrationEnd", user, success); });
            break;
    }
    // Event and token are captured by value. Each token is removed from the same list it was added
    // to, whatever happens to the locals here.
    return std::make_unique<Subscription>(users->session, [users, event, token] {
        UserGenerator& node = *users->node;
        switch (event) {
            case Event::UserEntered:
                node.remove_UserEntered(token);
                break;
            case Event::UserLeft:
                node.remove_UserLeft(token);
                break;
            case Event::CalibrationStart:
                node.remove_CalibrationStart(token);
                break;
            case Event::CalibrationEnd:
                node.remove_CalibrationEnd(token);
                break;
        }
    });
}

// Turns an optional point into a float32 array [X, Y, Z], or into None when the optional is empty.
// For example, an unknown centre of mass gives None, not zeros.
py::object Vector(const std::optional<Vector3>& point) {
    if (!point) {
        return py::none();
    }
    // A one-dimensional array of length 3. Unchecked access skips bounds checks, and only indices
    // 0 to 2 are written.
    py::array_t<float> array(3);
    auto a = array.mutable_unchecked<1>();
    a(0) = point->X, a(1) = point->Y, a(2) = point->Z;
    return array;
}

/// The joints of a skeleton, in the order of its rows: the framework's
/// numbers from Head (1) to RightFoot (24), row = number - 1. Python's
/// orvo_openni.Joint is made from it.
constexpr std::pair<const char*, SkeletonJoint> kJointRows[] = {
    {"HEAD", SkeletonJoint::Head},
    {"NECK", SkeletonJoint::Neck},
    {"TORSO", SkeletonJoint::Torso},
    {"WAIST", SkeletonJoint::Waist},
    {"LEFT_COLLAR", SkeletonJoint::LeftCollar},
    {"LEFT_SHOULDER", SkeletonJoint::LeftShoulder},
    {"LEFT_ELBOW", SkeletonJoint::LeftElbow},
    {"LEFT_WRIST", SkeletonJoint::LeftWrist},
    {"LEFT_HAND", SkeletonJoint::LeftHand},
    {"LEFT_FINGERTIP", SkeletonJoint::LeftFingertip},
    {"RIGHT_COLLAR", SkeletonJoint::RightCollar},
    {"RIGHT_SHOULDER", SkeletonJoint::RightShoulder},
    {"RIGHT_ELBOW", SkeletonJoint::RightElbow},
    {"RIGHT_WRIST", SkeletonJoint::RightWrist},
    {"RIGHT_HAND", SkeletonJoint::RightHand},
    {"RIGHT_FINGERTIP", SkeletonJoint::RightFingertip},
    {"LEFT_HIP", SkeletonJoint::LeftHip},
    {"LEFT_KNEE", SkeletonJoint::LeftKnee},
    {"LEFT_ANKLE", SkeletonJoint::LeftAnkle},
    {"LEFT_FOOT", SkeletonJoint::LeftFoot},
    {"RIGHT_HIP", SkeletonJoint::RightHip},
    {"RIGHT_KNEE", SkeletonJoint::RightKnee},
    {"RIGHT_ANKLE", SkeletonJoint::RightAnkle},
    {"RIGHT_FOOT", SkeletonJoint::RightFoot},
};
// The count comes from the table. The assertion pins it at 24, so the array shapes in Skeleton and
// the "24 joints" in its docstring cannot drift from the table.
constexpr int kJoints = static_cast<int>(std::size(kJointRows));
static_assert(kJoints == 24);

// Reads all 24 joints under the session lock, then builds the numpy arrays after the lock is let
// go. A joint the framework cannot give (an empty optional) becomes NaN position and orientation
// with both confidences 0. For example, a missing Neck leaves row 1 of positions as [nan, nan,
// nan] and row 1 of confidences as [0, 0].
py::tuple Skeleton(Users& self, std::uint16_t user) {
    std::vector<std::optional<SkeletonJointTransform>> joints(kJoints);
    Locked(*self.session, [&] {
        for (int row = 0; row < kJoints; ++row) {
            joints[row] = self.node->GetSkeletonJoint(user, kJointRows[row].second);
        }
    });
    // The shapes are (24, 3), (24, 3, 3) and (24, 2). Row j follows kJointRows, so Joint(j)
    // indexes all three arrays.
    py::array_t<float> positions({kJoints, 3});
    py::array_t<float> orientations({kJoints, 3, 3});
    py::array_t<float> confidences({kJoints, 2});
    auto p = positions.mutable_unchecked<2>();
    auto o = orientations.mutable_unchecked<3>();
    auto c = confidences.mutable_unchecked<2>();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    for (int j = 0; j < kJoints; ++j) {
        const auto& joint = joints[j];
        const Vector3 at = joint ? joint->Position.Position : Vector3(nan, nan, nan);
        p(j, 0) = at.X, p(j, 1) = at.Y, p(j, 2) = at.Z;
        // A missing joint gets an all-NaN matrix, so its orientation cannot be mistaken for the
        // identity or for zero.
        const Matrix3x3 m =
            joint ? joint->Orientation.Orientation : Matrix3x3{nan, nan, nan, nan, nan, nan, nan, nan, nan};
        // Laid out row-major: o(j, r, k) is M(r+1)(k+1). For example, o(j, 1, 0) is M21.
        const float rows[3][3] = {{m.M11, m.M12, m.M13}, {m.M21, m.M22, m.M23}, {m.M31, m.M32, m.M33}};
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                o(j, r, k) = rows[r][k];
            }
        }
        // Column 0 is the position's confidence and column 1 the orientation's.
        c(j, 0) = joint ? joint->Position.Confidence : 0.0F;
        c(j, 1) = joint ? joint->Orientation.Confidence : 0.0F;
    }
    return py::make_tuple(positions, orientations, confidences);
}

}  // namespace

// At module load it checks that each table row r holds framework joint number r + 1, from Head 1
// to RightFoot 24. Any entry out of order throws logic_error and the import fails. This check is
// what makes each Joint value equal its array row.
void BindUsers(py::module_& module) {
    py::list joints;
    for (int row = 0; row < kJoints; ++row) {
        if (static_cast<int>(kJointRows[row].second) != row + 1) {
            throw std::logic_error("orvo_openni: the skeleton's rows are out of the framework's joint order");
        }
        joints.append(py::make_tuple(kJointRows[row].first, row));
    }
    // enum's functional API takes the (name, row) pairs. Passing module makes the members report
    // orvo_openni as their module.
    py::object joint = py::module_::import("enum").attr("IntEnum")("Joint", joints, py::arg("module") = "orvo_openni");
    joint.attr("__doc__") = R"doc(A joint of UserGenerator.skeleton(), by name, as the row of its arrays.

``positions[Joint.HEAD]`` is the head's position. The value is the row: the
framework's joint number (XnSkeletonJoint, SkeletonJoint in C++) minus 1.
)doc";
    module.attr("Joint") = joint;

    // Held by shared_ptr, so the removal closures made by Subscribe can share ownership of the
    // node and its session.
    py::class_<Users, std::shared_ptr<Users>> users(module, "UserGenerator", R"doc(
The user node: users entering and leaving, their pixels, centres of mass and
skeletons.

Events: the on_* methods subscribe a callable and return a Subscription. The
callables run on the thread that updates the context (inside
wait_and_update_all), with the interpreter lock held, in the order they
subscribed. An exception a callable raises goes to sys.unraisablehook (by
default printed to stderr) and the update goes on.
)doc");
    users
        .def(py::init([](const std::shared_ptr<Session>& context) {
                 // The context argument is declared none(false), so None is rejected before this
                 // factory runs.
                 return MakeShared<UserGenerator>(context, [](const auto& c) { return UserGenerator(c); });
             }),
             py::arg("context").none(false), "Creates a new user node in ``context``.")
        .def_static(
            "find",
            [](const std::shared_ptr<Session>& context) {
                // Like the constructor, but it wraps the user node the context already holds
                // instead of creating one.
                return MakeShared<UserGenerator>(context, [](const auto& c) { return UserGenerator::Find(c); });
            },
            py::arg("context").none(false),
            "The user node that ``context`` already holds; OpenNIError when it has none.")
        .def(
            "on_user_entered",
            [](const std::shared_ptr<Users>& self, py::function f) { return Subscribe(self, Event::UserEntered, f); },
            py::arg("callback"), "Calls ``callback(user)`` when a user enters the scene.")
        .def(
            "on_user_left",
            [](const std::shared_ptr<Users>& self, py::function f) { return Subscribe(self, Event::UserLeft, f); },
            py::arg("callback"), "Calls ``callback(user)`` when a user leaves the scene.")
        .def(
            "on_calibration_start",
            [](const std::shared_ptr<Users>& self, py::function f) {
                return Subscribe(self, Event::CalibrationStart, f);
            },
            py::arg("callback"), "Calls ``callback(user)`` when a user's skeleton calibration starts.")
        .def(
            "on_calibration_end",
            [](const std::shared_ptr<Users>& self, py::function f) {
                return Subscribe(self, Event::CalibrationEnd, f);
            },
            py::arg("callback"), "Calls ``callback(user, success)`` when a user's skeleton calibration ends.")
        .def_property_readonly(
            "count", [](Users& self) { return Locked(*self.session, [&] { return self.node->Count(); }); },
            "The number of users the node sees.")
        .def(
            "users",
            [](Users& self) {
                return Locked(*self.session, [&] {
                    // The buffer has one slot more than the count; for a count of 0 it still has
                    // one. GetUsers returns how many ids it wrote, and the vector is trimmed to
                    // that. For example, count 2 gives a buffer of 3 that GetUsers fills with 2
                    // ids, which become [id1, id2].
                    std::vector<std::uint16_t> ids(std::size_t{self.node->Count()} + 1);
                    ids.resize(static_cast<std::size_t>(self.node->GetUsers(ids)));
                    return ids;
                });
            },
            "The ids of the users the node sees.")
        .def(
            "center_of_mass",
            [](Users& self, std::uint16_t user) {
                // Locked returns the lambda's value, so only the framework call runs under the
                // lock. The conversion to an array or None happens afterwards.
                return Vector(Locked(*self.session, [&] { return self.node->GetUserCenterOfMass(user); }));
            },
            py::arg("user"), "The user's centre of mass (float32 array of 3, real-world mm); None when unknown.")
        .def(
            "user_frame",
            [](Users& self, std::uint16_t user) {
                // The frame is taken with Copy() while the session is locked, and LabelArray
                // converts it after the lock is let go.
                return LabelArray(Locked(*self.session, [&] { return self.node->UserFrame(user).Copy(); }));
            },
            py::arg("user"), "The user's pixels as a LabelFrame: the user's id where the user is, 0 elsewhere.")
        .def(
            "all_users_frame",
            [](Users& self) {
                return LabelArray(Locked(*self.session, [&] { return self.node->AllUsersFrame().Copy(); }));
            },
            "Every user's pixels as a LabelFrame: the id of the user at each pixel, 0 where nobody is.")
        .def(
            "is_skeleton_tracking",
            [](Users& self, std::uint16_t user) {
                // Like every query here, it runs under the session lock, so it never overlaps an
                // update, a frame read or disposal.
                return Locked(*self.session, [&] { return self.node->IsSkeletonTracking(user); });
            },
            py::arg("user"), "True while the user's skeleton is tracked.")
        .def(
            "request_skeleton_calibration",
            [](Users& self, std::uint16_t user, bool force) {
                // force defaults to false on the Python side and is passed to the framework
                // unchanged.
                Locked(*self.session, [&] { self.node->RequestSkeletonCalibration(user, force); });
            },
            py::arg("user"), py::arg("force") = false, "Starts calibrating the user's skeleton.")
        .def(
            "start_skeleton_tracking",
            [](Users& self, std::uint16_t user) {
                Locked(*self.session, [&] { self.node->StartSkeletonTracking(user); });
            },
            py::arg("user"), "Starts tracking a calibrated user's skeleton.")
        .def(
            "stop_skeleton_tracking",
            [](Users& self, std::uint16_t user) {
                Locked(*self.session, [&] { self.node->StopSkeletonTracking(user); });
            },
            py::arg("user"), "Stops tracking the user's skeleton.")
        .def("skeleton", &Skeleton, py::arg("user"), R"doc(
The user's 24 joints (row j is joint Joint(j), Joint.HEAD first) as three
float32 arrays: positions (24, 3) in real-world mm, orientations (24, 3, 3)
row by row, confidences (24, 2) of position and orientation. A joint the
framework cannot give is NaN with confidence 0.
)doc")
        .def(
            "dispose", [](Users& self) { Disposing(*self.session, [&] { self.node->Dispose(); }); },
            "Removes the node's registrations with the framework; the events stop. Nothing in a forked child.");
}

}  // namespace Orvo::OpenNI::Python

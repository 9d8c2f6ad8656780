"""The user node: events as callables, users, centres of mass and skeletons as arrays, threads."""

import sys

import numpy

import orvo_openni

from conftest import repeating_on_another_thread


def update_until(context, done, limit=400):
    for _ in range(limit):
        if done():
            return
        context.wait_and_update_all()
    raise AssertionError("not reached within the updates")


def test_events_in_order_with_a_raising_callback_reported(context, monkeypatch):
    users = orvo_openni.UserGenerator.find(context)
    depth = orvo_openni.DepthGenerator.find(context)
    seen, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda raised: reported.append(raised))

    def raising(user):
        raise ValueError(f"raised for {user}")

    # A frame read inside the callback: it runs inside the update, on this thread.
    entered = users.on_user_entered(lambda user: seen.append(("entered", user, depth.frame().frame_id)))
    failing = users.on_user_entered(raising)
    after = users.on_user_entered(lambda user: seen.append(("after", user)))
    update_until(context, lambda: len(seen) >= 4)
    assert [(kind, user) for kind, user, *_ in seen[:4]] == [("entered", 1), ("after", 1), ("entered", 2),
                                                              ("after", 2)]
    assert seen[0][2] < seen[2][2]  # frame ids of the updates that brought them
    assert [type(r.exc_value) for r in reported] == [ValueError, ValueError]
    assert str(reported[0].exc_value) == "raised for 1"
    assert users.users() == [1, 2] and users.count == 2
    # Unsubscribed (one as a context manager), they are not called any more.
    with entered:
        pass
    for subscription in (failing, after):
        subscription.unsubscribe()
        subscription.unsubscribe()
    calls = len(seen)
    users.on_user_left(lambda user: None)
    for _ in range(5):
        context.wait_and_update_all()
    assert len(seen) == calls and len(reported) == 2


def test_user_queries_as_arrays(context):
    users = orvo_openni.UserGenerator.find(context)
    update_until(context, lambda: users.count > 0)
    user = users.users()[0]
    centre = users.center_of_mass(user)
    assert centre.dtype == numpy.float32 and centre.shape == (3,) and centre[2] > 0
    pixels = users.user_frame(user)
    assert isinstance(pixels, orvo_openni.LabelFrame) and set(numpy.unique(pixels)) == {0, user}
    everyone = users.all_users_frame()
    assert everyone.frame_id == pixels.frame_id and user in numpy.unique(everyone)
    calibrated = []
    users.on_calibration_end(lambda who, success: calibrated.append((who, success)))
    users.request_skeleton_calibration(user)
    update_until(context, lambda: calibrated, limit=120)
    assert calibrated == [(user, True)]
    users.start_skeleton_tracking(user)
    context.wait_and_update_all()
    assert users.is_skeleton_tracking(user)
    positions, orientations, confidences = users.skeleton(user)
    assert positions.shape == (24, 3) and orientations.shape == (24, 3, 3) and confidences.shape == (24, 2)
    assert positions.dtype == orientations.dtype == confidences.dtype == numpy.float32
    assert numpy.isfinite(positions).all() and (confidences > 0).all()
    # Rows by name: the head above the torso, the hands apart.
    joint = orvo_openni.Joint
    assert len(joint) == 24 and [j.value for j in joint] == list(range(24))
    assert (joint.HEAD, joint.LEFT_HAND, joint.RIGHT_FOOT) == (0, 8, 23)
    assert positions[joint.HEAD, 1] > positions[joint.TORSO, 1] > positions[joint.LEFT_FOOT, 1]
    assert not numpy.array_equal(positions[joint.LEFT_HAND], positions[joint.RIGHT_HAND])
    numpy.testing.assert_array_equal(positions[joint.NECK], positions[1])


def test_another_thread_reads_frames_while_this_one_waits(context):
    depth = orvo_openni.DepthGenerator.find(context)
    context.wait_and_update_all()
    ids = []

    def read():
        frame = depth.frame()
        ids.append(frame.frame_id)
        assert frame.shape == (480, 640)

    with repeating_on_another_thread(read):
        for _ in range(20):
            context.wait_and_update_all()
    assert ids and ids == sorted(ids)

#!/usr/bin/env python3
"""Tracks the users a sensor sees and prints their skeletons.

    python3 tracking.py CONFIGURATION.xml [UPDATES]

Calibrates every user who enters, starts tracking once calibration succeeds,
and prints the head and hands of each tracked user (millimetres). Ctrl-C ends
it; the context is disposed on the way out.
"""

import sys

import orvo_openni

SHOWN = (orvo_openni.Joint.HEAD, orvo_openni.Joint.LEFT_HAND, orvo_openni.Joint.RIGHT_HAND)


def main(configuration: str, updates: int) -> None:
    with orvo_openni.Context(configuration) as context:
        users = orvo_openni.UserGenerator.find(context)

        def calibrated(user: int, success: bool) -> None:
            if success:
                users.start_skeleton_tracking(user)
            else:
                users.request_skeleton_calibration(user)

        with users.on_user_entered(users.request_skeleton_calibration), users.on_calibration_end(calibrated):
            context.start()
            for _ in range(updates):
                context.wait_and_update_all()
                for user in users.users():
                    if not users.is_skeleton_tracking(user):
                        continue
                    positions, _, confidences = users.skeleton(user)
                    joints = ", ".join(
                        f"{joint.name.lower().replace('_', ' ')} {positions[joint].round(0).tolist()}"
                        f" ({confidences[joint, 0]:.1f})"
                        for joint in SHOWN)
                    print(f"user {user}: {joints}")


if __name__ == "__main__":
    try:
        main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 300)
    except KeyboardInterrupt:
        pass

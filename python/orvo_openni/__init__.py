"""orvo_openni: OpenNI 1.x from Python, over the Orvo::OpenNI C++ library.

Frames come as numpy arrays that own their pixels; every failure is an
exception (OpenNIError and its subclasses, ValueError, IndexError); waits
release the interpreter lock and end with KeyboardInterrupt on Ctrl-C.

    import orvo_openni
    with orvo_openni.Context("VirtualSensor.xml") as context:
        depth = orvo_openni.DepthGenerator.find(context)
        context.wait_and_update_all()
        frame = depth.frame()        # numpy uint16 (480, 640), frame.frame_id

Recordings: Recorder(context, "out.oni") records depth and image nodes (a
context manager); open_recording("out.oni") plays one back, and
Player.find(context).frames(depth) iterates its frames to the end.
PointCloud gives the real-world points of a depth frame as numpy arrays.

Threads. Every call on a context and on what was made from it (nodes, player,
recorder, point clouds computed from its nodes) is serialised by a lock of the
context, so an update, a frame read, a seek and the disposal never run at the
same time, whatever threads call them; a call waits at most for the update
running on another thread. The interpreter lock is released while the
library waits or updates, so other Python threads run meanwhile: one thread
may loop on wait_and_update_all while others read frames or call
context.dispose() to end it (the loop's next call raises OpenNIError). Event
callables (user events, end of file) run inside the update, on the thread
that called it, with the interpreter lock held; they may read frames and
call the node's methods but must not update the context themselves. An
exception a callable raises goes to sys.unraisablehook and the update goes
on. Arrays already returned belong to Python alone and may be used on any
thread. A PointCloud has a lock of its own: reading it on one thread while
another computes it gives one whole computation.

Exit and fork. At the interpreter's exit the package disposes every context
still alive (after the non-daemon threads ended; a daemon thread still
updating stays inside the library and the process ends under it), so a
program exits cleanly whatever threads and callbacks it leaves. In a child
forked from the process, a context made before the fork (and its nodes)
raises OpenNIError on every use; disposing it or what was made from it
(recorder, user node, subscription) and leaving a ``with`` block do nothing
there (the context is marked disposed). Start a fresh interpreter (subprocess, or
multiprocessing with the spawn method) for a context in another process.

Skeletons: UserGenerator.skeleton() gives arrays of 24 rows, one per joint;
Joint names the rows (``positions[Joint.HEAD]``).
"""

from ._errors import EndOfFileError, OpenNIError, WaitTimeoutError
from ._frames import DepthFrame, Frame, ImageFrame, LabelFrame
from ._orvo_openni import (
    Codec,
    Context,
    DepthGenerator,
    FieldOfView,
    ImageGenerator,
    Joint,
    MapDescription,
    MapOutputMode,
    NodeType,
    PixelFormat,
    Player,
    PlayerFrames,
    PointCloud,
    Recorder,
    SceneAnalyzer,
    SeekOrigin,
    Subscription,
    UserGenerator,
    open_recording,
)

__all__ = [
    "Codec",
    "Context",
    "DepthFrame",
    "DepthGenerator",
    "EndOfFileError",
    "FieldOfView",
    "Frame",
    "ImageFrame",
    "ImageGenerator",
    "Joint",
    "LabelFrame",
    "MapDescription",
    "MapOutputMode",
    "NodeType",
    "OpenNIError",
    "PixelFormat",
    "Player",
    "PlayerFrames",
    "PointCloud",
    "Recorder",
    "SceneAnalyzer",
    "SeekOrigin",
    "Subscription",
    "UserGenerator",
    "WaitTimeoutError",
    "open_recording",
]

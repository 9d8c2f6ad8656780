"""orvo_openni: OpenNI 1.x from Python, over the Orvo::OpenNI C++ library.

Frames come as numpy arrays that own their pixels; every failure is an
exception (OpenNIError and its subclasses, ValueError, IndexError); waits
release the interpreter lock and end with KeyboardInterrupt on Ctrl-C.

    import orvo_openni
    with orvo_openni.Context("VirtualSensor.xml") as context:
        depth = orvo_openni.DepthGenerator.find(context)
        context.wait_and_update_all()
        frame = depth.frame()        # numpy uint16 (480, 640), frame.frame_id
"""

from ._errors import EndOfFileError, OpenNIError, WaitTimeoutError
from ._frames import DepthFrame, Frame, ImageFrame, LabelFrame
from ._orvo_openni import (
    Codec,
    Context,
    DepthGenerator,
    FieldOfView,
    ImageGenerator,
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

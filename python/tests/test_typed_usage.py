"""The stub's types against the module's: mypy checks this file against the
stub (CTest orvo_openni_python_typing: assert_type fails the check where the
stub says another type), and pytest runs it, so isinstance checks each value
the module really returns against the same type."""

from pathlib import Path
from typing import List, Optional, Tuple, assert_type

import numpy
from numpy.typing import NDArray

import orvo_openni


def test_values_have_the_types_the_stub_declares(configuration: str, tmp_path: Path) -> None:
    recording = tmp_path / "typed.oni"
    with orvo_openni.Context(configuration) as context:
        assert isinstance(assert_type(context, orvo_openni.Context), orvo_openni.Context)
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator.find(context)
        users = orvo_openni.UserGenerator.find(context)
        scene = orvo_openni.SceneAnalyzer(context)
        depth.set_view_point(image)
        context.start()
        context.wait_and_update_all()

        frame = assert_type(depth.frame(), orvo_openni.DepthFrame)
        assert isinstance(frame, orvo_openni.DepthFrame) and isinstance(frame, numpy.ndarray)
        assert isinstance(assert_type(frame.frame_id, int), int)
        assert isinstance(assert_type(frame.timestamp, int), int)
        assert isinstance(assert_type(frame.max_depth, int), int)
        description = assert_type(frame.description, Optional[orvo_openni.MapDescription])
        assert isinstance(description, orvo_openni.MapDescription)
        assert isinstance(assert_type(description.pixel_format, orvo_openni.PixelFormat), orvo_openni.PixelFormat)
        assert isinstance(assert_type(image.frame(), orvo_openni.ImageFrame), orvo_openni.ImageFrame)
        assert isinstance(assert_type(scene.frame(), orvo_openni.LabelFrame), orvo_openni.LabelFrame)
        assert isinstance(assert_type(users.all_users_frame(), orvo_openni.LabelFrame), orvo_openni.LabelFrame)

        mode = assert_type(depth.map_output_mode, orvo_openni.MapOutputMode)
        assert isinstance(mode, orvo_openni.MapOutputMode) and isinstance(assert_type(mode.width, int), int)
        modes = assert_type(depth.supported_map_output_modes, List[orvo_openni.MapOutputMode])
        assert all(isinstance(m, orvo_openni.MapOutputMode) for m in modes)
        assert isinstance(assert_type(depth.field_of_view.horizontal, float), float)

        ids = assert_type(users.users(), List[int])
        assert isinstance(ids, list) and all(isinstance(user, int) for user in ids)
        assert isinstance(assert_type(users.count, int), int)
        centre = assert_type(users.center_of_mass(1), Optional[NDArray[numpy.float32]])
        assert centre is None or centre.dtype == numpy.float32
        skeleton = assert_type(users.skeleton(1),
                               Tuple[NDArray[numpy.float32], NDArray[numpy.float32], NDArray[numpy.float32]])
        assert all(part.dtype == numpy.float32 for part in skeleton)
        joint: orvo_openni.Joint = orvo_openni.Joint.LEFT_HAND
        assert isinstance(joint, orvo_openni.Joint) and isinstance(joint, int)
        assert skeleton[0][joint].shape == (3,) and skeleton[2][orvo_openni.Joint.HEAD, 0] >= 0
        assert isinstance(assert_type(users.is_skeleton_tracking(1), bool), bool)
        with assert_type(users.on_user_entered(lambda user: None), orvo_openni.Subscription):
            pass

        cloud = orvo_openni.PointCloud()
        cloud.compute(depth, image)
        assert assert_type(cloud.points(), NDArray[numpy.float32]).dtype == numpy.float32
        colours = assert_type(cloud.colours(), Optional[NDArray[numpy.uint8]])
        assert colours is not None and colours.dtype == numpy.uint8
        assert isinstance(assert_type(cloud.valid_count, int), int)

        with orvo_openni.Recorder(context, recording) as recorder:
            recorder.add_node(depth)
            recorder.add_node(image, orvo_openni.Codec.JPEG)
            recorder.record()
            assert isinstance(assert_type(recorder.file_name, str), str)

    with orvo_openni.open_recording(recording) as played:
        player = orvo_openni.Player.find(played)
        depth = orvo_openni.DepthGenerator.find(played)
        nodes = assert_type(player.nodes(), List[Tuple[str, orvo_openni.NodeType]])
        assert all(isinstance(name, str) and isinstance(kind, orvo_openni.NodeType) for name, kind in nodes)
        assert isinstance(assert_type(player.number_of_frames(depth), int), int)
        assert isinstance(assert_type(player.is_end_of_file, bool), bool)
        assert isinstance(assert_type(player.playback_speed, float), float)
        for recorded in player.frames(depth):
            assert isinstance(assert_type(recorded, orvo_openni.DepthFrame), orvo_openni.DepthFrame)
        player.seek_to_frame(depth, 0)
        for timestamp in player.frames():
            assert isinstance(assert_type(timestamp, int), int)

"""Frames as numpy arrays: what the C++ API reads, and valid for as long as Python holds them."""

import copy
import gc
import pickle

import numpy
import pytest

import orvo_openni


def read_all(context):
    depth = orvo_openni.DepthGenerator.find(context)
    image = orvo_openni.ImageGenerator(context)
    scene = orvo_openni.SceneAnalyzer(context)
    return depth, image, scene


def test_arrays_equal_what_cpp_reads_for_the_same_frame(configuration, reference):
    updates = 4
    expected = reference(configuration, updates)
    seen = []
    with orvo_openni.Context(configuration) as context:
        depth, image, scene = read_all(context)
        context.start()
        for _ in range(updates):
            context.wait_and_update_all()
            d, i, labels = depth.frame(), image.frame(), scene.frame()
            h, w = d.shape
            red, green, blue = (int(v) for v in i[h // 2, w // 2])
            seen.append((d.frame_id, w, h, int(d[h // 2, w // 2]), int(d.sum(dtype=numpy.uint64)),
                         red, green, blue, int(labels.sum(dtype=numpy.uint64))))
    assert seen == expected


def test_frame_types_shapes_and_attributes(context):
    depth, image, scene = read_all(context)
    context.wait_and_update_all()
    mode = depth.map_output_mode
    cases = [  # (frame, class, dtype, shape)
        (depth.frame(), orvo_openni.DepthFrame, numpy.uint16, (mode.height, mode.width)),
        (image.frame(), orvo_openni.ImageFrame, numpy.uint8, (mode.height, mode.width, 3)),
        (scene.frame(), orvo_openni.LabelFrame, numpy.uint16, (mode.height, mode.width)),
    ]
    for frame, kind, dtype, shape in cases:
        assert isinstance(frame, kind) and isinstance(frame, numpy.ndarray)
        assert frame.dtype == dtype and frame.shape == shape
        assert frame.frame_id == frame.description.frame_id >= 1
        assert frame.timestamp == frame.description.timestamp
        assert (frame.description.width, frame.description.height) == (mode.width, mode.height)
    assert cases[1][0].description.pixel_format == orvo_openni.PixelFormat.RGB24
    assert cases[0][0].max_depth == 10000
    # A slice keeps what the frame says about itself.
    assert cases[0][0][10:20].frame_id == cases[0][0].frame_id


def test_output_modes_compare_by_value_and_unequal_to_anything_else(context):
    depth = orvo_openni.DepthGenerator.find(context)
    mode = depth.map_output_mode
    assert mode in depth.supported_map_output_modes
    assert mode == orvo_openni.MapOutputMode(mode.width, mode.height, mode.frames_per_second)
    assert mode != orvo_openni.MapOutputMode(mode.width, mode.height, mode.frames_per_second + 1)
    # Another kind of object is unequal, not a TypeError: a list or dict holding None finds nothing.
    for other in (None, 640, (mode.width, mode.height, mode.frames_per_second), "640x480"):
        assert mode != other and not mode == other
    assert mode not in [None, "mode"]


def test_arrays_stay_valid_and_unchanged_after_updates_disposal_and_gc(configuration):
    kept = []
    with orvo_openni.Context(configuration) as context:
        depth, image, scene = read_all(context)
        context.start()
        for _ in range(3):
            context.wait_and_update_all()
            frames = (depth.frame(), image.frame(), scene.frame())
            kept.append([(f, f.copy(), f.frame_id) for f in frames])
        views = [frame[::2, ::2] for frame, _, _ in kept[0]]
        # More updates move the nodes on; the framework reuses its buffers.
        for _ in range(5):
            context.wait_and_update_all()
        assert depth.frame().frame_id > kept[-1][0][2]
    del depth, image, scene, context
    gc.collect()
    # Garbage made and collected over freed memory would show here.
    churn = [numpy.full((480, 640), 0xABCD, numpy.uint16) for _ in range(20)]
    del churn
    gc.collect()
    for update, frames in enumerate(kept):
        for frame, snapshot, frame_id in frames:
            assert frame.frame_id == frame_id == update + 1
            numpy.testing.assert_array_equal(frame, snapshot)
    for view, (frame, _, _) in zip(views, kept[0]):
        numpy.testing.assert_array_equal(view, frame[::2, ::2])


def test_frames_differ_from_update_to_update(context):
    depth, _, _ = read_all(context)
    context.wait_and_update_all()
    first = depth.frame()
    context.wait_and_update_all()
    second = depth.frame()
    assert second.frame_id == first.frame_id + 1
    assert second.timestamp > first.timestamp


def test_a_frame_read_after_disposal_raises(configuration):
    with orvo_openni.Context(configuration) as context:
        depth, image, scene = read_all(context)
        context.start()
        context.wait_and_update_all()
    for node in (depth, image, scene):
        with pytest.raises(orvo_openni.OpenNIError, match="disposed"):
            node.frame()


def test_pickled_and_copied_frames_keep_what_they_say_about_themselves(context):
    depth, image, scene = read_all(context)
    context.wait_and_update_all()
    context.wait_and_update_all()
    for frame in (depth.frame(), image.frame(), scene.frame(), depth.frame()[10:20, ::2]):
        attributes = {name: getattr(frame, name) for name in ("frame_id", "timestamp", "description", "max_depth")
                      if hasattr(frame, name)}
        assert attributes["frame_id"] >= 1 and attributes["timestamp"] > 0
        copies = [pickle.loads(pickle.dumps(frame, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
        for again in copies + [copy.deepcopy(frame), copy.copy(frame)]:
            assert type(again) is type(frame)
            numpy.testing.assert_array_equal(again, frame)
            assert again.frame_id == frame.frame_id and again.timestamp == frame.timestamp
            assert getattr(again, "max_depth", None) == attributes.get("max_depth")
            assert pickle.dumps(again.description) == pickle.dumps(frame.description)
            assert (again.description.width, again.description.frame_id, again.description.pixel_format) == (
                frame.description.width, frame.description.frame_id, frame.description.pixel_format)


def test_every_frame_copy_is_freed_with_its_last_array(configuration):
    alive = orvo_openni._orvo_openni._frame_copies_alive
    gc.collect()
    before = alive()
    with orvo_openni.Context(configuration) as context:
        depth, image, scene = read_all(context)
        context.start()
        for _ in range(10):
            context.wait_and_update_all()
            frames = [depth.frame(), image.frame(), scene.frame()]
            view = frames[0][::2]
        assert alive() == before + 3  # the last update's, the view keeps its frame's
        del frames
        assert alive() == before + 1
    del view
    gc.collect()
    assert alive() == before

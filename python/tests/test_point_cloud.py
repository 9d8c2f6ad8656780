"""The point cloud: (H, W, 3) float32 millimetres with NaN where there is no depth, optional colours."""

import numpy
import pytest

import orvo_openni

from conftest import repeating_on_another_thread


def test_points_follow_the_depth_frame_and_stay_after_disposal(configuration, tmp_path):
    cloud = orvo_openni.PointCloud()
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        context.start()
        context.wait_and_update_all()
        frame = depth.frame()
        cloud.compute(depth)
        points = cloud.points()
    assert points.shape == frame.shape + (3,) and points.dtype == numpy.float32
    assert cloud.colours() is None and cloud.frame_id == frame.frame_id
    no_depth = frame == 0
    assert numpy.isnan(points[no_depth]).all()
    assert (points[~no_depth][:, 2] == frame[~no_depth]).all()  # z is the depth, in mm
    assert cloud.valid_count == int((~no_depth).sum()) > 0
    # Left of the centre is negative x, above it positive y.
    h, w = frame.shape
    valid = ~no_depth
    assert (points[:, : w // 4][valid[:, : w // 4]][:, 0] < 0).all()
    assert (points[: h // 4][valid[: h // 4]][:, 1] > 0).all()
    cloud.write_ply(tmp_path / "cloud.ply")
    assert (tmp_path / "cloud.ply").read_bytes().startswith(b"ply\nformat binary_little_endian")
    with pytest.raises(orvo_openni.OpenNIError) as raised:
        cloud.write_ply(tmp_path / "missing" / "cloud.ply")
    assert "cloud.ply" in str(raised.value)


def test_colours_come_from_the_registered_image(context):
    depth = orvo_openni.DepthGenerator.find(context)
    image = orvo_openni.ImageGenerator.find(context)
    cloud = orvo_openni.PointCloud()
    context.wait_and_update_all()
    with pytest.raises(ValueError):
        cloud.compute(depth, image)  # not registered to the image yet
    depth.set_view_point(image)
    context.wait_and_update_all()
    cloud.compute(depth, image)
    colours = cloud.colours()
    picture = image.frame()
    assert colours.shape == picture.shape and colours.dtype == numpy.uint8
    assert (colours == picture).all()
    with pytest.raises(TypeError):
        cloud.compute(depth, depth)


def test_a_cloud_of_a_disposed_context_raises(configuration):
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
    with pytest.raises(orvo_openni.OpenNIError):
        orvo_openni.PointCloud().compute(depth)


def test_points_read_while_another_thread_computes_are_whole(configuration):
    # compute() releases the interpreter lock: a cloud computed alternately from two resolutions
    # while another thread reads it gives, at every read, the arrays of one whole computation.
    with orvo_openni.Context(configuration) as large, orvo_openni.Context(configuration) as small:
        depths = [orvo_openni.DepthGenerator.find(large), orvo_openni.DepthGenerator.find(small)]
        depths[1].map_output_mode = orvo_openni.MapOutputMode(320, 240, 30)
        for context in (large, small):
            context.start()
            context.wait_and_update_all()
        cloud = orvo_openni.PointCloud()
        cloud.compute(depths[0])
        shapes = set()

        def read():
            points, colours = cloud.points(), cloud.colours()
            shapes.add(points.shape)
            assert colours is None and cloud.valid_count >= 0

        with repeating_on_another_thread(read):
            for step in range(200):
                cloud.compute(depths[step % 2])
    assert shapes <= {(480, 640, 3), (240, 320, 3)}

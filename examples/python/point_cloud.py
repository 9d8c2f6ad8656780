#!/usr/bin/env python3
"""Saves the coloured point cloud of one frame with Open3D (Debian:
python3-open3d), then reads the file back.

    python3 point_cloud.py CONFIGURATION.xml OUT.ply

The library's PointCloud gives the points (real-world mm, NaN where the
sensor has no depth) and their colours as numpy arrays; Open3D takes the
valid ones as float64. Open3D needs no display for this.
"""

import sys

import numpy
import open3d

import orvo_openni


def main(configuration: str, path: str) -> None:
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator.find(context)
        depth.set_view_point(image)  # so that each depth pixel has its colour
        context.start()
        context.wait_and_update_all()
        cloud = orvo_openni.PointCloud()
        cloud.compute(depth, image)
    points, colours = cloud.points(), cloud.colours()  # copies: valid after disposal
    assert colours is not None  # computed with an image
    valid = ~numpy.isnan(points[..., 2])
    o3d_cloud = open3d.geometry.PointCloud()
    o3d_cloud.points = open3d.utility.Vector3dVector(points[valid].astype(numpy.float64))
    o3d_cloud.colors = open3d.utility.Vector3dVector(colours[valid].astype(numpy.float64) / 255)
    if not open3d.io.write_point_cloud(path, o3d_cloud):
        sys.exit(f"Open3D could not write {path}")
    print(f"wrote {len(o3d_cloud.points)} points to {path} with Open3D")
    back = open3d.io.read_point_cloud(path)
    if len(back.points) != len(o3d_cloud.points):
        sys.exit(f"{path} holds {len(back.points)} points, not {len(o3d_cloud.points)}")
    print(f"read back {len(back.points)} points, centre {numpy.asarray(back.get_center()).round(0).tolist()} mm")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Saves the coloured point cloud of one frame: with Open3D when it is
installed (Debian: python3-open3d), otherwise as a PLY file written by the
library.

    python3 point_cloud.py CONFIGURATION.xml OUT.ply
"""

import sys

import numpy

import orvo_openni


def main(configuration, path):
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator.find(context)
        depth.set_view_point(image)  # so that each depth pixel has its colour
        context.start()
        context.wait_and_update_all()
        cloud = orvo_openni.PointCloud()
        cloud.compute(depth, image)
    points, colours = cloud.points(), cloud.colours()  # copies: valid after disposal
    valid = ~numpy.isnan(points[..., 2])
    try:
        import open3d
    except ImportError:
        cloud.write_ply(path)
        print(f"wrote {int(valid.sum())} points to {path} (without Open3D)")
        return
    o3d_cloud = open3d.geometry.PointCloud()
    o3d_cloud.points = open3d.utility.Vector3dVector(points[valid].astype(numpy.float64))
    o3d_cloud.colors = open3d.utility.Vector3dVector(colours[valid].astype(numpy.float64) / 255)
    open3d.io.write_point_cloud(path, o3d_cloud)
    print(f"wrote {len(o3d_cloud.points)} points to {path} with Open3D")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

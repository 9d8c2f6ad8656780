#!/usr/bin/env python3
"""Records some frames of a sensor, then plays them back: stepping, a seek,
and a loop that ends at the end of the recording.

    python3 record_and_replay.py CONFIGURATION.xml OUT.oni [FRAMES]
"""

import sys

import orvo_openni


def record(configuration: str, path: str, frames: int) -> None:
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator.find(context)
        context.start()
        context.wait_and_update_all()
        with orvo_openni.Recorder(context, path) as recorder:  # the file is complete when the block ends
            recorder.add_node(depth)
            recorder.add_node(image, orvo_openni.Codec.JPEG)
            recorder.record()
            for _ in range(frames - 1):
                context.wait_and_update_all()
    print(f"recorded {frames} frames to {path}")


def replay(path: str) -> None:
    with orvo_openni.open_recording(path) as context:
        player = orvo_openni.Player.find(context)
        depth = orvo_openni.DepthGenerator.find(context)
        player.playback_speed = 0  # as fast as possible
        print("nodes:", ", ".join(f"{name} ({kind.name}, {player.number_of_frames(name)} frames)"
                                  for name, kind in player.nodes()))
        ends = player.on_end_of_file(lambda: print("end of the recording"))
        for frame in player.frames(depth):  # plays once, ends at the end
            valid = frame[frame > 0]
            print(f"frame {frame.frame_id} at {frame.timestamp / 1e6:.3f} s: median depth "
                  f"{int(sorted(valid)[len(valid) // 2]) if valid.size else 0} mm")
        player.seek_to_frame(depth, 0, orvo_openni.SeekOrigin.END)
        context.wait_and_update_all()
        print(f"after seeking to the last frame: frame {depth.frame().frame_id}")
        ends.unsubscribe()


if __name__ == "__main__":
    record(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 30)
    replay(sys.argv[2])

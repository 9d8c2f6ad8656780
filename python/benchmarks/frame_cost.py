"""Cost per frame of reading frames into numpy, on the free-running virtual sensor.

    OPEN_NI_INSTALL_PATH=build/python/tests/sensor PYTHONPATH=build/python \\
        /usr/bin/python3 python/benchmarks/frame_cost.py build/python/tests/sensor/VirtualSensor.xml

Prints microseconds per call of each frame() (a copy that the array owns),
the bare memory copy of the same bytes, and the difference: what a view that
shares the framework's buffer would still cost (locking, the numpy object, the
attributes). Compare with the C++ view in docs/performance.md (about 0.02 us).
"""

import sys
import time
from typing import Callable, Tuple, Union

import numpy

import orvo_openni


def per_call(function: Callable[[], object], repeat: int) -> float:
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(repeat):
            function()
        best = min(best, (time.perf_counter() - start) / repeat)
    return best * 1e6


def main(configuration: str, repeat: int = 2000) -> None:
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator(context)
        scene = orvo_openni.SceneAnalyzer(context)
        context.start()
        context.wait_and_update_all()
        print(f"{'frame':<14}{'frame() us':>12}{'memcpy us':>12}{'rest us':>10}")
        nodes: Tuple[Tuple[str, Union[orvo_openni.DepthGenerator, orvo_openni.ImageGenerator,
                                      orvo_openni.SceneAnalyzer]], ...] = (
            ("depth", depth), ("image RGB", image), ("labels", scene))
        for name, node in nodes:
            sample = node.frame()
            source = numpy.array(sample)
            target = numpy.empty_like(source)
            whole = per_call(node.frame, repeat)
            copy = per_call(lambda: numpy.copyto(target, source), repeat)
            print(f"{name:<14}{whole:>12.1f}{copy:>12.1f}{whole - copy:>10.1f}")
        def update_and_read() -> None:
            context.wait_and_update_all()
            depth.frame(), image.frame(), scene.frame()

        loop = per_call(update_and_read, 200)
        print(f"update + three frames: {loop:.0f} us ({1e6 / loop:.0f} frames per second)")


if __name__ == "__main__":
    main(sys.argv[1])

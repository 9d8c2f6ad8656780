"""The frame classes: numpy arrays that carry what the frame says about itself."""

import numpy


def _map_description(*fields):
    """A MapDescription from its fields: how a pickled one comes back."""
    from ._orvo_openni import _map_description as make

    return make(*fields)


class Frame(numpy.ndarray):
    """A frame as a numpy array that owns its pixels.

    Attributes: ``frame_id`` (the node's frame counter), ``timestamp``
    (microseconds, on the node's clock) and ``description`` (the framework's
    MapDescription). Slices and views of a frame keep them; the pixels stay
    valid and unchanged whatever happens to the node or context later. A
    pickled frame (or a copy.deepcopy) keeps them too.
    """

    frame_id = 0
    timestamp = 0
    description = None

    def __array_finalize__(self, obj):
        if obj is None:
            return
        self.frame_id = getattr(obj, "frame_id", 0)
        self.timestamp = getattr(obj, "timestamp", 0)
        self.description = getattr(obj, "description", None)

    # numpy pickles an array's pixels only; the attributes go beside them.
    def __reduce__(self):
        rebuild, arguments, state = super().__reduce__()
        return rebuild, arguments, (state, dict(vars(self)))

    def __setstate__(self, state):
        pixels, attributes = state
        super().__setstate__(pixels)
        vars(self).update(attributes)


class DepthFrame(Frame):
    """A depth frame: (height, width) uint16 in millimetres, 0 where there is no reading.

    ``max_depth`` is the largest depth the node can give, in millimetres.
    """

    max_depth = 0

    def __array_finalize__(self, obj):
        super().__array_finalize__(obj)
        if obj is not None:
            self.max_depth = getattr(obj, "max_depth", 0)


class ImageFrame(Frame):
    """An image frame: (height, width, 3) uint8 for RGB24 (see ImageGenerator.frame for the other formats)."""


class LabelFrame(Frame):
    """A label frame: (height, width) uint16, the user id at each pixel and 0 elsewhere."""

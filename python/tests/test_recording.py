"""Recording and replay: the recorder as a context manager, stepping, seeks, the end of the
recording as an event, an exception and the end of a for loop, damaged recordings."""

import pytest

import orvo_openni

from conftest import FRAMES


@pytest.fixture
def played(recorded):
    path, live = recorded
    with orvo_openni.open_recording(path) as context:
        player = orvo_openni.Player.find(context)
        player.playback_speed = 0
        player.repeat = False
        yield context, player, orvo_openni.DepthGenerator.find(context), live


def played_pixels(frame):
    return int(frame.sum(dtype="uint64"))


def test_stepping_delivers_every_recorded_frame_then_the_end(played):
    context, player, depth, live = played
    ends = []
    player.on_end_of_file(lambda: ends.append(player.current_frame(depth)))
    assert player.number_of_frames(depth) == FRAMES == player.number_of_frames(player.nodes()[0][0])
    assert {node_type for _, node_type in player.nodes()} == {orvo_openni.NodeType.DEPTH,
                                                             orvo_openni.NodeType.IMAGE}
    played_frames = []
    for number in range(1, FRAMES + 1):
        context.wait_and_update_all()
        assert player.current_frame(depth) == number
        played_frames.append(depth.frame())
    assert [(f.timestamp, played_pixels(f)) for f in played_frames] == [
        (f.timestamp - live[0].timestamp, played_pixels(f)) for f in live]
    assert [f.frame_id for f in played_frames] == list(range(1, FRAMES + 1))
    with pytest.raises(orvo_openni.EndOfFileError) as raised:
        context.wait_and_update_all()
    assert raised.value.status == 0x00010020
    assert player.is_end_of_file and ends == [FRAMES]


# (origin, offset, frame delivered next); seeks are clamped to the recording.
FRAME_SEEKS = [
    (orvo_openni.SeekOrigin.SET, 4, 4),
    (orvo_openni.SeekOrigin.SET, 1, 1),
    (orvo_openni.SeekOrigin.END, 0, FRAMES),
    (orvo_openni.SeekOrigin.END, -2, FRAMES - 2),
    (orvo_openni.SeekOrigin.CURRENT, 2, 4),  # from frame 2
    (orvo_openni.SeekOrigin.SET, 100, FRAMES),
    (orvo_openni.SeekOrigin.SET, -5, 1),
]


@pytest.mark.parametrize("origin, offset, expected", FRAME_SEEKS)
def test_a_frame_seek_delivers_the_frame_sought(played, origin, offset, expected):
    context, player, depth, live = played
    context.wait_and_update_all()
    context.wait_and_update_all()
    player.seek_to_frame(depth, offset, origin)
    context.wait_and_update_all()
    frame = depth.frame()
    assert player.current_frame(depth) == expected == frame.frame_id
    assert played_pixels(frame) == played_pixels(live[expected - 1])


def test_timestamp_seeks_and_seeks_after_the_end(played):
    context, player, depth, live = played
    for _ in player.frames():
        pass
    assert player.is_end_of_file
    for number in (3, 1, FRAMES, 2):
        player.seek_to_timestamp(live[number - 1].timestamp - live[0].timestamp)
        assert not player.is_end_of_file
        context.wait_and_update_all()
        assert depth.frame().frame_id == number
    player.seek_to_timestamp(0, orvo_openni.SeekOrigin.END)
    context.wait_and_update_all()
    assert depth.frame().frame_id == FRAMES


def test_a_for_loop_over_the_frames_ends_at_the_end(played):
    context, player, depth, live = played
    player.repeat = True  # frames() plays once whatever repeat was
    context.wait_and_update_all()
    frames = list(player.frames(depth))
    assert [f.frame_id for f in frames] == list(range(2, FRAMES + 1))
    assert not player.repeat and player.is_end_of_file
    assert list(player.frames()) == []  # at the end: nothing more
    player.seek_to_frame(depth, 1)
    assert len(list(player.frames())) == FRAMES


def test_a_for_loop_over_the_frames_raises_other_failures(played):
    # Only the end of the recording ends the loop; a failure of another kind (here the context
    # disposed under it, as another thread may) raises.
    context, player, depth, _ = played
    frames = player.frames(depth)
    assert next(frames).frame_id == 1
    context.dispose()
    with pytest.raises(orvo_openni.OpenNIError, match="disposed"):
        next(frames)


def test_threads_unsubscribing_at_once_all_return_after_the_callback(played):
    # Four threads unsubscribe while the end-of-file callback runs on the updating thread: none
    # returns before the callback has finished. The callback holds on until one of them returns
    # (the fault) or, after all four have called unsubscribe (seen by a profile hook), for a
    # while: a bound that passes the test, never fails it.
    import threading

    context, player, depth, _ = played
    player.repeat = True
    inside, called, returned, stop = (threading.Event() for _ in range(4))
    running, calls, returns = [], [], []

    def callback():
        running.append(True)
        inside.set()
        called.wait()
        returned.wait(timeout=2)
        running.pop()

    subscription = player.on_end_of_file(callback)

    def loop():
        while not stop.is_set():
            context.wait_and_update_all()

    def hook(frame, event, function):
        if event == "c_call" and getattr(function, "__name__", "") == "unsubscribe":
            calls.append(1)
            if len(calls) == 4:
                called.set()

    def unsubscribe():
        subscription.unsubscribe()
        returns.append(bool(running))
        returned.set()

    updater = threading.Thread(target=loop)
    updater.start()
    try:
        inside.wait()
        unsubscribers = [threading.Thread(target=unsubscribe) for _ in range(4)]
        threading.setprofile(hook)  # for the threads started from now on
        try:
            for thread in unsubscribers:
                thread.start()
            for thread in unsubscribers:
                thread.join()
        finally:
            threading.setprofile(None)
    finally:
        called.set()
        stop.set()
        updater.join()
    assert returns == [False] * 4


def test_bad_player_arguments(played):
    context, player, depth, _ = played
    with pytest.raises(ValueError):
        player.playback_speed = -1.0
    with pytest.raises(ValueError):
        player.number_of_frames("no such node")
    with pytest.raises(TypeError):
        player.current_frame(42)


def test_bad_recorder_arguments_are_refused(tmp_path, configuration):
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        for name in ("", "x.txt", "a\0b.oni"):
            with pytest.raises(ValueError):
                orvo_openni.Recorder(context, tmp_path / name if name else name)
        with pytest.raises(orvo_openni.OpenNIError) as raised:
            orvo_openni.Recorder(context, tmp_path / "missing folder" / "x.oni")
        assert "missing folder" in str(raised.value)
        with orvo_openni.Recorder(context, tmp_path / "one.oni") as recorder:
            recorder.add_node(depth)
            with pytest.raises(ValueError):
                recorder.add_node(depth)
            with pytest.raises(ValueError):
                recorder.add_node(depth, orvo_openni.Codec.JPEG)


@pytest.mark.parametrize("damage", ["garbage", "cut"])
def test_a_damaged_recording_raises_naming_the_file(tmp_path, recorded, damage):
    bad = tmp_path / "x.oni"
    whole = recorded[0].read_bytes()
    bad.write_bytes(b"not a recording at all" if damage == "garbage" else whole[: len(whole) // 2])
    with pytest.raises(orvo_openni.OpenNIError) as raised:
        orvo_openni.open_recording(bad)
    assert str(bad) in str(raised.value)


def test_a_recorder_dropped_while_another_thread_updates_leaves_a_complete_file(tmp_path, configuration):
    # Dropping the recorder completes the file; it is destroyed under the context's lock, never
    # during an update on the other thread.
    import gc
    import threading

    path = tmp_path / "dropped.oni"
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        context.start()
        recorder = orvo_openni.Recorder(context, path)
        recorder.add_node(depth)
        stop, errors = threading.Event(), []

        def update():
            try:
                while not stop.is_set():
                    context.wait_and_update_all()
            except Exception as error:  # noqa: BLE001 - handed to the test
                errors.append(error)

        updater = threading.Thread(target=update)
        updater.start()
        try:
            while orvo_openni.DepthGenerator.find(context).frame().frame_id < 5:
                pass
            del recorder
            gc.collect()
            first = depth.frame().frame_id
            while depth.frame().frame_id < first + 3:
                pass
        finally:
            stop.set()
            updater.join()
        assert not errors
    with orvo_openni.open_recording(path) as played:
        assert orvo_openni.Player.find(played).number_of_frames("Depth") >= 1


def test_a_recording_being_played_is_not_recorded_over(recorded, configuration):
    path, live = recorded
    with orvo_openni.open_recording(path) as played, orvo_openni.Context(configuration) as other:
        for context in (played, other):
            with pytest.raises(orvo_openni.OpenNIError, match="a player has it open"):
                orvo_openni.Recorder(context, path)
        played.wait_and_update_all()
    with orvo_openni.open_recording(path) as again:
        depth = orvo_openni.DepthGenerator.find(again)
        assert orvo_openni.Player.find(again).number_of_frames(depth) == FRAMES

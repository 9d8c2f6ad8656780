"""Typed errors: the framework's status in OpenNIError, ValueError and IndexError for bad arguments."""

import pytest

import orvo_openni


@pytest.mark.parametrize(
    "make, kind, status, text",
    [
        (lambda tmp: orvo_openni.Context(tmp / "missing.xml"), orvo_openni.OpenNIError, 0x00020004, "File not found!"),
        (lambda tmp: orvo_openni.Context(tmp), orvo_openni.OpenNIError, 0x00010014, "The file is corrupted!"),
        (lambda tmp: orvo_openni.Context("a\0b.xml"), ValueError, None, None),
        (lambda tmp: orvo_openni.open_recording(tmp / "missing.oni"), orvo_openni.OpenNIError, None, None),
        (lambda tmp: orvo_openni.Context.open_recording(""), ValueError, None, None),
        (lambda tmp: orvo_openni.ImageGenerator(orvo_openni.Context()), orvo_openni.OpenNIError, None, None),
    ],
    ids=["missing configuration", "folder as configuration", "NUL in path", "missing recording",
         "empty recording name", "no image node"],
)
def test_failures_raise_typed_errors(tmp_path, make, kind, status, text):
    with pytest.raises(kind) as raised:
        make(tmp_path)
    if kind is orvo_openni.OpenNIError:
        assert isinstance(raised.value, RuntimeError)
        if status is not None:
            assert raised.value.status == status
            assert raised.value.text == text
            assert str(raised.value) == f"{status:08X}: {text}"


@pytest.mark.parametrize(
    "call",
    [
        lambda: orvo_openni.DepthGenerator(None),
        lambda: orvo_openni.DepthGenerator.find(None),
        lambda: orvo_openni.ImageGenerator(None),
        lambda: orvo_openni.ImageGenerator.find(None),
        lambda: orvo_openni.SceneAnalyzer(None),
        lambda: orvo_openni.UserGenerator(None),
        lambda: orvo_openni.UserGenerator.find(None),
        lambda: orvo_openni.Player(None),
        lambda: orvo_openni.Player.find(None),
        lambda: orvo_openni.Recorder(None, "x.oni"),
        lambda: orvo_openni.PointCloud().compute(None),
    ],
    ids=["DepthGenerator", "DepthGenerator.find", "ImageGenerator", "ImageGenerator.find", "SceneAnalyzer",
         "UserGenerator", "UserGenerator.find", "Player", "Player.find", "Recorder", "PointCloud.compute"],
)
def test_none_for_a_context_or_node_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_a_missing_recording_names_the_file(tmp_path):
    missing = tmp_path / "missing.oni"
    with pytest.raises(orvo_openni.OpenNIError) as raised:
        orvo_openni.open_recording(missing)
    assert str(missing) in str(raised.value)
    assert raised.value.status is None and raised.value.text == str(raised.value)


def test_a_disposed_context_raises_for_every_operation(configuration):
    context = orvo_openni.Context(configuration)
    depth = orvo_openni.DepthGenerator.find(context)
    context.dispose()
    context.dispose()  # a second disposal does nothing
    assert context.is_disposed
    for call in (context.start, context.wait_and_update_all, depth.frame, lambda: depth.map_output_mode,
                 lambda: orvo_openni.DepthGenerator(context)):
        with pytest.raises(orvo_openni.OpenNIError):
            call()


def test_the_context_is_disposed_when_the_with_block_raises(configuration):
    with pytest.raises(KeyError):
        with orvo_openni.Context(configuration) as context:
            raise KeyError("inside")
    assert context.is_disposed


def test_a_refused_output_mode_raises_with_the_status(context):
    depth = orvo_openni.DepthGenerator.find(context)
    with pytest.raises(orvo_openni.OpenNIError) as raised:
        depth.map_output_mode = orvo_openni.MapOutputMode(123, 45, 7)
    assert raised.value.status is not None


def test_a_wait_that_times_out_raises_wait_timeout(configuration):
    # A node made after generation started does not generate until it is started again.
    with orvo_openni.Context() as context:
        context.start()
        orvo_openni.DepthGenerator(context)
        with pytest.raises(orvo_openni.WaitTimeoutError) as raised:
            context.wait_and_update_all()
        assert raised.value.status == 0x00010017
        assert isinstance(raised.value, orvo_openni.OpenNIError)

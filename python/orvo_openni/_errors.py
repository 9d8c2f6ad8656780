"""The exceptions of orvo_openni."""

from typing import Optional


class OpenNIError(RuntimeError):
    """A failure that the framework or the library reported.

    ``status`` is the framework's status code (an int, such as 0x00020004 for
    a missing file), or None when the failure carries none (a file that is
    not a recording, a disposed context, ...); ``text`` is the framework's
    description of the status, or the whole message when there is no status.
    """

    def __init__(self, message: str, status: Optional[int] = None, text: Optional[str] = None) -> None:
        super().__init__(message)
        self.status = status
        self.text = message if text is None else text


class WaitTimeoutError(OpenNIError):
    """A wait for new data that timed out (status 0x00010017): no node brought a frame in time."""


class EndOfFileError(OpenNIError):
    """An update that found the end of a recording played without repeat (status 0x00010020)."""

"""A recorder's float32 output, read with every read stamped by its arrival
time and the running frame count. A sample cannot arrive before it was
recorded, so the recording's clock (the time of frame 0) is the earliest
arrival - count/rate over all reads; a frame's time then leaves out the
delay of its delivery."""
import os
import select
import struct
import time


class StampedRecording:
    def __init__(self, stream, channels):
        self.stream, self.channels = stream, channels
        self.data, self.stamps = bytearray(), []

    def frames(self):
        return len(self.data) // (4 * self.channels)

    def pump(self, until):
        """Reads what arrives until the monotonic time `until`, or the end of the stream."""
        while time.monotonic() < until:
            ready, _, _ = select.select([self.stream], [], [], max(0, until - time.monotonic()))
            if not ready:
                return
            got = os.read(self.stream.fileno(), 65536)
            if not got:
                return
            self.data.extend(got)
            self.stamps.append((time.monotonic(), self.frames()))

    def first_channel(self):
        whole = len(self.data) // 4
        return struct.unpack(f"<{whole}f", bytes(self.data[:whole * 4]))[::self.channels]

    def onset(self, start=0, level=0.01):
        """The first frame from `start` on whose first channel is above `level` (-40 dBFS); None if none."""
        samples = self.first_channel()
        return next((i for i in range(start, len(samples)) if abs(samples[i]) > level), None)

    def clock(self, rate):
        return min(t - count / rate for t, count in self.stamps)

    def arrival(self, frame):
        return next(t for t, count in self.stamps if count > frame)

#!/usr/bin/env python3
"""A loopback TCP forwarder that behaves like one long link.

Every connection accepted on the listening port is forwarded to TARGET, and
the bytes of all connections in one direction share one link: they are
queued in arrival order, leave at RATE bits per second, and arrive DELAY ms
later. Each connection keeps at most WINDOW bytes on the link unacknowledged
(a TCP window: a byte counts until its acknowledgement would be back, one
more DELAY after it arrived), so a single stream needs WINDOW / round trip
or more to fill the link, as on a real one.

Prints "listening on 127.0.0.1:PORT" once it accepts, then serves until
killed. Standard library only.

usage: link_proxy.py --target HOST:PORT --rate-mbit R --delay-ms D [--window-kib W] [--port P]
"""
import argparse
import asyncio
import sys
import time

PIECE = 64 * 1024


class Link:
    """One direction of the link, shared by all connections."""

    def __init__(self, bytes_per_s, delay_s):
        self.bytes_per_s = bytes_per_s
        self.delay_s = delay_s
        self.free_at = 0.0  # when the last queued byte has left

    def send(self, size, now):
        """When `size` bytes queued now arrive at the far end."""
        start = max(now, self.free_at)
        self.free_at = start + size / self.bytes_per_s
        return self.free_at + self.delay_s


async def pump(reader, writer, link, window, loop):
    in_flight = 0
    credit = asyncio.Event()
    credit.set()
    done_writing = asyncio.Event()
    pending = 0  # deliveries scheduled but not yet written
    closed = False

    def deliver(data, last):
        nonlocal pending
        pending -= 1
        if not writer.is_closing():
            if data:
                writer.write(data)
            elif last:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
        if pending == 0 and closed:
            done_writing.set()

    def acknowledge(size):
        nonlocal in_flight
        in_flight -= size
        if in_flight < window:
            credit.set()

    try:
        while True:
            await credit.wait()
            data = await reader.read(min(PIECE, max(window - in_flight, 1)))
            now = loop.time()
            arrive = link.send(len(data), now) if data else max(now, link.free_at) + link.delay_s
            pending += 1
            loop.call_at(arrive, deliver, data, not data)
            if not data:
                break
            in_flight += len(data)
            loop.call_at(arrive + link.delay_s, acknowledge, len(data))
            if in_flight >= window:
                credit.clear()
    except (ConnectionError, OSError):
        pass
    closed = True
    if pending == 0:
        done_writing.set()
    await done_writing.wait()


async def serve(args):
    host, port = args.target.rsplit(":", 1)
    bytes_per_s = args.rate_mbit * 1e6 / 8
    delay_s = args.delay_ms / 1000.0
    up = Link(bytes_per_s, delay_s)    # client to target
    down = Link(bytes_per_s, delay_s)  # target to client
    window = args.window_kib * 1024
    loop = asyncio.get_running_loop()

    async def handle(client_reader, client_writer):
        try:
            target_reader, target_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        # The connection's set-up costs a round trip on the link too.
        await asyncio.sleep(2 * delay_s)
        await asyncio.gather(pump(client_reader, target_writer, up, window, loop),
                             pump(target_reader, client_writer, down, window, loop))
        for w in (client_writer, target_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port, limit=PIECE)
    print("listening on 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--rate-mbit", type=float, required=True)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--window-kib", type=int, default=16384)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

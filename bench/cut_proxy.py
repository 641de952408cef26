#!/usr/bin/env python3
"""A TCP proxy that loses, holds or slows connections, for bench/link.sh and bench/mirrors.sh.

Usage: cut_proxy.py [--host ADDR] [--hold] [--rate BYTES_PER_S]
                    LISTEN_PORT TARGET_PORT CUT_BYTES REPORT_FILE

Listens on ADDR:LISTEN_PORT (ADDR 127.0.0.1 unless --host) and forwards every connection, both
ways, to ADDR:TARGET_PORT. The first connection that has forwarded CUT_BYTES bytes from the server
to the client is closed there, both sides, as a lost connection would be (the client gets exactly
CUT_BYTES on it); every other connection, before or after, passes untouched. CUT_BYTES "none"
cuts nothing.

--hold: instead of closing it, the connection that reaches CUT_BYTES is held open with nothing
  more sent to the client, as a server that hangs in the middle of an answer; from then on the
  whole source hangs: every connection, open or new, gets nothing more from the server (a new one
  is accepted and its bytes read and dropped), until the client closes it.
--rate: what goes from the servers to the clients, all connections together, is paced to
  BYTES_PER_S bytes a second.

Prints "ready" once it listens. On SIGTERM or SIGINT it writes REPORT_FILE, one line:
    SERVER_TO_CLIENT_BYTES CONNECTIONS CUT
CUT being 1 when a connection was closed (or held) at CUT_BYTES, 0 otherwise, and exits.
"""

import argparse
import asyncio
import signal

CHUNK = 256 * 1024
RATE_CHUNK = 16 * 1024  # pieces small enough for a smooth pace


class Proxy:
    def __init__(self, host, target_port, cut_bytes, hold, rate):
        self.host = host
        self.target_port = target_port
        self.cut_bytes = cut_bytes  # None: never
        self.hold = hold
        self.rate = rate  # None: as fast as it comes
        self.free_at = 0.0  # when the paced stream may send its next piece
        self.to_client = 0  # all connections
        self.connections = 0
        self.cut = False
        self.hung = False  # --hold, once CUT_BYTES was reached

    async def handle(self, client_reader, client_writer):
        self.connections += 1
        server_writer = None
        try:
            if not self.hung:
                server_reader, server_writer = await asyncio.open_connection(
                    self.host, self.target_port)
        except OSError:
            client_writer.close()
            return
        if server_writer is None:
            await self.upstream(client_reader, None)  # accepted, never answered
        else:
            upstream = asyncio.ensure_future(self.upstream(client_reader, server_writer))
            # The answer ends the connection: the server closed it, or it was cut here; a held
            # one lasts until the client gives it up.
            await self.downstream(server_reader, client_writer)
            if self.hung:
                await upstream
            upstream.cancel()
        for writer in (client_writer, server_writer):
            if writer is None:
                continue
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass

    async def upstream(self, reader, writer):
        try:
            while chunk := await reader.read(CHUNK):
                if self.hung or writer is None:
                    continue  # read and dropped
                writer.write(chunk)
                await writer.drain()
            if writer is not None and not self.hung:
                writer.write_eof()
        except OSError:
            if writer is not None:
                writer.close()  # the server side ends, and the answer with it

    async def pace(self, size):
        loop = asyncio.get_running_loop()
        now = loop.time()
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        if start > now:
            await asyncio.sleep(start - now)

    async def downstream(self, reader, writer):
        sent = 0
        piece = RATE_CHUNK if self.rate else CHUNK
        try:
            while chunk := await reader.read(piece):
                if self.rate:
                    await self.pace(len(chunk))
                if self.hung:
                    return
                if (not self.cut and self.cut_bytes is not None and
                        sent + len(chunk) >= self.cut_bytes):
                    self.cut = True
                    self.hung = self.hold
                    chunk = chunk[: self.cut_bytes - sent]
                    writer.write(chunk)
                    self.to_client += len(chunk)
                    await writer.drain()
                    return
                writer.write(chunk)
                sent += len(chunk)
                self.to_client += len(chunk)
                await writer.drain()
            writer.write_eof()
        except OSError:
            pass


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--rate", type=int)
    parser.add_argument("listen_port", type=int)
    parser.add_argument("target_port", type=int)
    parser.add_argument("cut_bytes")
    parser.add_argument("report")
    args = parser.parse_args()
    args.cut_bytes = None if args.cut_bytes == "none" else int(args.cut_bytes)
    if args.rate is not None and args.rate <= 0:
        parser.error("--rate takes bytes a second, 1 or more")
    return args


async def main():
    args = arguments()
    proxy = Proxy(args.host, args.target_port, args.cut_bytes, args.hold, args.rate)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    server = await asyncio.start_server(proxy.handle, args.host, args.listen_port)
    print("ready", flush=True)
    await stop.wait()
    server.close()
    with open(args.report, "w") as out:
        out.write(f"{proxy.to_client} {proxy.connections} {int(proxy.cut)}\n")


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/env python3
"""A TCP proxy that loses one connection, for the resume benchmark of bench/link.sh.

Usage: cut_proxy.py LISTEN_PORT TARGET_PORT CUT_BYTES REPORT_FILE

Listens on 127.0.0.1:LISTEN_PORT and forwards every connection, both ways, to
127.0.0.1:TARGET_PORT. The first connection that has forwarded CUT_BYTES bytes from the server to
the client is closed there, both sides, as a lost connection would be (the client gets exactly
CUT_BYTES on it); every other connection, before or after, passes untouched. Prints "ready" once
it listens. On SIGTERM or SIGINT it writes REPORT_FILE, one line:
    SERVER_TO_CLIENT_BYTES CONNECTIONS CUT
CUT being 1 when a connection was closed at CUT_BYTES, 0 otherwise, and exits.
"""

import asyncio
import signal
import sys

CHUNK = 256 * 1024


class Proxy:
    def __init__(self, target_port, cut_bytes):
        self.target_port = target_port
        self.cut_bytes = cut_bytes
        self.to_client = 0  # all connections
        self.connections = 0
        self.cut = False

    async def handle(self, client_reader, client_writer):
        self.connections += 1
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            client_writer.close()
            return
        upstream = asyncio.ensure_future(self.upstream(client_reader, server_writer))
        # The answer ends the connection: the server closed it, or it was cut here.
        await self.downstream(server_reader, client_writer)
        upstream.cancel()
        for writer in (client_writer, server_writer):
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass

    async def upstream(self, reader, writer):
        try:
            while chunk := await reader.read(CHUNK):
                writer.write(chunk)
                await writer.drain()
            writer.write_eof()
        except OSError:
            writer.close()  # the server side ends, and the answer with it

    async def downstream(self, reader, writer):
        sent = 0
        try:
            while chunk := await reader.read(CHUNK):
                if not self.cut and sent + len(chunk) >= self.cut_bytes:
                    self.cut = True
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


async def main():
    listen_port, target_port, cut_bytes = (int(arg) for arg in sys.argv[1:4])
    report = sys.argv[4]
    proxy = Proxy(target_port, cut_bytes)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", listen_port)
    print("ready", flush=True)
    await stop.wait()
    server.close()
    with open(report, "w") as out:
        out.write(f"{proxy.to_client} {proxy.connections} {int(proxy.cut)}\n")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    asyncio.run(main())

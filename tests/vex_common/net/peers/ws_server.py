#!/usr/bin/python3
"""Websocket test server on 127.0.0.1, plain or TLS.

Prints "PORT 127.0.0.1:<port>" once listening. Appends one line per event to
the --log file: "hello" for each TLS ClientHello, "refused" for a ClientHello
it aborts (--fail-first N aborts the first N), "open <path>" for each accepted
websocket handshake. What it does on a connection depends on the path:
  /echo   sends every message back as it came (binary or text)
  /ping   sends a ping, then a binary b"after-ping"
  /text   sends the text "héllo", then the binary b"\\x01\\x02\\x03"
  /close  closes at once
  other   waits for the client to close
"""
import argparse
import asyncio
import ssl
import sys

import websockets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--fail-first", type=int, default=0)
    args = ap.parse_args()

    def log(line):
        with open(args.log, "a") as f:
            f.write(line + "\n")

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        remaining = [args.fail_first]

        def on_hello(sslobj, name, context):
            if remaining[0] > 0:
                remaining[0] -= 1
                log("refused")
                return ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE
            log("hello")
            return None

        ctx.sni_callback = on_hello

    async def handler(ws):
        path = ws.path
        log("open " + path)
        try:
            if path == "/echo":
                async for msg in ws:
                    await ws.send(msg)
            elif path == "/ping":
                await ws.ping(b"p")
                await ws.send(b"after-ping")
                await ws.wait_closed()
            elif path == "/text":
                await ws.send("h\u00e9llo")
                await ws.send(b"\x01\x02\x03")
                await ws.wait_closed()
            elif path == "/close":
                await ws.close()
            else:
                await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass

    async def serve():
        loop = asyncio.get_running_loop()
        # Failed TLS handshakes are expected; keep stderr quiet about them.
        loop.set_exception_handler(lambda loop, context: None)
        async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None) as server:
            port = server.sockets[0].getsockname()[1]
            print("PORT 127.0.0.1:%d" % port, flush=True)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

#!/usr/bin/python3
"""Independent framed-TCP peer for tests: accepts one connection on
127.0.0.1, reads length-prefixed frames (1-4 byte little-endian header, low
two bits = header length - 1) and sends each payload back in the shortest
header form. Prints its port on the first line of stdout."""
import socket
import sys


def read_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def encode(payload):
    n = len(payload)
    if n <= 0x3F:
        head = (n << 2).to_bytes(1, "little")
    elif n <= 0x3FFF:
        head = ((n << 2) | 1).to_bytes(2, "little")
    elif n <= 0x3FFFFF:
        head = ((n << 2) | 2).to_bytes(3, "little")
    else:
        head = ((n << 2) | 3).to_bytes(4, "little")
    return head + payload


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    while True:
        first = read_exact(conn, 1)
        if first is None:
            break
        k = (first[0] & 3) + 1
        rest = read_exact(conn, k - 1) if k > 1 else b""
        if rest is None:
            sys.exit(2)
        n = int.from_bytes(first + rest, "little") >> 2
        payload = read_exact(conn, n) if n else b""
        if payload is None:
            sys.exit(3)
        conn.sendall(encode(payload))
    conn.close()


if __name__ == "__main__":
    main()

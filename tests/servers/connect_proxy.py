#!/usr/bin/python3
"""A scripted HTTP proxy that only tunnels: CONNECT host:port, for the tests
of https:// through a proxy.

It listens on 127.0.0.1 (a free port, written to --port-file once it
listens), answers "CONNECT host:port HTTP/1.1" with 200 and then relays bytes
both ways until either side closes. Only loopback targets (127.0.0.1,
localhost) are served; anything else, and every other method, gets 403 / 501.
Every request line with its headers is appended to --log as one JSON object
per line: {"n": request number, "line": request line, "headers": {...}}.

  --refuse N       answer every CONNECT with status N instead
  --cut-once N     the first tunnel whose server side sends more than N bytes
                   is cut after N bytes (both directions closed), once
"""

import argparse
import json
import os
import socket
import sys
import threading

LOOPBACK = {"127.0.0.1", "localhost"}


class State:
    def __init__(self, args):
        self.refuse = args.refuse
        self.cut_once = args.cut_once
        self.cut_done = False
        self.log_path = args.log
        self.lock = threading.Lock()
        self.count = 0

    def log(self, line, headers):
        with self.lock:
            self.count += 1
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(json.dumps({"n": self.count, "line": line, "headers": headers}) + "\n")

    def take_cut(self):
        """The byte budget of a new tunnel's server side, or None."""
        if self.cut_once is None:
            return None
        return self.cut_once


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
        if len(data) > 16384:
            return None, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def relay(src, dst, budget, state):
    """Copies src to dst; with a budget, cuts the tunnel once it is spent."""
    sent = 0
    try:
        while True:
            piece = src.recv(65536)
            if not piece:
                break
            if budget is not None:
                with state.lock:
                    armed = not state.cut_done
                if armed and sent + len(piece) > budget:
                    with state.lock:
                        first = not state.cut_done
                        state.cut_done = True
                    if first:
                        dst.sendall(piece[: budget - sent])
                        break
            dst.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, state):
    upstream = None
    try:
        conn.settimeout(30)
        head, rest = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        state.log(lines[0], headers)
        parts = lines[0].split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n")
            return
        if state.refuse:
            conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % state.refuse)
            return
        host, _, port = parts[1].rpartition(":")
        if host not in LOOPBACK or not port.isdigit():
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        conn.settimeout(None)
        upstream.settimeout(None)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        up = threading.Thread(target=relay, args=(conn, upstream, None, state), daemon=True)
        up.start()
        relay(upstream, conn, state.take_cut(), state)
        up.join(30)
    except OSError:
        pass
    finally:
        for s in (conn, upstream):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def main():
    parser = argparse.ArgumentParser(description="scripted CONNECT proxy for tests")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--cut-once", type=int, default=None)
    args = parser.parse_args()

    state = State(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        threading.Thread(target=serve, args=(conn, state), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

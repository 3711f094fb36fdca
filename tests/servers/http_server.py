#!/usr/bin/python3
"""A small scripted HTTP/1.1 server for the download engine's tests.

It serves the files under --root on 127.0.0.1, one request per connection,
and misbehaves in the ways real servers do. It binds a free port (or --port),
writes the port to --port-file once it listens, and appends every request
it receives to --log as one JSON object per line: {"n": request number,
"path": target, "headers": {lower-case name: value}}.

Faults are chosen for the whole server with --fault NAME[=VALUE] (repeatable)
or per request by a first path component that starts with "~" and holds
comma-separated faults, e.g. /~ignore-range,close=3000/file.bin serves
root/file.bin with those two faults.

  close=N              every answer is cut off after N body bytes
  drop-at=N            the first answer that would carry the byte at file
                       offset N is cut off just before it (once per server)
  close-ranged=N       206 answers are cut off after N body bytes
  close-ranged-once=N  only the first 206 answer for a path is cut off
  ignore-range         Range is ignored: 200 with the whole file
  accept-ranges=VALUE  every answer says Accept-Ranges: VALUE
  wrong-offset[=K]     206 answers start K (default 100) bytes after the
                       asked offset
  change               every request after the first sees another version of
                       the file (each byte + n, ETag and Last-Modified per
                       version); If-Range is honoured
  change-after-first   every request after the first serves the file NAME.v2
                       from the root instead of NAME, with its own validators
  no-validator         no ETag and no Last-Modified
  no-etag              Last-Modified alone
  content-etag         the ETag is a checksum of the bytes served, so that a
                       file changed to another of the same size gets another
  busy=N               the first N requests for a path are answered "429 Too
                       Many Requests" with "Retry-After: 1"
  busy-status=S        busy answers with status S instead (408, 503)
  chunked              chunked transfer coding, no Content-Length
  no-length            neither Content-Length nor chunking; closes at the end
  length=N             a 200 answer claims Content-Length N, whatever it sends
  double-length=N      200 answers carry "Content-Length: N" before the true one
  chunked-length       chunked transfer coding with a Content-Length too, in 200
                       and 206 answers alike
  range-total=N        206 answers come from another entity of N bytes (each
                       byte of the file + 1, repeated to N) and say so
  range-new-etag       206 answers ignore If-Range and carry another ETag
  big-header           a header of more than 4096 bytes
  endless-header       header lines without end, never the empty line
  trickle-header=MS    the header of a 200 answer goes out one byte every MS
                       milliseconds (padded to some 800 bytes), then the body
  status=N             answers with status N (304, 404, 500 ...)
  lower, lowercase     header names in lower case, no blank after the colon
  redirect-abs         302 to http://127.0.0.1:PORT/REST
  redirect-rel         302 to the relative location ../REST
  redirect-root        302 to /REST
  redirect-ftp         302 to ftp://127.0.0.1/REST
  redirect-loop        302 to this very address, for ever
  redirect-other       302 to http://localhost:PORT/REST (another host name)
  redirect-userinfo    302 to http://127.0.0.1:1@127.0.0.1:PORT/REST (user
                       information that looks like a host and port)
  redirect-port-wrap   302 to http://127.0.0.1:PORT+65536/REST
  redirect-raw         302 to /raw TAB NUL ESC DEL/../REST (the bytes raw)

A request whose target holds a control byte, a space or DEL, or whose Host
holds user information ("@"), is answered 400, as strict servers do.
  cookie               a redirect also sets "sid=42; Path=/; HttpOnly"
  disposition=NAME     Content-Disposition: attachment; filename="NAME"
  stall                the header is sent, then nothing until the peer closes
  interim              every answer comes after "100 Continue" and "103 Early
                       Hints" (with a Link line)
  slow=MS              body blocks of 4096 bytes wait MS milliseconds each
  kept-promise         206 answers honour the end of the range and do not say
                       "Connection: close", yet the connection is closed
                       after them as after every answer (a kept-alive
                       connection that the server drops while idle)
  hold-body=N          an answer without Range sends its header, then holds
                       its body until N requests with Range for the same path
                       have arrived (at most 30 s)
"""

import argparse
import email.utils
import json
import os
import posixpath
import socket
import sys
import threading
import time
import urllib.parse
import zlib


class State:
    def __init__(self, root, faults, log_path):
        self.root = os.path.abspath(root)
        self.faults = faults
        self.log_path = log_path
        self.lock = threading.Lock()
        self.requests = 0
        self.seen_paths = {}  # path -> requests seen for it
        self.cut_paths = set()
        self.dropped = False
        self.port = 0
        self.ranged = {}  # path -> requests with Range seen for it
        self.busy = {}  # path -> busy answers given for it
        self.ranged_changed = threading.Condition(self.lock)


def parse_faults(items):
    faults = {}
    for item in items:
        item = item.strip()
        if not item:
            continue
        name, _, value = item.partition("=")
        faults[name] = value
    return faults


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) < 3:
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return parts[0], parts[1], headers


def header_block(status, reason, fields, lower):
    out = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in fields:
        if lower:
            out += "%s:%s\r\n" % (name.lower(), value)
        else:
            out += "%s: %s\r\n" % (name, value)
    return (out + "\r\n").encode("latin-1")


def send_body(conn, body, limit, slow_ms, head=b""):
    """Sends `head`, then the body; without `slow_ms` both go in one send, so
    that the first body bytes come with the header as from most servers."""
    if limit is not None:
        body = body[:limit]
    if slow_ms:
        conn.sendall(head)
        for i in range(0, len(body), 4096):
            conn.sendall(body[i:i + 4096])
            time.sleep(slow_ms / 1000.0)
    else:
        conn.sendall(head + body)


def send_chunked(conn, head, body):
    conn.sendall(head)
    for i in range(0, len(body), 8192):
        piece = body[i:i + 8192]
        conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
    conn.sendall(b"0\r\n\r\n")


def handle(conn, state):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers = request
    with state.lock:
        state.requests += 1
        number = state.requests
        if state.log_path:
            with open(state.log_path, "a") as log:
                log.write(json.dumps({"n": number, "path": target, "headers": headers}) + "\n")

    if any(ord(ch) < 0x21 or ord(ch) == 0x7F for ch in target) or "@" in headers.get("host", ""):
        conn.sendall(header_block(400, "Bad Request", [("Content-Length", "0"),
                                                       ("Connection", "close")], False))
        return

    # A client that does not resolve "." and ".." itself gets them resolved
    # here, as real servers do.
    path = posixpath.normpath(urllib.parse.urlsplit(target).path or "/")
    faults = dict(state.faults)
    components = path.lstrip("/").split("/")
    if components and components[0].startswith("~"):
        faults.update(parse_faults(urllib.parse.unquote(components[0][1:]).split(",")))
        components = components[1:]
    rest = "/".join(components)
    if "range" in headers:
        with state.lock:
            state.ranged[path] = state.ranged.get(path, 0) + 1
            state.ranged_changed.notify_all()
    lower = "lower" in faults or "lowercase" in faults
    host = "127.0.0.1:%d" % state.port
    if "interim" in faults:
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")

    def reply(status, reason, fields=(), body=b""):
        fields = list(fields) + [("Content-Length", str(len(body))), ("Connection", "close")]
        conn.sendall(header_block(status, reason, fields, lower) + body)

    redirect = None
    if "redirect-abs" in faults:
        redirect = "http://%s/%s" % (host, rest)
    elif "redirect-rel" in faults:
        redirect = "../" + rest
    elif "redirect-root" in faults:
        redirect = "/" + rest
    elif "redirect-ftp" in faults:
        redirect = "ftp://127.0.0.1/" + rest
    elif "redirect-loop" in faults:
        redirect = "http://%s%s" % (host, path)
    elif "redirect-other" in faults:
        redirect = "http://localhost:%d/%s" % (state.port, rest)
    elif "redirect-userinfo" in faults:
        redirect = "http://127.0.0.1:1@%s/%s" % (host, rest)
    elif "redirect-port-wrap" in faults:
        redirect = "http://127.0.0.1:%d/%s" % (state.port + 65536, rest)
    elif "redirect-raw" in faults:
        redirect = "/raw\t\x00\x1b\x7f/../%s" % rest
    if redirect is not None:
        fields = [("Location", redirect)]
        if "cookie" in faults:
            fields.append(("Set-Cookie", "sid=42; Path=/; HttpOnly"))
        reply(302, "Found", fields)
        return

    if "endless-header" in faults:
        conn.sendall(b"HTTP/1.1 200 OK\r\nServer: scripted\r\n")
        try:
            for i in range(100000):
                conn.sendall(b"X-Filler-%d: %s\r\n" % (i, b"x" * 80))
                time.sleep(0.001)
        except OSError:
            pass
        return

    if "busy" in faults:
        with state.lock:
            given = state.busy.get(path, 0)
            state.busy[path] = given + 1
        if given < int(faults["busy"] or 1):
            status = int(faults.get("busy-status") or 429)
            reasons = {408: "Request Timeout", 429: "Too Many Requests",
                       503: "Service Unavailable"}
            reply(status, reasons.get(status, "Busy"), [("Retry-After", "1")], b"busy\n")
            return

    if "status" in faults:
        status = int(faults["status"])
        if status in (204, 304):
            conn.sendall(header_block(status, "Status", [("Connection", "close")], lower))
        else:
            reply(status, "Status", body=b"status page\n")
        return

    local = posixpath.normpath("/" + urllib.parse.unquote(rest))
    file_path = os.path.join(state.root, local.lstrip("/"))
    if not file_path.startswith(state.root) or not os.path.isfile(file_path):
        reply(404, "Not Found", body=b"not found\n")
        return
    with open(file_path, "rb") as f:
        data = f.read()

    with state.lock:
        seen = state.seen_paths.get(path, 0)
        state.seen_paths[path] = seen + 1
    version = 0
    if "change" in faults:
        version = seen
        if version:
            data = bytes((b + version) & 0xFF for b in data)
    if "change-after-first" in faults:
        with state.lock:
            version = 1 if state.requests > 1 else 0
        if version and os.path.isfile(file_path + ".v2"):
            with open(file_path + ".v2", "rb") as f:
                data = f.read()
    mtime = int(os.path.getmtime(file_path)) - 86400 + version * 60
    etag = '"v%d-%d"' % (version, len(data))
    if "content-etag" in faults:
        etag = '"c%08x"' % zlib.crc32(data)
    validators = []
    if "no-validator" not in faults:
        validators = [("ETag", etag), ("Last-Modified", email.utils.formatdate(mtime, usegmt=True))]
        if "no-etag" in faults:
            validators = validators[1:]

    size = len(data)
    start = None
    range_value = headers.get("range")
    if range_value and range_value.startswith("bytes=") and "ignore-range" not in faults:
        first, _, last = range_value[6:].partition("-")
        if first.isdigit():
            start = int(first)
        end = int(last) if last.isdigit() and "kept-promise" in faults else None
        if_range = headers.get("if-range")
        if if_range is not None and if_range not in (etag, dict(validators).get("Last-Modified")):
            start = None  # the file changed: the whole new version
        if "range-new-etag" in faults and first.isdigit():
            start = int(first)
    fields = [("Server", "scripted"), ("Content-Type", "application/octet-stream")] + validators
    if "accept-ranges" in faults:
        fields.append(("Accept-Ranges", faults["accept-ranges"]))
    if "disposition" in faults:
        fields.append(("Content-Disposition", 'attachment; filename="%s"' % faults["disposition"]))
    if "big-header" in faults:
        fields += [("X-Filler-%d" % i, "x" * 100) for i in range(50)]

    limit = None
    if "close" in faults:
        limit = int(faults["close"])

    def drop_limit(first_offset):
        """Body bytes to send before the drop-at cut, or None."""
        if "drop-at" not in faults:
            return None
        at = int(faults["drop-at"])
        with state.lock:
            if state.dropped or not (first_offset <= at < size):
                return None
            state.dropped = True
        return at - first_offset
    slow = int(faults.get("slow", "0") or 0)

    if start is not None:
        if start >= size:
            reply(416, "Range Not Satisfiable")
            return
        shift = 0
        if "wrong-offset" in faults:
            shift = int(faults["wrong-offset"] or 100)
        total = size
        if "range-total" in faults:
            total = int(faults["range-total"])
            other = bytes((b + 1) & 0xFF for b in data)
            data = (other * (total // max(size, 1) + 1))[:total]
            size = total
        shown = min(start + shift, size - 1)
        stop = size if end is None else min(end + 1, size)
        body = data[shown:stop]
        if "range-new-etag" in faults:
            fields = [(n, '"other-%d"' % size if n == "ETag" else v) for n, v in fields]
        fields.append(("Content-Range", "bytes %d-%d/%d" % (shown, stop - 1, total)))
        fields.append(("Content-Length", str(len(body))))
        if "chunked-length" in faults:
            fields.append(("Transfer-Encoding", "chunked"))
            send_chunked(conn, header_block(206, "Partial Content", fields, lower), body)
            return
        if "kept-promise" not in faults:
            fields.append(("Connection", "close"))
        cut = faults.get("close-ranged")
        once = faults.get("close-ranged-once")
        if cut:
            limit = int(cut)
        elif once:
            with state.lock:
                if path not in state.cut_paths:
                    state.cut_paths.add(path)
                    limit = int(once)
        drop = drop_limit(shown)
        if drop is not None:
            limit = drop if limit is None else min(limit, drop)
        send_body(conn, body, limit, slow, header_block(206, "Partial Content", fields, lower))
        return

    if "chunked" in faults or "chunked-length" in faults:
        fields += [("Transfer-Encoding", "chunked"), ("Connection", "close")]
        if "chunked-length" in faults:
            fields.append(("Content-Length", str(size)))
        send_chunked(conn, header_block(200, "OK", fields, lower), data)
        return
    if "double-length" in faults:
        fields.append(("Content-Length", faults["double-length"]))
    if "length" in faults:
        fields.append(("Content-Length", faults["length"]))
    elif "no-length" not in faults:
        fields.append(("Content-Length", str(size)))
    fields.append(("Connection", "close"))
    head = header_block(200, "OK", fields, lower)
    if "trickle-header" in faults:
        pause = int(faults["trickle-header"] or 100) / 1000.0
        head = header_block(200, "OK", fields[:-1] + [("X-Filler", "x" * 700), fields[-1]], lower)
        try:
            for i in range(len(head)):
                conn.sendall(head[i:i + 1])
                time.sleep(pause)
        except OSError:
            return
        head = b""
    if "stall" in faults or "hold-body" in faults:
        conn.sendall(head)
        head = b""
    if "stall" in faults:
        conn.settimeout(60)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        return
    if "hold-body" in faults:
        wanted = int(faults["hold-body"] or 1)
        with state.lock:
            state.ranged_changed.wait_for(lambda: state.ranged.get(path, 0) >= wanted, 30)
    drop = drop_limit(0)
    if drop is not None:
        limit = drop if limit is None else min(limit, drop)
    send_body(conn, data, limit, slow, head)


def serve_one(conn, state):
    try:
        conn.settimeout(30)
        handle(conn, state)
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        conn.close()


def main():
    parser = argparse.ArgumentParser(description="scripted HTTP server for tests")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()

    state = State(args.root, parse_faults(args.fault), args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    state.port = listener.getsockname()[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % state.port)
        os.rename(tmp, args.port_file)
    else:
        print(state.port, flush=True)
    while True:
        # Under heavy load accept or a new thread may fail for a moment; the
        # server must outlive that, or every later connect is refused.
        try:
            conn, _ = listener.accept()
        except OSError:
            time.sleep(0.01)
            continue
        try:
            threading.Thread(target=serve_one, args=(conn, state), daemon=True).start()
        except RuntimeError:
            serve_one(conn, state)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

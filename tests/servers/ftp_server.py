#!/usr/bin/python3
"""A small scripted FTP server for the download engine's tests.

It serves the files under --root read-only on 127.0.0.1 and can be told to
misbehave in the ways real servers do. It binds a free port, writes it to
--port-file once it listens, and appends every command it receives to --log
as "<session> <command line>" (a PASS argument is logged as ******).

Faults (--fault NAME, repeatable; NAME=VALUE where a value is taken):
  user230            USER is answered 230 at once; PASS is never asked for
  multiline-welcome  the welcome is a three-line 220 reply
  endless-welcome    the welcome is "220-" lines without end
  endless-line=MS    the welcome is one line that never ends, a byte every MS
                     milliseconds
  rest-no-word       REST is answered "350 Position set" (no restart word)
  no-rest            REST is answered 502
  rest-only-probe    only REST 100 and REST 0 are accepted; any other offset
                     is answered 504 and the next RETR sends from byte 0
  size-refused       SIZE is answered 502
  size-reply=TEXT    SIZE is answered "213 TEXT"
  retr-refuse=N      the first N RETR commands are answered 550
  close-early=N      the first data transfer is cut off after N bytes
  pasv-elsewhere     PASV names 10.255.255.1 (the data port is real)
  pasv-refused       PASV is answered 502
  pasv-garbage       PASV is answered 227 without a usable address
  ascii-strict       SIZE and REST are refused until TYPE I was sent
  slow=MS            every data block of 8 KiB waits MS milliseconds
  port-from=ADDRESS  active data connections come from ADDRESS (127.0.0.2)
"""

import argparse
import os
import socket
import sys
import threading
import time


class Settings:
    def __init__(self, args):
        self.root = os.path.realpath(args.root)
        self.user = args.user
        self.password = args.password
        self.log_path = args.log
        self.faults = {}
        for item in args.fault:
            name, _, value = item.partition("=")
            self.faults[name] = value
        self.lock = threading.Lock()
        self.sessions = 0
        self.retr_refused = 0
        self.transfers = 0

    def has(self, name):
        return name in self.faults

    def number(self, name, default=0):
        value = self.faults.get(name)
        return int(value) if value else default

    def log(self, session, line):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8", errors="replace") as f:
                f.write("%d %s\n" % (session, line))


class Session(threading.Thread):
    def __init__(self, settings, sock):
        super().__init__(daemon=True)
        self.s = settings
        self.sock = sock
        self.reader = sock.makefile("rb")
        with settings.lock:
            settings.sessions += 1
            self.id = settings.sessions
        self.user = None
        self.logged_in = False
        self.binary = False
        self.cwd = "/"
        self.rest = 0
        self.pasv_listener = None
        self.port_target = None

    def reply(self, text):
        self.sock.sendall((text + "\r\n").encode("utf-8"))

    def resolve(self, path):
        """The real file system path of an FTP path, or None outside root."""
        if not path.startswith("/"):
            path = self.cwd.rstrip("/") + "/" + path
        real = os.path.realpath(os.path.join(self.s.root, path.lstrip("/")))
        if real != self.s.root and not real.startswith(self.s.root + os.sep):
            return None
        return real

    def run(self):
        try:
            if self.s.has("endless-welcome"):
                while True:
                    self.reply("220-Welcome, and welcome again")
                    time.sleep(0.001)
            if self.s.has("endless-line"):
                pause = self.s.number("endless-line", 50) / 1000.0
                self.sock.sendall(b"220 ")
                while True:
                    self.sock.sendall(b"x")
                    time.sleep(pause)
            if self.s.has("multiline-welcome"):
                self.reply("220-Welcome to the scripted server")
                self.reply("220-It speaks in several lines")
                self.reply("220 Ready")
            else:
                self.reply("220 Scripted FTP server ready")
            while True:
                raw = self.reader.readline()
                if not raw:
                    break
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                verb, _, arg = line.partition(" ")
                verb = verb.upper()
                self.s.log(self.id, "PASS ******" if verb == "PASS" else line)
                handler = getattr(self, "cmd_" + verb, None)
                if handler is None:
                    self.reply("502 Command not implemented")
                elif verb not in ("USER", "PASS", "QUIT") and not self.logged_in:
                    self.reply("530 Please log in")
                else:
                    if handler(arg) == "quit":
                        break
        except (ConnectionError, OSError):
            pass
        finally:
            self.close_data()
            try:
                self.sock.close()
            except OSError:
                pass

    # ------------------------------------------------------------ login

    def cmd_USER(self, arg):
        self.user = arg
        if self.s.has("user230"):
            self.logged_in = True
            self.reply("230 Logged in without a password")
        else:
            self.reply("331 Password required")

    def cmd_PASS(self, arg):
        if self.user is None:
            self.reply("503 Login with USER first")
            return
        if self.s.user is None:
            ok = self.user in ("anonymous", "ftp")
        else:
            ok = self.user == self.s.user and arg == self.s.password
        if ok:
            self.logged_in = True
            self.reply("230 Login successful")
        else:
            self.reply("530 Login incorrect")

    def cmd_QUIT(self, arg):
        self.reply("221 Goodbye")
        return "quit"

    # ------------------------------------------------------------ state

    def cmd_NOOP(self, arg):
        self.reply("200 NOOP ok")

    def cmd_SYST(self, arg):
        self.reply("215 UNIX Type: L8")

    def cmd_PWD(self, arg):
        self.reply('257 "%s"' % self.cwd)

    def cmd_TYPE(self, arg):
        kind = arg.upper()
        if kind == "I":
            self.binary = True
            self.reply("200 Switching to Binary mode")
        elif kind == "A":
            self.binary = False
            self.reply("200 Switching to ASCII mode")
        else:
            self.reply("504 Type not supported")

    def cmd_CWD(self, arg):
        real = self.resolve(arg)
        if real is None or not os.path.isdir(real):
            self.reply("550 Failed to change directory")
            return
        path = arg if arg.startswith("/") else self.cwd.rstrip("/") + "/" + arg
        self.cwd = path if path.endswith("/") else path + "/"
        self.reply("250 Directory successfully changed")

    def cmd_SIZE(self, arg):
        if self.s.has("size-refused"):
            self.reply("502 SIZE not implemented")
            return
        if self.s.has("ascii-strict") and not self.binary:
            self.reply("550 SIZE not allowed in ASCII mode")
            return
        real = self.resolve(arg)
        if real is None or not os.path.isfile(real):
            self.reply("550 Could not get file size")
            return
        if self.s.has("size-reply"):
            self.reply("213 " + self.s.faults["size-reply"])
            return
        self.reply("213 %d" % os.path.getsize(real))

    def cmd_REST(self, arg):
        if self.s.has("no-rest"):
            self.reply("502 REST not implemented")
            return
        if self.s.has("ascii-strict") and not self.binary:
            self.reply("501 Resuming transfers not allowed in ASCII mode")
            return
        try:
            self.rest = int(arg)
        except ValueError:
            self.reply("501 Bad offset")
            return
        if self.s.has("rest-only-probe") and self.rest not in (0, 100):
            self.rest = 0
            self.reply("504 Restart offset refused")
            return
        if self.s.has("rest-no-word"):
            self.reply("350 Position set")
        else:
            self.reply("350 Restart position accepted (%d)" % self.rest)

    # ------------------------------------------------------------ data

    def close_data(self):
        if self.pasv_listener is not None:
            try:
                self.pasv_listener.close()
            except OSError:
                pass
            self.pasv_listener = None
        self.port_target = None

    def cmd_PASV(self, arg):
        self.close_data()
        if self.s.has("pasv-refused"):
            self.reply("502 PASV not implemented")
            return
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.pasv_listener = listener
        port = listener.getsockname()[1]
        if self.s.has("pasv-garbage"):
            self.reply("227 Entering Passive Mode (127,0,0,1,%d)" % (port // 256))
            return
        host = "10,255,255,1" if self.s.has("pasv-elsewhere") else "127,0,0,1"
        self.reply("227 Entering Passive Mode (%s,%d,%d)." % (host, port // 256, port % 256))

    def cmd_PORT(self, arg):
        self.close_data()
        try:
            parts = [int(p) for p in arg.split(",")]
            if len(parts) != 6 or any(p < 0 or p > 255 for p in parts):
                raise ValueError
        except ValueError:
            self.reply("501 Illegal PORT command")
            return
        self.port_target = (".".join(str(p) for p in parts[:4]), parts[4] * 256 + parts[5])
        self.reply("200 PORT command successful")

    def open_data(self):
        if self.pasv_listener is not None:
            self.pasv_listener.settimeout(10)
            conn, peer = self.pasv_listener.accept()
            self.s.log(self.id, "DATA passive from %s" % peer[0])
            return conn
        if self.port_target is not None:
            source = self.s.faults.get("port-from")
            conn = socket.create_connection(
                self.port_target, timeout=10, source_address=(source, 0) if source else None
            )
            self.s.log(self.id, "DATA active to %s:%d" % self.port_target)
            return conn
        return None

    def cmd_RETR(self, arg):
        refuse = self.s.number("retr-refuse")
        with self.s.lock:
            refused = self.s.retr_refused < refuse
            if refused:
                self.s.retr_refused += 1
        if refused:
            self.close_data()
            self.reply("550 Failed to open file (scripted)")
            return
        real = self.resolve(arg)
        if real is None or not os.path.isfile(real):
            self.close_data()
            self.reply("550 Failed to open file")
            return
        if self.pasv_listener is None and self.port_target is None:
            self.reply("425 Use PORT or PASV first")
            return
        offset, self.rest = self.rest, 0
        self.reply("150 Opening data connection")
        try:
            data = self.open_data()
        except OSError:
            self.close_data()
            self.reply("425 Failed to establish connection")
            return
        self.close_data()
        with self.s.lock:
            self.s.transfers += 1
            first = self.s.transfers == 1
        limit = self.s.number("close-early", -1) if first else -1
        slow = self.s.number("slow") / 1000.0
        sent = 0
        complete = True
        try:
            with open(real, "rb") as f:
                f.seek(offset)
                while True:
                    block = f.read(8192)
                    if not block:
                        break
                    if limit >= 0 and sent + len(block) >= limit:
                        data.sendall(block[: limit - sent])
                        complete = False
                        break
                    data.sendall(block)
                    sent += len(block)
                    if slow:
                        time.sleep(slow)
        except OSError:
            complete = False
        finally:
            try:
                data.close()
            except OSError:
                pass
        if complete:
            self.reply("226 Transfer complete")
        else:
            self.reply("426 Connection closed; transfer aborted")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()
    settings = Settings(args)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)

    while True:
        sock, _ = listener.accept()
        Session(settings, sock).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

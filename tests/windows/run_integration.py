#!/usr/bin/python3
"""Integration tests of the Windows programs, run under Wine.

download.exe, unzipdir.exe, updater.exe and sample-app.exe run under Wine (the
last two on the run's X server, pressed by xdotool); the servers they talk to (nginx,
pyftpdlib and the scripted servers of tests/servers) run here on the Linux
side, on 127.0.0.1, since a Windows program under Wine cannot start them.
Files are handed over through Wine's Z: drive, which is the Linux root.

  run_integration.py --bin build-windows-x86_64/bin [-k PATTERN] [-v]

WINEPREFIX (and WINEDEBUG, WINEDLLOVERRIDES) come from the caller, which also
keeps the prefix's wineserver up for the run (scripts/test --windows).
"""

import argparse
import http.server
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

from wine_gui import WINE, windows_path, xdotool, wait_for
import wine_gui

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
BIN = None


def pattern_bytes(size, seed):
    rng = random.Random(seed)
    return rng.randbytes(size)


def run_exe(name, args, timeout=120):
    """Runs BIN/name under Wine; returns (exit code, stdout, stderr) as text."""
    command = [WINE, os.path.join(BIN, name)] + args
    process = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=timeout)
    return (process.returncode, process.stdout.decode("utf-8", "replace"),
            process.stderr.decode("utf-8", "replace"))


def wait_port_file(process, path, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if process.poll() is not None:
            raise RuntimeError("server ended before it listened")
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise RuntimeError("server wrote no port file")


class Servers:
    """Every server a case needs, started once for the whole run."""

    def __init__(self, work):
        self.work = work
        self.processes = []
        self.root = os.path.join(work, "www")
        os.makedirs(self.root)

    def add_file(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def _start(self, argv, name):
        with open(os.path.join(self.work, name + ".out"), "wb") as log:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def start_nginx(self):
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(prefix, "temp"))
        for _ in range(5):
            with socket_free_port() as port:
                pass
            conf = os.path.join(prefix, "nginx.conf")
            user = "user root;\n" if os.geteuid() == 0 else ""
            temp = os.path.join(prefix, "temp")
            with open(conf, "w") as f:
                f.write(user + f"""daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 512; }}
http {{
  default_type application/octet-stream;
  access_log off;
  log_format connections '$remote_port $msec $request_time $status $http_range';
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {self.root};
    # Throttled per request, so that a download lasts long enough to be
    # watched; each request logged with its client port and range.
    location /slow/ {{
      limit_rate 48k;
      access_log {self.slow_log()} connections;
    }}
  }}
{self._tls_servers()}}}
""")
            process = self._start(["/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e",
                                   prefix + "/error.log"], "nginx")
            if wait_listening(port, process):
                self.nginx = port
                return
        raise RuntimeError("nginx did not start")

    def slow_log(self):
        return os.path.join(self.work, "nginx", "slow.log")

    # The certificates the TLS servers present, each on a port of its own.
    TLS_CERTIFICATES = ("good", "wrong", "expired", "self")

    def _tls_servers(self):
        self.certs = os.path.join(self.work, "certs")
        if not os.path.isdir(self.certs):
            subprocess.run(["bash", os.path.join(HERE, "..", "support", "make_certs.sh"),
                            self.certs], check=True)
        self.tls = {}
        text = ""
        for name in self.TLS_CERTIFICATES:
            with socket_free_port() as port:
                pass
            self.tls[name] = port
            text += f"""  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {self.certs}/{name}.pem;
    ssl_certificate_key {self.certs}/{name}.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {self.root};
    location /down/ {{ return 302 http://127.0.0.1:9/small.bin; }}
  }}
"""
        return text

    def start_script(self, script, name, extra=()):
        port_file = os.path.join(self.work, name + ".port")
        process = self._start(["/usr/bin/python3", os.path.join(SERVERS, script), "--root", self.root,
                               "--port-file", port_file] + list(extra), name)
        return wait_port_file(process, port_file)

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


class socket_free_port:
    def __enter__(self):
        import socket
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


def wait_listening(port, process, timeout=10):
    import socket
    end = time.time() + timeout
    while time.time() < end:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


SERVERS_UP = None
SMALL = pattern_bytes(600000, 1)
LARGE = pattern_bytes(6 * 1024 * 1024 + 12345, 2)
CHANGED = pattern_bytes(600000, 3)
# The short options every engine run gets, so that a fault never waits long.
QUICK = ["-q", "-v", "--connect-timeout", "2", "--timeout", "1.5", "--retries", "3",
         "--retry-wait", "10ms"]


def setUpModule():
    global SERVERS_UP
    work = tempfile.mkdtemp(prefix="windows-integration-")
    os.chmod(work, 0o755)
    SERVERS_UP = Servers(work)
    SERVERS_UP.add_file("small.bin", SMALL)
    SERVERS_UP.add_file("large.bin", LARGE)
    SERVERS_UP.add_file("changing.bin", SMALL)
    SERVERS_UP.add_file("changing.bin.v2", CHANGED)
    SERVERS_UP.add_file("empty.bin", b"")
    try:
        start_servers()
    except Exception:
        tearDownModule()
        raise


def start_servers():
    SERVERS_UP.start_nginx()
    SERVERS_UP.scripted = SERVERS_UP.start_script("http_server.py", "scripted-http")
    SERVERS_UP.pyftpd = SERVERS_UP.start_script("pyftpd_server.py", "pyftpd")
    SERVERS_UP.ftp = {}
    for fault in ["no-rest", "pasv-refused", "close-early=250000"]:
        SERVERS_UP.ftp[fault] = SERVERS_UP.start_script(
            "ftp_server.py", "ftp-" + fault.split("=")[0], ["--fault", fault])


def tearDownModule():
    SERVERS_UP.stop()
    shutil.rmtree(SERVERS_UP.work, ignore_errors=True)


class Folder:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="windows-case-")

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DownloadExe(unittest.TestCase):
    def download(self, url, folder, options=(), save=None):
        target = save if save is not None else windows_path(folder) + "\\"
        return run_exe("download.exe", QUICK + list(options) + [url, target])

    def assert_saved(self, result, path, expected):
        rc, out, err = result
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(path), err)
        self.assertTrue(read(path) == expected, "the saved file differs from the server's\n" + err)

    def test_http_connections_into_a_z_drive_folder(self):
        url = f"http://127.0.0.1:{SERVERS_UP.nginx}/large.bin"
        for options in (["-n", "1"], ["-n", "4"], ["-n", "11"], ["-n", "1", "--add", "10"]):
            with self.subTest(options=options), Folder() as folder:
                result = self.download(url, folder, options)
                self.assert_saved(result, os.path.join(folder, "large.bin"), LARGE)
                self.assertEqual(os.listdir(folder), ["large.bin"])

    def test_https_connections_with_the_test_ca(self):
        cacert = ["--cacert", windows_path(os.path.join(SERVERS_UP.certs, "ca.pem"))]
        port = SERVERS_UP.tls["good"]
        # By address (no SNI, the address entry checked) and by name.
        for host, options in (("127.0.0.1", ["-n", "1"]), ("127.0.0.1", ["-n", "4"]),
                              ("localhost", ["-n", "11"])):
            with self.subTest(host=host, options=options), Folder() as folder:
                result = self.download(f"https://{host}:{port}/large.bin", folder,
                                       cacert + options)
                self.assert_saved(result, os.path.join(folder, "large.bin"), LARGE)
                self.assertEqual(os.listdir(folder), ["large.bin"])

    def test_bad_certificates_fail_at_once_and_keep_nothing(self):
        certs = SERVERS_UP.certs
        cases = [
            ("wrong", "127.0.0.1", "ca.pem"),
            ("wrong", "localhost", "ca.pem"),
            ("expired", "127.0.0.1", "ca.pem"),
            ("self", "127.0.0.1", "ca.pem"),
            ("good", "127.0.0.1", "other-ca.pem"),
            ("good", "127.0.0.1", None),  # the prefix's own roots do not know the CA
        ]
        for certificate, host, ca in cases:
            with self.subTest(certificate=certificate, host=host, ca=ca), Folder() as folder:
                options = ["--retry-wait", "30"]
                if ca is not None:
                    options += ["--cacert", windows_path(os.path.join(certs, ca))]
                url = f"https://{host}:{SERVERS_UP.tls[certificate]}/small.bin"
                started = time.time()
                rc, _, err = self.download(url, folder, options)
                self.assertEqual(rc, 1, err)
                self.assertLess(time.time() - started, 15, "retried a certificate failure")
                self.assertIn("certificate verify failed", err)
                self.assertEqual(os.listdir(folder), [])

    def test_cut_handshake_is_a_connection_failure_and_retried(self):
        import socket
        import threading
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(0.1)
        accepted = []
        done = threading.Event()

        def cut():
            # Takes the client's hello, then closes without a word.
            while not done.is_set():
                try:
                    connection, _ = listener.accept()
                except OSError:
                    continue
                connection.settimeout(5)
                accepted.append(1)
                try:
                    connection.recv(4096)
                except OSError:
                    pass
                connection.close()

        thread = threading.Thread(target=cut, daemon=True)
        thread.start()
        try:
            url = f"https://127.0.0.1:{listener.getsockname()[1]}/small.bin"
            with Folder() as folder:
                rc, _, err = self.download(url, folder, ["--retries", "2"])
                self.assertEqual(rc, 1, err)
                self.assertIn("connection closed during the handshake", err)
                self.assertNotIn("certificate", err)
                self.assertGreater(len(accepted), 1, "a cut handshake is worth another try")
                self.assertEqual(os.listdir(folder), [])
        finally:
            done.set()
            thread.join(5)
            listener.close()

    def test_https_to_http_redirect_is_refused(self):
        cacert = ["--cacert", windows_path(os.path.join(SERVERS_UP.certs, "ca.pem"))]
        url = f"https://127.0.0.1:{SERVERS_UP.tls['good']}/down/small.bin"
        with Folder() as folder:
            rc, _, err = self.download(url, folder, cacert + ["--retry-wait", "30"])
            self.assertEqual(rc, 1, err)
            self.assertIn("拒绝从HTTPS重定向到不加密的HTTP地址", err)
            self.assertEqual(os.listdir(folder), [])

    def test_chinese_save_path_and_existing_file(self):
        url = f"http://127.0.0.1:{SERVERS_UP.nginx}/small.bin"
        with Folder() as folder:
            os.mkdir(os.path.join(folder, "下载"))
            save = windows_path(os.path.join(folder, "下载", "文件.bin"))
            self.assert_saved(self.download(url, folder, ["-n", "4"], save),
                              os.path.join(folder, "下载", "文件.bin"), SMALL)
            # The same name again: saved beside it as name(1).ext, the first kept.
            self.assert_saved(self.download(url, folder, ["-n", "2"], save),
                              os.path.join(folder, "下载", "文件(1).bin"), SMALL)
            self.assertEqual(read(os.path.join(folder, "下载", "文件.bin")), SMALL)
            # A folder named with "/" and without its final separator.
            rc, _, err = self.download(url, folder, [], "Z:" + os.path.join(folder, "下载"))
            self.assertEqual(rc, 0, err)
            self.assertEqual(read(os.path.join(folder, "下载", "small.bin")), SMALL)

    def test_scripted_http_faults(self):
        # (fault path component, expected: 0 complete, 1 failed, None either, texts on failure)
        cases = [
            ("~drop-at=300000", 0, ()),
            ("~ignore-range", 0, ()),
            ("~lowercase", 0, ()),
            ("~wrong-offset", None, ()),
            ("~change-after-first", None, ()),
            ("~redirect-root", 0, ()),
            ("~redirect-loop", 1, ("重定向次数过多",)),
            ("~endless-header", 1, ("HTTP返回头部信息过长", "超时", "获得返回信息失败")),
            ("~status=404", 1, ()),
            ("~stall", None, ("超时", "失败")),
        ]
        for fault, expect, texts in cases:
            name = "changing.bin" if "change" in fault else "small.bin"
            url = f"http://127.0.0.1:{SERVERS_UP.scripted}/{fault}/{name}"
            for connections in ("1", "4"):
                with self.subTest(fault=fault, connections=connections), Folder() as folder:
                    rc, _, err = self.download(url, folder, ["-n", connections])
                    self.assertIn(rc, (0, 1), err)
                    if expect is not None:
                        self.assertEqual(rc, expect, err)
                    path = os.path.join(folder, name)
                    if rc == 0:
                        got = read(path)
                        self.assertTrue(got == SMALL or (fault == "~change-after-first" and
                                                         got == CHANGED), err)
                    else:
                        errors = [line for line in err.splitlines() if "[3]" in line]
                        self.assertTrue(errors, err)
                        if texts:
                            self.assertTrue(any(t in e for t in texts for e in errors), err)

    def test_empty_files(self):
        for url in (f"http://127.0.0.1:{SERVERS_UP.scripted}/empty.bin",
                    f"ftp://127.0.0.1:{SERVERS_UP.pyftpd}/empty.bin"):
            with self.subTest(url=url), Folder() as folder:
                rc, _, err = self.download(url, folder, ["-n", "4"])
                self.assertIn(rc, (0, 1), err)
                if rc == 0:
                    self.assertEqual(read(os.path.join(folder, "empty.bin")), b"")
                else:
                    self.assertTrue([line for line in err.splitlines() if "[3]" in line], err)

    def test_ftp_passive_active_and_faults(self):
        cases = [
            (SERVERS_UP.pyftpd, "1"),
            (SERVERS_UP.pyftpd, "4"),
            (SERVERS_UP.ftp["pasv-refused"], "4"),  # active mode: the server connects back
            (SERVERS_UP.ftp["no-rest"], "4"),
            (SERVERS_UP.ftp["close-early=250000"], "4"),
        ]
        for port, connections in cases:
            url = f"ftp://127.0.0.1:{port}/small.bin"
            with self.subTest(port=port, connections=connections), Folder() as folder:
                self.assert_saved(self.download(url, folder, ["-n", connections, "--add", "2"]),
                                  os.path.join(folder, "small.bin"), SMALL)

    def test_ctrl_c_cancels_and_keeps_the_file(self):
        # Wine turns SIGINT into the console's Ctrl-C event.
        url = f"http://127.0.0.1:{SERVERS_UP.scripted}/~slow=200/large.bin"
        with Folder() as folder:
            process = subprocess.Popen(
                [WINE, os.path.join(BIN, "download.exe"), "-q", "-n", "2", url,
                 windows_path(folder) + "\\"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            saved = os.path.join(folder, "large.bin")
            end = time.time() + 30
            while (not os.path.exists(saved) and not os.path.exists(saved + ".part")
                   and time.time() < end and process.poll() is None):
                time.sleep(0.05)
            time.sleep(0.5)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=30)
            err = err.decode("utf-8", "replace")
            self.assertEqual(process.returncode, 130, err)
            self.assertIn("cancelled", err)
            # A cancelled download's bytes are kept under NAME.part, with its state.
            self.assertEqual(sorted(os.listdir(folder)), ["large.bin.part", "large.bin.part.state"])

    def test_ctrl_c_then_continue(self):
        url = f"http://127.0.0.1:{SERVERS_UP.scripted}/~slow=20/large.bin"
        with Folder() as folder:
            process = subprocess.Popen(
                [WINE, os.path.join(BIN, "download.exe"), "-q", "-n", "4", url,
                 windows_path(folder) + "\\"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            part = os.path.join(folder, "large.bin.part")
            end = time.time() + 30
            while not os.path.exists(part) and time.time() < end and process.poll() is None:
                time.sleep(0.05)
            time.sleep(1)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 130, err.decode("utf-8", "replace"))
            rc, _, err = self.download(url, folder, ["-c", "-n", "4"])
            self.assertEqual(rc, 0, err)
            self.assertIn("download: continuing", err)
            self.assertEqual(read(os.path.join(folder, "large.bin")), LARGE)
            self.assertEqual(os.listdir(folder), ["large.bin"])

    def test_usage_and_unreachable_server(self):
        rc, _, err = run_exe("download.exe", ["gopher://x/y"])
        self.assertEqual(rc, 2, err)
        with socket_free_port() as port:
            pass
        with Folder() as folder:
            rc, _, err = self.download(f"http://127.0.0.1:{port}/x.bin", folder,
                                       ["--retries", "1"])
            self.assertEqual(rc, 1, err)
            self.assertEqual(os.listdir(folder), [])


# ZIP archives with every header field in the test's hands.
def dos_time(y=2020, mo=5, d=17, h=10, mi=30, s=20):
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)


def build_zip(path, entries):
    out = bytearray()
    directory = bytearray()
    for e in entries:
        name = e["name"].encode("utf-8") if isinstance(e["name"], str) else e["name"]
        data = e.get("data", b"")
        compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = compressor.compress(data) + compressor.flush()
        crc = e.get("crc", zlib.crc32(data))
        flags = 0x800 if not name.isascii() else 0
        offset = len(out)
        out += struct.pack("<IHHHIIIIHH", 0x04034B50, 20, flags, 8, dos_time(), crc, len(packed),
                           len(data), len(name), 0) + name + packed
        directory += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 0x031E, 20, flags, 8,
                                 dos_time(), crc, len(packed), len(data), len(name), 0, 0, 0, 0,
                                 e.get("attr", 0o100644 << 16), offset) + name
    start = len(out)
    out += directory
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(directory),
                       start, 0)
    with open(path, "wb") as f:
        f.write(out)


def tree(folder):
    names = []
    for base, dirs, files in os.walk(folder):
        for n in dirs + files:
            names.append(os.path.relpath(os.path.join(base, n), folder).replace(os.sep, "/"))
    return sorted(names)


class UnzipdirExe(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="windows-zip-")
        self.archive = os.path.join(self.sandbox, "archive.zip")
        self.target = os.path.join(self.sandbox, "target")
        os.mkdir(os.path.join(self.sandbox, "outside"))
        with open(os.path.join(self.sandbox, "outside", "keep"), "wb") as f:
            f.write(b"precious")

    def tearDown(self):
        shutil.rmtree(self.sandbox, ignore_errors=True)

    def outside(self):
        seen = set()
        for base, dirs, files in os.walk(self.sandbox):
            if os.path.abspath(base) == os.path.abspath(self.target):
                dirs[:] = []
                continue
            for n in files:
                p = os.path.join(base, n)
                seen.add((p, read(p) if not os.path.islink(p) else None))
            for n in dirs:
                if os.path.abspath(os.path.join(base, n)) != os.path.abspath(self.target):
                    seen.add((os.path.join(base, n), None))
        return seen

    def unzip(self):
        before = self.outside()
        rc, out, err = run_exe("unzipdir.exe", [windows_path(self.archive),
                                                windows_path(self.target)])
        self.assertEqual(self.outside(), before, "something outside the target changed")
        return rc, out, err

    def test_unpacks_folders_chinese_names_and_link_entries(self):
        build_zip(self.archive, [
            {"name": "readme.txt", "data": b"hello"},
            {"name": "bin/", "attr": 0x10},
            {"name": "bin/tool.exe", "data": pattern_bytes(100000, 5)},
            {"name": "中文/", "attr": 0x10},
            {"name": "中文/说明.txt", "data": "更新".encode()},
            {"name": "sub\\deep\\f", "data": b"back"},
            {"name": "link", "data": b"../outside", "attr": 0o120777 << 16},
        ])
        os.makedirs(os.path.join(self.target, "sub", "deep"))
        rc, _, err = self.unzip()
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(os.path.join(self.target, "bin", "tool.exe")),
                         pattern_bytes(100000, 5))
        self.assertEqual(read(os.path.join(self.target, "中文", "说明.txt")), "更新".encode())
        self.assertEqual(read(os.path.join(self.target, "sub", "deep", "f")), b"back")
        # A link entry is a plain file holding the link text.
        self.assertFalse(os.path.islink(os.path.join(self.target, "link")))
        self.assertEqual(read(os.path.join(self.target, "link")), b"../outside")

    def test_links_in_the_target_never_lead_outside(self):
        # Links placed in the target folder by someone else: never written
        # through, never removed through. A link may be replaced by the
        # entry's file (as on Linux) or the entry refused (under Wine, where
        # a POSIX link cannot be removed as a link); nothing outside changes.
        os.makedirs(self.target)
        os.symlink(os.path.join(self.sandbox, "outside"), os.path.join(self.target, "dirlink"))
        os.symlink(os.path.join(self.sandbox, "outside", "keep"),
                   os.path.join(self.target, "filelink"))
        for entries in ([{"name": "dirlink/new", "data": b"x"}],
                        [{"name": "dirlink/keep", "data": b"x"}],
                        [{"name": "dirlink/sub/", "attr": 0x10}],
                        [{"name": "filelink", "data": b"mine"}]):
            with self.subTest(entries=entries):
                build_zip(self.archive, entries)
                rc, _, err = self.unzip()  # checks that nothing outside changed
                self.assertIn(rc, (0, 1), err)
                if rc == 0:
                    link = os.path.join(self.target, entries[0]["name"])
                    self.assertFalse(os.path.islink(link))
                    self.assertEqual(read(link), b"mine")
        self.assertEqual(read(os.path.join(self.sandbox, "outside", "keep")), b"precious")

    def test_unsafe_names_are_refused(self):
        absolute = os.path.join(self.sandbox, "escaped")
        for name in ["..", "../escaped", "ok/../../escaped", "a\\..\\..\\escaped", "..\\escaped",
                     absolute, windows_path(absolute), "Z:escaped", "C:\\escaped", "a//b",
                     "x:y", "ab:stream"]:
            with self.subTest(name=name):
                shutil.rmtree(self.target, ignore_errors=True)
                build_zip(self.archive, [{"name": "fine", "data": b"1"},
                                         {"name": name, "data": b"x"}])
                rc, _, err = self.unzip()
                self.assertEqual(rc, 1, err)
                self.assertEqual(tree(self.target), ["fine"])
                self.assertFalse(os.path.exists(absolute))

    def test_damaged_entry_fails_and_leaves_no_file(self):
        build_zip(self.archive, [{"name": "good", "data": b"ok"},
                                 {"name": "bad", "data": b"x" * 5000, "crc": 1}])
        rc, _, err = self.unzip()
        self.assertEqual(rc, 1, err)
        self.assertEqual(tree(self.target), ["good"])

    def test_read_only_file_is_replaced(self):
        os.makedirs(self.target)
        old = os.path.join(self.target, "f")
        with open(old, "wb") as f:
            f.write(b"old")
        build_zip(self.archive, [{"name": "f", "data": b"new", "attr": 1}])
        rc, _, err = self.unzip()
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(old), b"new")

    def test_not_an_archive(self):
        with open(self.archive, "wb") as f:
            f.write(b"not a zip")
        rc, _, err = self.unzip()
        self.assertEqual(rc, 1, err)


PACKAGE_DATA = pattern_bytes(3_000_000, 20)


def package_zip(path):
    build_zip(path, [{"name": "version.txt", "data": b"2.0\r\n"},
                     {"name": "data.bin", "data": PACKAGE_DATA}])


def snapshot(folder, leave_out=("update.txt",)):
    """Every name under FOLDER with its bytes (None for a folder)."""
    seen = {}
    for base, dirs, files in os.walk(folder):
        for n in dirs + files:
            path = os.path.join(base, n)
            name = os.path.relpath(path, folder).replace(os.sep, "/")
            if name not in leave_out:
                seen[name] = None if os.path.isdir(path) else read(path)
    return seen


# The navigation sound that the updater silences while it runs.
SOUND_KEY = r"HKCU\AppEvents\Schemes\Apps\Explorer\Navigating\.Current"


def registry_default(key):
    """The default value of KEY in the prefix's registry, None when unset."""
    result = subprocess.run([WINE, "reg", "query", key, "/ve"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        return None
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split(None, 2)
        if len(fields) >= 2 and fields[1].startswith("REG_"):
            return fields[2].strip() if len(fields) == 3 else ""
    return None


def set_registry_default(key, value):
    command = (["reg", "delete", key, "/ve", "/f"] if value is None else
               ["reg", "add", key, "/ve", "/d", value, "/f"])
    subprocess.run([WINE] + command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class PageRequests(http.server.BaseHTTPRequestHandler):
    """The update page, served from a server of the test that notes each
    request's path."""
    paths = []

    def do_GET(self):
        PageRequests.paths.append(self.path)
        body = "<html><body>更新中</body></html>".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UpdaterExe(unittest.TestCase):
    """The update through the sample application's button, on the run's X
    server. No HTML engine is installed in the prefix (no Gecko), so the
    page area stays empty; the update itself does not depend on it."""

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY") or shutil.which("xdotool") is None:
            raise unittest.SkipTest("needs DISPLAY and xdotool")
        package_zip(os.path.join(SERVERS_UP.root, "update-2.0.zip"))
        with open(os.path.join(SERVERS_UP.root, "broken.zip"), "wb") as f:
            f.write(b"PK\x03\x04 this is no archive" * 100)
        SERVERS_UP.add_file("page.html", "<html><body>更新</body></html>".encode())
        os.makedirs(os.path.join(SERVERS_UP.root, "slow"), exist_ok=True)
        package_zip(os.path.join(SERVERS_UP.root, "slow", "update-2.0.zip"))
        cls.probe = os.path.join(BIN, "window-probe.exe")

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="windows-updater-")
        self.app = os.path.join(self.folder, "app")
        os.makedirs(self.app)
        for exe in ("updater.exe", "sample-app.exe"):
            shutil.copy(os.path.join(BIN, exe), self.app)
        with open(os.path.join(self.app, "version.txt"), "wb") as f:
            f.write(b"1.0\r\n")

    def tearDown(self):
        # Every box is answered, so that the next case finds its own.
        wine_gui.answer_boxes(self.probe)
        shutil.rmtree(self.folder, ignore_errors=True)

    def press_update(self, package, page=None):
        base = f"http://127.0.0.1:{SERVERS_UP.nginx}/"
        with open(os.path.join(self.app, "update.txt"), "w") as f:
            f.write(base + package + "\r\n" + (page or base + "page.html") + "\r\n")
        try:
            app = wine_gui.start_sample_app(self.app)
        except RuntimeError as e:
            self.fail(str(e))
        self.addCleanup(lambda: app.poll() is None and app.kill())
        return app

    def answer_box(self):
        box = wait_for(lambda: xdotool("search", "--name", "^信息：$"), 90)
        self.assertTrue(box, "no message box")
        return box

    def screenshot(self, name):
        wine_gui.screenshot(os.path.join(BIN, name))

    def test_update_through_the_sample_application(self):
        app = self.press_update("update-2.0.zip")
        # The updater ends the application before it installs.
        self.assertIsNotNone(wait_for(lambda: app.poll() is not None or None, 60),
                             "the application was not ended")
        self.answer_box()
        self.screenshot("updater-windows-complete.png")
        self.assertEqual(read(os.path.join(self.app, "version.txt")), b"2.0\r\n")
        self.assertTrue(read(os.path.join(self.app, "data.bin")) == PACKAGE_DATA)
        self.assertTrue(os.path.exists(os.path.join(self.app, "sample-app.exe")))

    def test_broken_package_leaves_the_folder_as_it_was(self):
        before = snapshot(self.app)
        self.press_update("broken.zip")
        self.answer_box()
        self.screenshot("updater-windows-broken.png")
        self.assertEqual(read(os.path.join(self.app, "version.txt")), b"1.0\r\n")
        self.assertEqual(snapshot(self.app), before)

    def close_updater(self):
        """Answers the open box, closes the updater's window as its close box
        does and returns the updater's exit code."""
        waiter = subprocess.Popen([WINE, self.probe, "exit-code", "updater.exe"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)  # it has found the process
        wine_gui.answer_boxes(self.probe)
        wine_gui.probe(self.probe, "close", wine_gui.UPDATER_TITLE, timeout=30)
        out, _ = waiter.communicate(timeout=150)
        return out.decode().strip()

    def test_missing_package_leaves_the_folder_as_it_was(self):
        before = snapshot(self.app)
        self.press_update("missing.zip")
        self.answer_box()
        message = wine_gui.box_text(wine_gui.window_controls(self.probe, wine_gui.BOX_TITLE))
        # What failed, and on a second line the reason.
        self.assertEqual(message.split("\n")[0], "更新包下载失败", message)
        self.assertTrue(message.split("\n")[1:], message)
        window = wine_gui.window_controls(self.probe, wine_gui.UPDATER_TITLE)
        self.assertEqual(wine_gui.label(window), "更新包下载失败")
        self.screenshot("updater-windows-missing.png")
        # Closed after the failure, as nothing runs any more: no question, and
        # the exit code of an update that was not installed.
        self.assertEqual(self.close_updater(), "1")
        self.assertFalse(wine_gui.windows_titled(wine_gui.UPDATER_TITLE))
        self.assertEqual(snapshot(self.app), before)

    def test_throttled_update_over_eleven_connections(self):
        # The package comes slowly enough to see the download run: the window
        # part-way, the navigation sound silenced, the connections in
        # nginx's log.
        original = registry_default(SOUND_KEY)
        self.addCleanup(set_registry_default, SOUND_KEY, original)
        sound = "C:\\Windows\\Media\\Navigation Start.wav"
        set_registry_default(SOUND_KEY, sound)
        log = SERVERS_UP.slow_log()
        logged = os.path.getsize(log) if os.path.exists(log) else 0

        self.press_update("slow/update-2.0.zip")
        part_way = lambda least=0.2: wine_gui.part_way(
            wine_gui.window_controls(self.probe, wine_gui.UPDATER_TITLE), least)
        self.assertTrue(wait_for(part_way, 60, 0.1), "the bar was never seen part-way")
        self.screenshot("updater-windows-downloading.png")
        silenced = registry_default(SOUND_KEY)
        window = wine_gui.window_controls(self.probe, wine_gui.UPDATER_TITLE)
        # Read while the download still ran.
        self.assertTrue(part_way(0), "the download ended before the checks")
        self.assertEqual(silenced, sound + "1")
        self.assertRegex(wine_gui.label(window), r"^\d+%")

        self.answer_box()
        message = wine_gui.box_text(wine_gui.window_controls(self.probe, wine_gui.BOX_TITLE))
        self.assertEqual(message, "恭喜您,程序更新完成,请关闭更新程序!")
        self.assertEqual(self.close_updater(), "0")
        self.assertEqual(registry_default(SOUND_KEY), sound, "the sound was not given back")
        self.assertEqual(read(os.path.join(self.app, "version.txt")), b"2.0\r\n")
        self.assertTrue(read(os.path.join(self.app, "data.bin")) == PACKAGE_DATA)

        # One connection asked for the whole file; once its size was known,
        # ten more asked for ranges, eleven downloading at once.
        with open(log) as f:
            f.seek(logged)
            requests = []
            for line in f:
                port, end, took, status, ranged = line.split()
                requests.append((float(end) - float(took), float(end), port, status, ranged))
        requests.sort()
        self.assertEqual(requests[0][3:], ("200", "-"), requests)
        self.assertTrue(all(r[3] == "206" and r[4].startswith("bytes=") for r in requests[1:]),
                        requests)
        self.assertGreaterEqual(len({r[2] for r in requests}), 11, requests)
        edges = sorted([(r[0], 1) for r in requests] + [(r[1], -1) for r in requests],
                       key=lambda e: (e[0], e[1]))
        running, most = 0, 0
        for _, step in edges:
            running += step
            most = max(most, running)
        self.assertEqual(most, 11, requests)

    def test_page_is_requested_and_no_other_window_shows(self):
        """The page under Wine without an HTML engine (no Gecko; mshtml
        disabled, so Wine offers no download): the WebBrowser control fetches
        the page address from the server here, then reports a navigation
        error, so the page area stays empty and no document-complete comes
        (the navigation sound is given back when the updater ends, see the
        throttled case). No other window shows (no dialog asking to install
        anything), and the update goes on to the end."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageRequests)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        PageRequests.paths = []

        self.press_update("update-2.0.zip", f"http://127.0.0.1:{server.server_port}/page.html")
        self.assertTrue(wait_for(lambda: "/page.html" in PageRequests.paths, 60),
                        f"the page was not requested: {PageRequests.paths}")
        self.answer_box()
        self.assertEqual(read(os.path.join(self.app, "version.txt")), b"2.0\r\n")
        shown = {" ".join(xdotool("getwindowname", w)) for w in
                 xdotool("search", "--onlyvisible", "--name", ".")}
        self.assertLessEqual(shown, {wine_gui.UPDATER_TITLE, wine_gui.BOX_TITLE}, shown)
        self.assertEqual(self.close_updater(), "0")


class SignedPackages(unittest.TestCase):
    """Signed packages under Wine: the publisher's key as updater.pub beside
    updater.exe, packages signed with Debian's minisign tool and served by
    nginx here. updater.exe runs on its own (window handle 0: no application
    to end) on the run's X server, its window read by window-probe.exe."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("needs minisign")
        cls.keys = tempfile.mkdtemp(prefix="windows-keys-")
        for name in ("a", "b"):
            cls.minisign("-G", "-W", "-p", cls.key(name, "pub"), "-s", cls.key(name, "sec"))
        root = SERVERS_UP.root
        package_zip(os.path.join(root, "signed.zip"))
        cls.sign("a", "signed.zip")
        # The form over the whole file, not its hash.
        package_zip(os.path.join(root, "signed-whole.zip"))
        cls.sign("a", "signed-whole.zip", "-l")
        # Another valid package with the first one's signature.
        build_zip(os.path.join(root, "swapped.zip"), [{"name": "version.txt", "data": b"6.6\r\n"}])
        shutil.copy(os.path.join(root, "signed.zip.minisig"),
                    os.path.join(root, "swapped.zip.minisig"))
        # Signed, but by someone else's key.
        package_zip(os.path.join(root, "other-key.zip"))
        cls.sign("b", "other-key.zip")
        SERVERS_UP.add_file("page.html", "<html><body>更新</body></html>".encode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    @classmethod
    def key(cls, name, kind):
        return os.path.join(cls.keys, name + "." + kind)

    @staticmethod
    def minisign(*args):
        subprocess.run(["minisign"] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60, check=True)

    @classmethod
    def sign(cls, key, package, *options):
        cls.minisign("-S", *options, "-s", cls.key(key, "sec"), "-m",
                     os.path.join(SERVERS_UP.root, package), "-t", "timestamp:1\tfile:" + package)

    def update(self, package):
        """Runs updater.exe in a folder at 1.0 that trusts key a until its
        message box shows; reads the box and the label, answers it and closes
        the window. The folder before and after, the box's message and the
        label."""
        if not os.environ.get("DISPLAY") or shutil.which("xdotool") is None:
            self.skipTest("needs DISPLAY and xdotool")
        probe = os.path.join(BIN, "window-probe.exe")
        app = tempfile.mkdtemp(prefix="windows-signed-")
        self.addCleanup(shutil.rmtree, app, True)
        shutil.copy(os.path.join(BIN, "updater.exe"), app)
        shutil.copy(self.key("a", "pub"), os.path.join(app, "updater.pub"))
        with open(os.path.join(app, "version.txt"), "wb") as f:
            f.write(b"1.0\r\n")
        before = snapshot(app)
        base = f"http://127.0.0.1:{SERVERS_UP.nginx}/"
        updater = subprocess.Popen([WINE, os.path.join(app, "updater.exe"),
                                    f"{base}{package},{base}page.html,0"], cwd=app,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: updater.poll() is None and updater.kill())
        self.addCleanup(wine_gui.answer_boxes, probe)
        # The box comes when the update has ended, installed or not.
        self.assertTrue(wait_for(lambda: wine_gui.windows_titled(wine_gui.BOX_TITLE), 90),
                        "no message box")
        message = wine_gui.box_text(wine_gui.window_controls(probe, wine_gui.BOX_TITLE))
        label = wine_gui.label(wine_gui.window_controls(probe, wine_gui.UPDATER_TITLE))
        wine_gui.answer_boxes(probe)
        wine_gui.probe(probe, "close", wine_gui.UPDATER_TITLE, timeout=30)
        updater.wait(60)
        return before, snapshot(app), message, label

    def test_a_signed_package_installs_in_both_forms(self):
        for package in ("signed.zip", "signed-whole.zip"):
            with self.subTest(package=package):
                _, after, message, _ = self.update(package)
                self.assertEqual(message, "恭喜您,程序更新完成,请关闭更新程序!")
                self.assertEqual(after["version.txt"], b"2.0\r\n")
                self.assertTrue(after["data.bin"] == PACKAGE_DATA)

    def test_a_swapped_package_or_another_key_leaves_the_folder_as_it_was(self):
        for package in ("swapped.zip", "other-key.zip"):
            with self.subTest(package=package):
                before, after, message, label = self.update(package)
                self.assertEqual(message, "更新包未通过签名校验，原有文件未作改动，请稍后再试！")
                self.assertEqual(label, "更新包签名校验失败")
                self.assertEqual(sorted(after), sorted(before))
                self.assertTrue(after == before, "the folder changed")

    def test_download_exe_checks_with_the_key_it_is_given(self):
        base = f"http://127.0.0.1:{SERVERS_UP.nginx}/"
        cases = [("signed.zip", "a", None), ("signed-whole.zip", "a", None),
                 ("swapped.zip", "a", "does not match"), ("other-key.zip", "a", "another key"),
                 ("signed.zip", "b", "another key")]
        for package, key, reason in cases:
            with self.subTest(package=package, key=key), Folder() as folder:
                rc, _, err = run_exe("download.exe", QUICK + [
                    "--minisign-key", windows_path(self.key(key, "pub")), base + package,
                    windows_path(folder) + "\\"])
                if reason is None:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(os.listdir(folder), [package])
                    self.assertTrue(read(os.path.join(folder, package)) ==
                                    read(os.path.join(SERVERS_UP.root, package)))
                else:
                    self.assertEqual(rc, 1, err)
                    self.assertIn(reason, err)
                    self.assertEqual(os.listdir(folder), [])


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()

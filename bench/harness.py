#!/usr/bin/python3
"""Runs the benchmark cases, verifies every output, prints and writes the table.

Started by bench/run, which installs the packages and builds the programs.
Everything it makes lives under bench/work/ (servers' configs, data, outputs);
the table goes to bench/results/latest.md and the chart to latest.png.
"""

import argparse
import atexit
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(HERE, "work")
RESULTS = os.path.join(HERE, "results")
MiB = 1 << 20
BUFFER_SIZE = 20480  # the engine's default receive buffer
LIMIT_RATE = 2 * MiB  # nginx's limit_rate 2m, per connection

started = []  # server processes this run started; stopped at exit
timed = []  # the timed run under way, stopped at exit too


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, host="127.0.0.1", netns=None):
    """Waits at most 10 s for `what` to accept connections on host:port, seen
    from the network namespace `netns` (None: this one)."""
    deadline = time.time() + 10
    probe = (f"import socket; socket.create_connection(('{host}', {port}), timeout=0.5)")
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start-up (rc {proc.returncode})")
        try:
            if netns is None:
                with socket.create_connection((host, port), timeout=0.2):
                    return
            elif subprocess.run(in_netns(netns, ["/usr/bin/python3", "-c", probe]),
                                stderr=subprocess.DEVNULL, timeout=5).returncode == 0:
                return
        except (OSError, subprocess.TimeoutExpired):
            pass
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {host}:{port}")


def in_netns(netns, argv):
    # `ip netns exec` switches namespace and execs the program in place, so
    # the timed process is still the program itself.
    return ["ip", "netns", "exec", netns] + argv if netns else argv


def start(argv, what, port=None, host="127.0.0.1", netns=None, **kw):
    """Starts a server in a session of its own (stopped at exit); with a port,
    waits until it listens."""
    errlog = open(os.path.join(WORK, "logs", what + ".log"), "wb")
    kw.setdefault("stdin", subprocess.DEVNULL)
    proc = subprocess.Popen(in_netns(netns, argv), stdout=errlog, stderr=subprocess.STDOUT,
                            start_new_session=True, **kw)
    started.append(proc)
    if port is not None:
        wait_port(port, proc, what, host, netns)
    return proc


def exit_on_signal(signum, frame):
    # The servers run in sessions of their own, so a Ctrl-C or a kill of
    # this script does not reach them: leave through atexit, which stops them,
    # and let no second signal cut that short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(128 + signum)


signal.signal(signal.SIGTERM, exit_on_signal)
signal.signal(signal.SIGINT, exit_on_signal)


cleanups = []  # run after the servers stopped, last added first


@atexit.register
def stop_servers():
    for proc in timed:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for proc in started:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for proc in started:
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=5)
    while cleanups:
        cleanups.pop()()


# ------------------------------------------------------------------ servers

def start_nginx(host="127.0.0.1", netns=None, name="nginx"):
    port = free_port() if netns is None else 8080
    conf_dir = os.path.join(WORK, name)
    os.makedirs(conf_dir, exist_ok=True)
    www = os.path.join(WORK, "www")
    user = "user root;\n" if os.getuid() == 0 else ""
    conf = f"""{user}worker_processes 4;
daemon off;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  types {{ application/zip zip; text/html html; }}
  default_type application/octet-stream;
  client_body_temp_path {conf_dir}/body;
  proxy_temp_path {conf_dir}/proxy;
  fastcgi_temp_path {conf_dir}/fastcgi;
  uwsgi_temp_path {conf_dir}/uwsgi;
  scgi_temp_path {conf_dir}/scgi;
  server {{
    listen {host}:{port};
    root {www};
    location /limited/ {{ alias {www}/; limit_rate 2m; }}
  }}
}}
"""
    path = os.path.join(conf_dir, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    start(["/usr/sbin/nginx", "-p", conf_dir, "-c", path], name, port, host, netns)
    return port


def make_tls_certificate():
    """A CA of the benchmark's own and a certificate it signs for 127.0.0.1:
    (ca.pem, server.pem, server.key) in WORK/tls."""
    d = os.path.join(WORK, "tls")
    os.makedirs(d, exist_ok=True)
    ca, cert, key = (os.path.join(d, n) for n in ("ca.pem", "server.pem", "server.key"))
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return ca, cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    quiet = {"check": True, "capture_output": True}
    subprocess.run(["openssl", "req", "-x509", *ec, "-days", "365", "-subj", "/CN=bench CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign",
                    "-keyout", os.path.join(d, "ca.key"), "-out", ca], **quiet)
    csr, ext = os.path.join(d, "server.csr"), os.path.join(d, "server.ext")
    subprocess.run(["openssl", "req", "-new", *ec, "-subj", "/CN=127.0.0.1", "-keyout", key,
                    "-out", csr], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey",
                    os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "365",
                    "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


def start_nginx_tls():
    """nginx serving the same folder over TLS (1.2 and 1.3, session cache and
    tickets on, as deployed servers have them); its access log tells per
    request whether the TLS session was resumed."""
    ca, cert, key = make_tls_certificate()
    port = free_port()
    conf_dir = os.path.join(WORK, "nginx-tls")
    os.makedirs(conf_dir, exist_ok=True)
    www = os.path.join(WORK, "www")
    user = "user root;\n" if os.getuid() == 0 else ""
    access = os.path.join(conf_dir, "access.log")
    conf = f"""{user}worker_processes 4;
daemon off;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format tls '$ssl_session_reused $status $http_range';
  access_log {access} tls;
  types {{ application/zip zip; text/html html; }}
  default_type application/octet-stream;
  client_body_temp_path {conf_dir}/body;
  proxy_temp_path {conf_dir}/proxy;
  fastcgi_temp_path {conf_dir}/fastcgi;
  uwsgi_temp_path {conf_dir}/uwsgi;
  scgi_temp_path {conf_dir}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    root {www};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:4m;
  }}
}}
"""
    path = os.path.join(conf_dir, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    start(["/usr/sbin/nginx", "-p", conf_dir, "-c", path], "nginx-tls", port)
    return port, ca, access


def start_lighttpd():
    """lighttpd with `connection.kbytes-per-second`: one token bucket per
    connection, over all the requests sent on it (nginx's limit_rate counts
    each request afresh). lighttpd ignores Range in HTTP/1.0 requests."""
    port = free_port()
    conf_dir = os.path.join(WORK, "lighttpd")
    os.makedirs(conf_dir, exist_ok=True)
    conf = f"""server.document-root = "{os.path.join(WORK, 'www')}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{conf_dir}/error.log"
server.max-connections = 1024
server.max-keep-alive-requests = 1000
connection.kbytes-per-second = {LIMIT_RATE // 1024}
mimetype.assign = (".zip" => "application/zip", "" => "application/octet-stream")
"""
    path = os.path.join(conf_dir, "lighttpd.conf")
    with open(path, "w") as f:
        f.write(conf)
    start(["/usr/sbin/lighttpd", "-D", "-f", path], "lighttpd", port)
    return port


# The real-network link: a server namespace and a client namespace, joined by
# a tap device in each. vde_switch (a hub) serves the server's tap, and
# wirefilter plugs the client's tap into it, delaying, dropping and pacing
# frames both ways. The addresses exist only inside these two namespaces.
NET_SERVER_ADDR, NET_CLIENT_ADDR = "10.231.0.1", "10.231.0.2"
NET_DELAY_MS = 20  # each way: a 40 ms round trip
NET_LOSS_PERCENT = 0.5  # each way
NET_BANDWIDTH = 200 * 1000 * 1000 // 8  # 200 Mbit/s, in bytes per second
NET_PREFIX = "updbench"


def ip(*argv, netns=None, check=True):
    return subprocess.run(in_netns(netns, ["ip", *argv]), check=check, timeout=10,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def remove_netns(name):
    """Stops what still runs in the namespace, then deletes it (its tap goes with it)."""
    r = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True, timeout=10)
    pids = [int(p) for p in r.stdout.split()]
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.time() + 3
        while pids and time.time() < deadline:
            pids = [p for p in pids if os.path.exists(f"/proc/{p}")]
            time.sleep(0.05)
    ip("netns", "del", name, check=False)


def remove_stale_namespaces():
    """Namespaces left by a run of this script that was killed outright."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) == 3 and parts[0] == NET_PREFIX and parts[1].isdigit():
            if not os.path.exists(f"/proc/{parts[1]}"):
                remove_netns(name)


def start_real_network():
    """Builds the delayed, lossy link and starts nginx behind it. Returns
    (context, None) or (None, why the case cannot run)."""
    if os.getuid() != 0:
        return None, "needs root (network namespaces and tap devices)"
    for prog in ("ip", "vde_switch", "wirefilter"):
        if not shutil.which(prog):
            return None, f"{prog} is not installed"
    if not os.path.exists("/dev/net/tun"):
        return None, "no /dev/net/tun"
    remove_stale_namespaces()
    server, client = f"{NET_PREFIX}-{os.getpid()}-srv", f"{NET_PREFIX}-{os.getpid()}-cli"
    sock = os.path.join(WORK, "net", "switch")
    os.makedirs(os.path.dirname(sock), exist_ok=True)
    shutil.rmtree(sock, ignore_errors=True)
    try:
        for ns, addr in ((server, NET_SERVER_ADDR), (client, NET_CLIENT_ADDR)):
            ip("netns", "add", ns)
            cleanups.append(lambda ns=ns: remove_netns(ns))
            ip("link", "set", "lo", "up", netns=ns)
            ip("tuntap", "add", "dev", "tap0", "mode", "tap", netns=ns)
            ip("addr", "add", addr + "/24", "dev", "tap0", netns=ns)
            ip("link", "set", "tap0", "up", netns=ns)
        # The common server runs CUBIC; new namespaces inherit the machine's
        # default (BBR here) and may not change it, but a route may.
        ip("route", "replace", NET_SERVER_ADDR.rsplit(".", 1)[0] + ".0/24", "dev", "tap0",
           "congctl", "cubic", netns=server)
        # Both read commands from standard input and end at its end: they get
        # a pipe that stays open until they are stopped.
        start(["vde_switch", "--hub", "--tap", "tap0", "--sock", sock], "vde_switch",
              netns=server, stdin=subprocess.PIPE)
        deadline = time.time() + 10
        while not os.path.exists(os.path.join(sock, "ctl")) and time.time() < deadline:
            time.sleep(0.05)
        start(["wirefilter", "-v", f"{sock}:tap://tap0", "-d", str(NET_DELAY_MS),
               "-l", str(NET_LOSS_PERCENT), "-b", str(NET_BANDWIDTH)], "wirefilter",
              netns=client, stdin=subprocess.PIPE)
        port = start_nginx(NET_SERVER_ADDR, server, "nginx-net")
        wait_port(port, started[-1], "nginx across the link", NET_SERVER_ADDR, client)
    except (subprocess.SubprocessError, RuntimeError, OSError) as e:
        err = getattr(e, "stderr", None) or str(e)
        return None, f"the link could not be built: {err.strip()}"
    rtt = measure_rtt(client, port)
    return {"server": server, "client": client, "port": port, "rtt_ms": rtt}, None


def measure_rtt(netns, port):
    """Median TCP handshake time from the client to the server, idle link, ms."""
    code = (f"import socket,time,statistics\nv=[]\nfor _ in range(10):\n"
            f"  t=time.perf_counter(); s=socket.create_connection(('{NET_SERVER_ADDR}',{port}),"
            f"timeout=2); v.append(time.perf_counter()-t); s.close(); time.sleep(0.05)\n"
            f"print(statistics.median(v)*1000)")
    try:
        r = subprocess.run(in_netns(netns, ["/usr/bin/python3", "-c", code]),
                           capture_output=True, text=True, timeout=30)
        return float(r.stdout.strip())
    except (subprocess.SubprocessError, ValueError):
        return None


def start_ftp():
    """vsftpd when it can run here, else pyftpdlib. Returns (port, name)."""
    port = free_port()
    www = os.path.join(WORK, "www")
    conf_dir = os.path.join(WORK, "vsftpd")
    if os.getuid() == 0 and shutil.which("vsftpd") and shutil.which("unshare"):
        # vsftpd refuses an anonymous root it could write to; as root that is
        # every folder, so it gets a read-only view of www in a mount
        # namespace of its own, which vanishes with the process.
        ro = os.path.join(conf_dir, "root")
        empty = os.path.join(conf_dir, "empty")
        os.makedirs(ro, exist_ok=True)
        os.makedirs(empty, exist_ok=True)
        base = random.randint(20000, 30000)
        conf = f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={ro}
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port={base}
pasv_max_port={base + 200}
ftp_username=root
nopriv_user=nobody
secure_chroot_dir={empty}
seccomp_sandbox=NO
xferlog_enable=NO
max_clients=0
max_per_ip=0
"""
        path = os.path.join(conf_dir, "vsftpd.conf")
        with open(path, "w") as f:
            f.write(conf)
        script = (f"mount --make-rprivate / && mount --bind '{www}' '{ro}' && "
                  f"mount -o remount,bind,ro '{ro}' && exec /usr/sbin/vsftpd '{path}'")
        try:
            start(["unshare", "-m", "sh", "-c", script], "vsftpd", port)
            return port, "vsftpd"
        except RuntimeError as e:
            log(f"bench: vsftpd did not start ({e}); using pyftpdlib")
            port = free_port()
    start(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-d", www],
          "pyftpdlib", port)
    return port, "pyftpdlib"


# ------------------------------------------------------------------ data

def make_random_file(path, size, seed):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    log(f"bench: writing {size // MiB} MiB of random data to {os.path.relpath(path, ROOT)}")
    rng = random.Random(seed)
    with open(path + ".part", "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(rng.randbytes(n))
            left -= n
    os.replace(path + ".part", path)


def fill(rng, kind, size):
    if kind == 0:  # incompressible
        return rng.randbytes(size)
    if kind == 1:  # text-like
        words = [b"update", b"package", b"segment", b"connection", b"archive", b"folder",
                 b"window", b"progress", b"\n", b"server", b"12345", b"the", b"of"]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words) + b" "
        return bytes(out[:size])
    # mostly zeros with a little noise, like tables and images
    out = bytearray(size)
    for _ in range(size // 4096 + 1):
        i = rng.randrange(size) if size else 0
        out[i:i + 16] = rng.randbytes(16)
    return bytes(out[:size])


def make_mixed_tree(root, files, total, seed):
    """A tree of `files` files of mixed compressibility and sizes, ~`total` bytes."""
    rng = random.Random(seed)
    sizes = [rng.lognormvariate(0, 1.2) for _ in range(files)]
    scale = total / sum(sizes)
    for i, s in enumerate(sizes):
        folder = os.path.join(root, f"dir{i % 40:02d}", f"sub{i % 7}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i:05d}.dat"), "wb") as f:
            f.write(fill(rng, i % 3, int(s * scale)))


def make_zip(src, archive):
    tmp = archive + ".part"
    if os.path.exists(tmp):
        os.remove(tmp)
    subprocess.run(["zip", "-q", "-r", "-6", os.path.abspath(tmp), "."], cwd=src, check=True)
    os.replace(tmp, archive)


def prepare_data(quick):
    www = os.path.join(WORK, "www")
    os.makedirs(www, exist_ok=True)
    sizes = {
        "case1": (16 if quick else 100) * MiB,
        "big": (64 if quick else 1024) * MiB,
        "net": (8 if quick else 50) * MiB,
    }
    # Named by size, so that quick and full runs keep their files side by side.
    names = {}
    for name, size in sizes.items():
        names[name] = f"{name}-{size // MiB}M.bin"
        make_random_file(os.path.join(www, names[name]), size, zlib.crc32(name.encode()))
    with open(os.path.join(www, "page.html"), "w") as f:
        f.write("<html><body>Updating...</body></html>\n")

    # Case 4: the mixed archive.
    files, total = (200, 20 * MiB) if quick else (2000, 200 * MiB)
    tree = os.path.join(WORK, "zip", f"tree-{files}")
    archive = os.path.join(WORK, "zip", f"mixed-{files}.zip")
    if not os.path.exists(archive):
        shutil.rmtree(tree, ignore_errors=True)
        log(f"bench: making the mixed archive ({files} files, ~{total // MiB} MB)")
        make_mixed_tree(tree, files, total, 4)
        make_zip(tree, archive)

    # Case 5: a package with new versions of the application's files, a new
    # file and a sub-folder that is not installed.
    pkg_size = (8 if quick else 50) * MiB
    pkg_tree = os.path.join(WORK, "pkg", f"new-{pkg_size // MiB}")
    pkg = os.path.join(www, f"pkg-{pkg_size // MiB}.zip")
    if not os.path.exists(pkg):
        shutil.rmtree(pkg_tree, ignore_errors=True)
        os.makedirs(os.path.join(pkg_tree, "extras"))
        rng = random.Random(5)
        parts = {"app.bin": 0.7, "data.bin": 0.25, "readme.txt": 0.0, "newfile.dat": 0.05}
        for name, share in parts.items():
            with open(os.path.join(pkg_tree, name), "wb") as f:
                f.write(rng.randbytes(int(pkg_size * share)) if share else b"version 2\n")
        with open(os.path.join(pkg_tree, "extras", "notes.txt"), "w") as f:
            f.write("not installed: a sub-folder\n")
        make_zip(pkg_tree, pkg)
    return {
        "case1": os.path.join(www, names["case1"]),
        "net": os.path.join(www, names["net"]),
        "big": os.path.join(www, names["big"]),
        "tree": tree,
        "archive": archive,
        "pkg_tree": pkg_tree,
        "pkg": pkg,
    }


# ------------------------------------------------------------------ measuring

class Tool:
    """One row of a case: how to run it once and how to check what it made."""

    def __init__(self, label, kind, argv, verify, out=None, prepare=None, cwd=None,
                 env=None, missing=None, sample=True):
        self.label = label
        self.kind = kind  # "ours", "peer", "baseline"
        self.argv = argv
        self.verify = verify  # () -> error text or None
        self.out = out  # a path removed before every run
        self.prepare = prepare  # untimed step before every run
        self.cwd = cwd
        self.env = env
        self.missing = missing  # why the row cannot run, or None
        self.sample = sample
        self.runs = []  # dicts of figures


def proc_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def read_status(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                    out[key] = int(value.split()[0])  # kB
    except OSError:
        pass
    return out


def sampler(time_pid, peaks, stop):
    """Samples the timed program's /proc/PID/status every 50 ms."""
    child = None
    while not stop.is_set() and child is None:
        kids = proc_children(time_pid)
        child = kids[0] if kids else None
        if child is None:
            time.sleep(0.002)
    while child is not None and not stop.is_set():
        st = read_status(child)
        if not st:
            break
        for key, value in st.items():
            peaks[key] = max(peaks.get(key, 0), value)
        peaks["samples"] = peaks.get("samples", 0) + 1
        stop.wait(0.05)


def run_once(tool, case, index, timeout):
    if tool.out:
        remove(tool.out)
    if tool.prepare:
        tool.prepare()
    subprocess.run(["sync"])
    timefile = os.path.join(WORK, "logs", "time.txt")
    logfile = os.path.join(WORK, "logs", f"{case}-{slug(tool.label)}-{index}.log")
    peaks = {}
    stop = threading.Event()
    with open(logfile, "wb") as errlog:
        t0 = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%e %U %S %M", "-o", timefile, "--"]
                                + tool.argv, stdin=subprocess.DEVNULL, stdout=errlog,
                                stderr=errlog, cwd=tool.cwd, env=tool.env,
                                start_new_session=True)
        timed.append(proc)
        th = threading.Thread(target=sampler, args=(proc.pid, peaks, stop), daemon=True)
        if tool.sample:
            th.start()
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            rc = "timeout"
        timed.remove(proc)
        wall = time.perf_counter() - t0
        stop.set()
        if tool.sample:
            th.join()
    user = sys_ = rss = 0.0
    try:
        with open(timefile) as f:
            last = f.read().strip().splitlines()[-1].split()
        user, sys_, rss = float(last[1]), float(last[2]), int(last[3])
    except (OSError, IndexError, ValueError):
        pass
    error = None
    if rc != 0:
        error = f"exit {rc} (log {os.path.relpath(logfile, ROOT)})"
    else:
        error = tool.verify()
    tool.runs.append({"wall": wall, "cpu": user + sys_, "rss": rss, "anon": peaks.get("RssAnon"),
                      "file": peaks.get("RssFile"), "error": error})
    status = "ok" if error is None else "FAILED: " + error
    log(f"  {case} {tool.label:<34} {wall:8.2f} s  cpu {user + sys_:6.2f} s  {status}")
    if tool.out:
        remove(tool.out)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def slug(text):
    return "".join(c if c.isalnum() else "_" for c in text).strip("_")[:40]


def same_file(out, src):
    def check():
        if not os.path.exists(out):
            return f"no output {out}"
        if os.path.getsize(out) != os.path.getsize(src):
            return f"size {os.path.getsize(out)} instead of {os.path.getsize(src)}"
        if subprocess.run(["cmp", "-s", out, src]).returncode != 0:
            return "content differs"
        return None
    return check


def same_tree(out, src):
    def check():
        r = subprocess.run(["diff", "-rq", src, out], capture_output=True, text=True)
        if r.returncode != 0:
            first = (r.stdout + r.stderr).strip().splitlines()[:2]
            return "tree differs: " + "; ".join(first)
        return None
    return check


def run_case(case, tools, runs, timeout):
    runnable = [t for t in tools if not t.missing]
    for i in range(runs):
        # Rotate the order every round so that no tool always runs first
        # after a cold cache or always follows the heaviest writer.
        k = i % len(runnable) if runnable else 0
        for tool in runnable[k:] + runnable[:k]:
            run_once(tool, case, i, timeout)


# ------------------------------------------------------------------ cases

def our_program(bindir, name):
    path = os.path.join(bindir, name)
    if not os.access(path, os.X_OK):
        return path, f"{name} is not built"
    return path, None


def stub_missing(path, probe_args):
    """Our program exists but may still be the skeleton's placeholder."""
    r = subprocess.run([path] + probe_args, capture_output=True, text=True, timeout=10)
    text = (r.stdout + r.stderr).lower()
    if "not implemented" in text or "not built yet" in text:
        return f"{os.path.basename(path)} is a placeholder"
    return None


def download_tools(bindir, url, src, out_dir, variants, netns=None):
    path, missing = our_program(bindir, "download")
    if not missing:
        missing = stub_missing(path, ["--help"])
    tools = []
    for label, args in variants:
        out = os.path.join(out_dir, slug(label) + ".bin")
        tools.append(Tool(label, "ours", in_netns(netns, [path, "-q"] + args + [url, out]),
                          same_file(out, src), out=out, missing=missing))
    return tools


def peer(label, argv, out, src, tool_name):
    missing = None if shutil.which(tool_name) else f"{tool_name} is not installed"
    return Tool(label, "peer", argv, same_file(out, src), out=out, missing=missing)


def aria(label, url, out, src, *opts):
    return peer(label, ["aria2c", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                        "--console-log-level=error", "--summary-interval=0",
                        *opts, "-d", os.path.dirname(out), "-o", os.path.basename(out), url],
                out, src, "aria2c")


def axel(label, url, out, src, n):
    return peer(label, ["axel", "-q", "-n", str(n), "-o", out, url], out, src, "axel")


def curl(label, url, out, src):
    return peer(label, ["curl", "-s", "-S", "-o", out, url], out, src, "curl")


def case1(ctx):
    url = f"http://127.0.0.1:{ctx['http']}/limited/{os.path.basename(ctx['data']['case1'])}"
    src, out = ctx["data"]["case1"], ctx["out"]
    tools = download_tools(ctx["bin"], url, src, out, [
        ("download --add 10", ["--add", "10"]),
        ("download -n 11", ["-n", "11"]),
    ])
    tools += [
        aria("aria2c -x11 -s11 -k1M", url, os.path.join(out, "aria.bin"), src,
             "-x11", "-s11", "-k1M"),
        axel("axel -n 11", url, os.path.join(out, "axel.bin"), src, 11),
        curl("curl", url, os.path.join(out, "curl.bin"), src),
        ranged_curls(url, os.path.join(out, "ranges.bin"), src, 11),
    ]
    return tools


def ranged_curls(url, out, src, n):
    """n curls in parallel, one range request each, the parts joined: what a
    tool gets from this server when every connection sends one request."""
    size = os.path.getsize(src)
    step = -(-size // n)
    parts = []
    for i in range(n):
        first, last = i * step, min(size, (i + 1) * step) - 1
        parts.append(f"curl -s -S -r {first}-{last} -o '{out}.{i}' '{url}' &")
    names = " ".join(f"'{out}.{i}'" for i in range(n))
    script = " ".join(parts) + f" wait && cat {names} > '{out}' && rm -f {names}"
    tool = Tool(f"{n} × curl, one range request each", "baseline", ["sh", "-c", script],
                same_file(out, src), out=out, sample=False,
                missing=None if shutil.which("curl") else "curl is not installed")
    return tool


def case2(ctx):
    url = f"http://127.0.0.1:{ctx['http']}/{os.path.basename(ctx['data']['big'])}"
    src, out = ctx["data"]["big"], ctx["out"]
    tools = download_tools(ctx["bin"], url, src, out, [
        ("download -n 1", ["-n", "1"]),
        ("download -n 11", ["-n", "11"]),
    ])
    size = os.path.getsize(src)
    dd_out = os.path.join(out, "dd.bin")

    def dd_check():
        return None if os.path.getsize(dd_out) == size else "wrong size"
    tools += [
        curl("curl", url, os.path.join(out, "curl.bin"), src),
        aria("aria2c -x1", url, os.path.join(out, "aria1.bin"), src, "-x1", "-s1"),
        aria("aria2c -x16 -s16", url, os.path.join(out, "aria16.bin"), src, "-x16", "-s16"),
        axel("axel -n 16", url, os.path.join(out, "axel.bin"), src, 16),
        Tool("dd bs=1M (writing a new file)", "baseline",
             ["dd", "if=/dev/zero", f"of={dd_out}", "bs=1M", f"count={size // MiB}",
              "status=none"], dd_check, out=dd_out),
    ]
    return tools


def case3(ctx):
    url = f"ftp://127.0.0.1:{ctx['ftp']}/{os.path.basename(ctx['data']['big'])}"
    src, out = ctx["data"]["big"], ctx["out"]
    tools = download_tools(ctx["bin"], url, src, out, [
        ("download -n 1 (FTP)", ["-n", "1"]),
        ("download -n 11 (FTP)", ["-n", "11"]),
    ])
    tools += [
        curl("curl (FTP)", url, os.path.join(out, "curl.bin"), src),
        aria("aria2c -x1 (FTP)", url, os.path.join(out, "aria1.bin"), src, "-x1", "-s1"),
        aria("aria2c -x11 -s11 (FTP)", url, os.path.join(out, "aria11.bin"), src,
             "-x11", "-s11", "-k1M"),
    ]
    return tools


def case4(ctx):
    archive, tree = ctx["data"]["archive"], ctx["data"]["tree"]
    out = os.path.join(ctx["out"], "x")
    path, missing = our_program(ctx["bin"], "unzipdir")
    if not missing:
        probe = os.path.join(ctx["out"], "probe")
        os.makedirs(probe, exist_ok=True)
        r = subprocess.run([path, archive, probe], capture_output=True, text=True)
        if r.returncode != 0 or same_tree(probe, tree)():
            missing = "unzipdir does not extract yet"
        remove(probe)

    def mkout():
        os.makedirs(out, exist_ok=True)
    tools = [Tool("unzipdir", "ours", [path, archive, out], same_tree(out, tree), out=out,
                  prepare=mkout, missing=missing)]
    for label, argv, need in [
        ("unzip -o -q", ["unzip", "-o", "-q", archive, "-d", out], "unzip"),
        ("bsdtar -xf", ["bsdtar", "-xf", archive, "-C", out], "bsdtar"),
    ]:
        tools.append(Tool(label, "peer", argv, same_tree(out, tree), out=out, prepare=mkout,
                          missing=None if shutil.which(need) else f"{need} is not installed"))
    loop = ctx["minizip_loop"]
    tools.append(Tool("minizip read loop (ceiling)", "baseline", [loop, archive, out],
                      same_tree(out, tree), out=out, prepare=mkout,
                      missing=None if loop else "minizip_loop did not build"))
    tools.append(Tool("minizip inflate only, no writes", "baseline",
                      [loop, "--no-write", archive, out], lambda: None, out=out, prepare=mkout,
                      missing=None if loop else "minizip_loop did not build"))
    return tools


def case5(ctx):
    pkg, pkg_tree = ctx["data"]["pkg"], ctx["data"]["pkg_tree"]
    name = os.path.basename(pkg)
    pkg_url = f"http://127.0.0.1:{ctx['http']}/limited/{name}"
    page_url = f"http://127.0.0.1:{ctx['http']}/page.html"
    new_files = sorted(f for f in os.listdir(pkg_tree)
                       if os.path.isfile(os.path.join(pkg_tree, f)))
    path, missing = our_program(ctx["bin"], "updater")

    def make_app(folder, with_updater):
        remove(folder)
        os.makedirs(folder)
        for f in ["app.bin", "data.bin", "readme.txt"]:
            with open(os.path.join(folder, f), "w") as fh:
                fh.write(f"old version of {f}\n")
        with open(os.path.join(folder, "settings.ini"), "w") as fh:
            fh.write("kept: not in the package\n")
        if with_updater:
            shutil.copy2(path, os.path.join(folder, "updater"))

    def check_app(folder):
        def check():
            for f in new_files:
                err = same_file(os.path.join(folder, f), os.path.join(pkg_tree, f))()
                if err:
                    return f"{f}: {err}"
            left = [f for f in ("temp", name, "extras") if os.path.exists(os.path.join(folder, f))]
            if left:
                return "left behind: " + ", ".join(left)
            if not os.path.exists(os.path.join(folder, "settings.ini")):
                return "settings.ini lost"
            return None
        return check

    ours_app = os.path.join(ctx["out"], "app-ours")
    peer_app = os.path.join(ctx["out"], "app-peer")
    env = dict(os.environ, UPDATER_UI="terminal")
    env.pop("DISPLAY", None)
    tools = [Tool("updater (terminal runtime)", "ours",
                  [os.path.join(ours_app, "updater"), f"{pkg_url},{page_url},0"],
                  check_app(ours_app), prepare=lambda: make_app(ours_app, True), cwd=ours_app,
                  env=env, missing=missing)]
    script = (f"aria2c -q --allow-overwrite=true -x11 -s11 -k1M -o '{name}' '{pkg_url}' && "
              f"unzip -o -q '{name}' -d temp && "
              "find temp -maxdepth 1 -type f -exec cp -f -t . {} + && "
              f"rm -rf temp '{name}'")
    tools.append(Tool("aria2c -x11 + unzip + cp", "peer", ["sh", "-c", script],
                      check_app(peer_app), prepare=lambda: make_app(peer_app, False),
                      cwd=peer_app, sample=False,
                      missing=None if shutil.which("aria2c") else "aria2c is not installed"))
    return tools


def case6(ctx):
    """The same file over a long, lossy path, where one TCP connection gets a
    fraction of the link."""
    src, out = ctx["data"]["net"], ctx["out"]
    net, why = ctx["net"]
    url = f"http://{NET_SERVER_ADDR}:{net['port'] if net else 0}/{os.path.basename(src)}"
    ns = net["client"] if net else None
    tools = download_tools(ctx["bin"], url, src, out, [
        ("download --add 10", ["--add", "10"]),
        ("download -n 11", ["-n", "11"]),
    ], netns=ns)
    tools += [
        aria("aria2c -x11 -s11 -k1M", url, os.path.join(out, "aria.bin"), src,
             "-x11", "-s11", "-k1M"),
        axel("axel -n 11", url, os.path.join(out, "axel.bin"), src, 11),
        curl("curl", url, os.path.join(out, "curl.bin"), src),
    ]
    for t in tools:
        if why:
            t.missing = t.missing or why
        elif t.kind == "peer":
            t.argv = in_netns(ns, t.argv)
    return tools


def case7(ctx):
    """Case 1's downloads against a token bucket per connection."""
    url = f"http://127.0.0.1:{ctx['lighttpd']}/{os.path.basename(ctx['data']['case1'])}"
    src, out = ctx["data"]["case1"], ctx["out"]
    tools = download_tools(ctx["bin"], url, src, out, [
        ("download --add 10", ["--add", "10"]),
        ("download -n 11", ["-n", "11"]),
    ])
    tools += [
        aria("aria2c -x11 -s11 -k1M", url, os.path.join(out, "aria.bin"), src,
             "-x11", "-s11", "-k1M"),
        # axel asks in HTTP/1.0, whose ranges lighttpd ignores: one connection.
        axel("axel -n 11", url, os.path.join(out, "axel.bin"), src, 11),
        ranged_curls(url, os.path.join(out, "ranges.bin"), src, 11),
    ]
    if ctx["lighttpd"] is None:
        for t in tools:
            t.missing = t.missing or "lighttpd is not installed"
    return tools


# Per row of case 8: requests and full handshakes of its last run, from the
# server's log.
TLS_HANDSHAKES = {}


def count_handshakes(tool, access):
    """Makes the row note the requests of each of its runs and how many of
    them began a new TLS session (the rest resumed one): the server's log from
    just before the run to its check."""
    seen = {"at": 0}
    check = tool.verify

    def mark():
        seen["at"] = os.path.getsize(access) if os.path.exists(access) else 0

    def verify():
        with open(access) as f:
            f.seek(seen["at"])
            lines = [l for l in f.read().splitlines() if l]
        TLS_HANDSHAKES[tool.label] = (len(lines), sum(1 for l in lines if l.startswith(".")))
        return check()
    tool.prepare, tool.verify = mark, verify


def case8(ctx):
    port, ca, access = ctx["https"]
    url = f"https://127.0.0.1:{port}/{os.path.basename(ctx['data']['big'])}"
    src, out = ctx["data"]["big"], ctx["out"]
    tools = download_tools(ctx["bin"], url, src, out, [
        ("download -n 1 (TLS)", ["--cacert", ca, "-n", "1"]),
        ("download -n 11 (TLS)", ["--cacert", ca, "-n", "11"]),
    ])
    tools += [
        peer("curl (TLS)", ["curl", "-s", "-S", "--cacert", ca, "-o",
                            os.path.join(out, "curl.bin"), url],
             os.path.join(out, "curl.bin"), src, "curl"),
        aria("aria2c -x1 (TLS)", url, os.path.join(out, "aria1.bin"), src, "-x1", "-s1",
             f"--ca-certificate={ca}"),
        aria("aria2c -x11 -s11 (TLS)", url, os.path.join(out, "aria11.bin"), src, "-x11",
             "-s11", f"--ca-certificate={ca}"),
    ]
    for t in tools:
        count_handshakes(t, access)
    return tools


CASES = {
    1: ("Case 1: per-request limited server (nginx limit_rate, 2 MiB/s each request), HTTP", case1, "case1"),
    2: ("Case 2: unlimited loopback, HTTP", case2, "big"),
    3: ("Case 3: unlimited loopback, FTP", case3, "big"),
    4: ("Case 4: extraction of the mixed archive", case4, "archive"),
    5: ("Case 5: the whole update from the limited server", case5, "pkg"),
    6: ("Case 6: a real network (40 ms round trip, 0.5 % loss each way, 200 Mbit/s), HTTP",
        case6, "net"),
    7: ("Case 7: per-connection token bucket (lighttpd, 2 MiB/s per connection), HTTP",
        case7, "case1"),
    8: ("Case 8: unlimited loopback, HTTPS (TLS from nginx, OpenSSL on both sides)", case8,
        "big"),
}
CASE_NOTES = {
    6: lambda r: (f"Server and clients in two network namespaces joined by a tap each, "
                  f"vde_switch and wirefilter between them (delay {NET_DELAY_MS} ms, loss "
                  f"{NET_LOSS_PERCENT} % and {NET_BANDWIDTH * 8 // 10**6} Mbit/s, each way); "
                  "nginx sends with CUBIC (`ip route ... congctl cubic` on its route to the "
                  "client; the machine's default, which the namespaces inherit, is "
                  f"{r.get('default_cc', '?')}); TCP handshake on the idle link "
                  f"{fmt(r.get('rtt_ms'), '{:.1f}')} ms."),
    8: lambda r: ("Requests and full TLS handshakes of each row's last run, from nginx's "
                  "`$ssl_session_reused`: " + "; ".join(
                      f"{label}: {n} requests, {full} full handshakes"
                      for label, (n, full) in sorted(TLS_HANDSHAKES.items())) + "."),
    7: lambda r: ("lighttpd `connection.kbytes-per-second = 2048`: one budget per connection "
                  "over all its requests (nginx's `limit_rate` starts afresh with each request). "
                  "lighttpd ignores Range in HTTP/1.0 requests, which axel sends, so axel gets "
                  "one connection."),
}
SLOW_CASES = (1, 6, 7)  # at most 3 runs each: their slowest peer takes a minute a run


# ------------------------------------------------------------------ report

def med(tool, key):
    values = [r[key] for r in tool.runs if r[key] is not None and r["error"] is None]
    return statistics.median(values) if values else None


def peak(tool, key):
    values = [r[key] for r in tool.runs if r[key] is not None]
    return max(values) if values else None


def fmt(value, pattern="{:.2f}"):
    return "–" if value is None else pattern.format(value)


def tool_ok(tool):
    return tool.runs and all(r["error"] is None for r in tool.runs)


def case_table(title, tools, size, extra_rows):
    lines = [f"### {title}", "", f"Payload {size / MiB:.1f} MiB."
             if size else "", "",
             "| tool | runs | median wall s | MiB/s | median CPU s (user+sys) | peak RSS MiB "
             "| peak RssAnon MiB | peak RssFile MiB | verified |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for t in tools:
        name = f"**{t.label}**" if t.kind == "ours" else t.label
        if t.missing:
            lines.append(f"| {name} | 0 | – | – | – | – | – | – | not run: {t.missing} |")
            continue
        wall = med(t, "wall")
        rate = size / MiB / wall if wall and size else None
        bad = [r["error"] for r in t.runs if r["error"]]
        verified = "yes, every run" if not bad else f"**FAILED** {len(bad)}/{len(t.runs)}: {bad[0]}"
        lines.append(f"| {name} | {len(t.runs)} | {fmt(wall)} | {fmt(rate, '{:.1f}')} | "
                     f"{fmt(med(t, 'cpu'))} | {fmt(div(peak(t, 'rss'), 1024), '{:.1f}')} | "
                     f"{fmt(div(peak(t, 'anon'), 1024), '{:.2f}')} | "
                     f"{fmt(div(peak(t, 'file'), 1024), '{:.1f}')} | {verified} |")
    for label, wall in extra_rows:
        rate = size / MiB / wall if wall else None
        lines.append(f"| {label} | – | {fmt(wall)} | {fmt(rate, '{:.1f}')} | – | – | – | – | – |")
    ours = [t for t in tools if t.kind == "ours" and tool_ok(t)]
    others = [t for t in tools if t.kind != "ours" and tool_ok(t)]
    if ours and others:
        lines += ["", "Ours ÷ peer, wall time / CPU time (below 1: ours is better):", "",
                  "| ours | " + " | ".join(o.label for o in others) + " |",
                  "|---|" + "---:|" * len(others)]
        for t in ours:
            cells = []
            for o in others:
                cells.append(f"{fmt(div(med(t, 'wall'), med(o, 'wall')))} / "
                             f"{fmt(div(med(t, 'cpu'), med(o, 'cpu')))}")
            lines.append(f"| {t.label} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def div(a, b):
    return a / b if a is not None and b else None


def by_label(tools, label):
    for t in tools:
        if t.label == label:
            return t
    return None


def judge(results):
    """Each target: (text, verdict, figures)."""
    out = []

    def wall(case, label):
        t = by_label(results.get(case, []), label)
        return med(t, "wall") if t and tool_ok(t) else None

    def cpu(case, label):
        t = by_label(results.get(case, []), label)
        return med(t, "cpu") if t and tool_ok(t) else None

    def verdict(ok):
        return "n/a (not measured)" if ok is None else ("MET" if ok else "MISSED")

    def le(a, b, factor=1.0):
        return None if a is None or b is None else a <= factor * b

    if 1 in results:
        a, x = wall(1, "aria2c -x11 -s11 -k1M"), wall(1, "axel -n 11")
        one = wall(1, "11 × curl, one range request each")
        for ours, factor in (("download --add 10", 0.95), ("download -n 11", 1.0)):
            w = wall(1, ours)
            ok = None if w is None or a is None or x is None else max(w / a, w / x) <= factor
            bound = "no slower than" if factor == 1.0 else f"≤ {factor} ×"
            out.append((f"Case 1: `{ours}` {bound} aria2c and axel", verdict(ok),
                        f"{fmt(w)} s vs aria2c {fmt(a)} s, axel {fmt(x)} s; "
                        f"one range request per connection: {fmt(one)} s"))
    if 2 in results:
        w1, c1 = wall(2, "download -n 1"), cpu(2, "download -n 1")
        wc, cc = wall(2, "curl"), cpu(2, "curl")
        w11, dd = wall(2, "download -n 11"), wall(2, "dd bs=1M (writing a new file)")
        ok = None if None in (w1, c1, wc, cc) else (w1 <= wc and c1 <= cc)
        out.append(("Case 2: one connection no slower than curl, with no more CPU", verdict(ok),
                    f"wall {fmt(w1)} s vs {fmt(wc)} s, CPU {fmt(c1)} s vs {fmt(cc)} s"))
        out.append(("Case 2: 11 connections ≤ 0.25 × curl's wall time", verdict(le(w11, wc, 0.25)),
                    f"{fmt(w11)} s vs 0.25 × {fmt(wc)} = {fmt(wc * 0.25 if wc else None)} s"))
        out.append(("Case 2: 11 connections ≤ 1.25 × dd writing the same size",
                    verdict(le(w11, dd, 1.25)),
                    f"{fmt(w11)} s vs 1.25 × {fmt(dd)} = {fmt(dd * 1.25 if dd else None)} s"))
    if 3 in results:
        wc, wa1, wa11 = (wall(3, "curl (FTP)"), wall(3, "aria2c -x1 (FTP)"),
                         wall(3, "aria2c -x11 -s11 (FTP)"))
        for ours in ("download -n 1 (FTP)", "download -n 11 (FTP)"):
            w = wall(3, ours)
            peers = [p for p in (wc, wa1, wa11) if p is not None]
            ok = None if w is None or not peers else w <= min(peers)
            out.append((f"Case 3: `{ours}` no slower than curl and aria2c", verdict(ok),
                        f"{fmt(w)} s vs curl {fmt(wc)} s, aria2c -x1 {fmt(wa1)} s, "
                        f"aria2c -x11 {fmt(wa11)} s (server: {results['ftp_server']})"))
    if 7 in results:
        a, x = wall(7, "aria2c -x11 -s11 -k1M"), wall(7, "axel -n 11")
        for ours in ("download --add 10", "download -n 11"):
            w = wall(7, ours)
            ok = None if w is None or a is None or x is None else (w <= a and w <= x)
            out.append((f"Case 7: `{ours}` no slower than aria2c and axel", verdict(ok),
                        f"{fmt(w)} s vs aria2c {fmt(a)} s, axel {fmt(x)} s"))
    if 6 in results:
        a, x, c = (wall(6, "aria2c -x11 -s11 -k1M"), wall(6, "axel -n 11"), wall(6, "curl"))
        for ours in ("download -n 11", "download --add 10"):
            w = wall(6, ours)
            ok = None if None in (w, a, x, c) else (w <= a and w <= x and w <= 0.3 * c)
            out.append((f"Case 6: `{ours}` no slower than aria2c and axel, ≤ 0.3 × curl",
                        verdict(ok), f"{fmt(w)} s vs aria2c {fmt(a)} s, axel {fmt(x)} s, "
                        f"0.3 × curl {fmt(c * 0.3 if c else None)} s"))
    if 8 in results:
        w1, wc, w11 = (wall(8, "download -n 1 (TLS)"), wall(8, "curl (TLS)"),
                       wall(8, "download -n 11 (TLS)"))
        out.append(("Case 8: one TLS connection ≤ 1.1 × curl's wall time",
                    verdict(le(w1, wc, 1.1)),
                    f"{fmt(w1)} s vs 1.1 × {fmt(wc)} = {fmt(wc * 1.1 if wc else None)} s"))
        out.append(("Case 8: 11 TLS connections ≤ 0.5 × curl's wall time",
                    verdict(le(w11, wc, 0.5)),
                    f"{fmt(w11)} s vs 0.5 × {fmt(wc)} = {fmt(wc * 0.5 if wc else None)} s"))
        n, full = TLS_HANDSHAKES.get("download -n 11 (TLS)", (0, None))
        out.append(("Case 8: 11 TLS connections cost one full handshake",
                    verdict(None if full is None else full == 1),
                    f"{full} full handshakes over {n} requests"))
        t1, t11 = by_label(results[8], "download -n 1 (TLS)"), by_label(results[8],
                                                                         "download -n 11 (TLS)")
        a1, a11 = (peak(t1, "anon") if t1 else None), (peak(t11, "anon") if t11 else None)
        per = div(a11 - a1, 10) if a1 is not None and a11 is not None else None
        tls_kb = per - BUFFER_SIZE / 1024 if per is not None else None
        bound = (4 * MiB) / 1024 + 11 * (BUFFER_SIZE / 1024 + max(tls_kb or 0, 0))
        out.append(("Case 8: RssAnon ≤ 4 MiB + 11 × (BufferSize + one TLS connection's need)",
                    verdict(None if a11 is None else a11 <= bound),
                    f"peak {fmt(div(a11, 1024))} MiB with 11 connections, "
                    f"{fmt(div(a1, 1024))} MiB with one: each further connection "
                    f"{fmt(per, '{:.0f}')} KiB, of which TLS {fmt(tls_kb, '{:.0f}')} KiB"))
    limit_kb = (4 * MiB + 11 * BUFFER_SIZE) / 1024
    anon = []
    files = []
    for case in (1, 2, 3, 6, 7):
        for t in results.get(case, []):
            if t.kind == "ours" and t.runs:
                anon.append((peak(t, "anon"), f"case {case} {t.label}"))
                files.append((peak(t, "file"), f"case {case} {t.label}"))
    anon = [a for a in anon if a[0] is not None]
    if anon:
        worst = max(anon)
        out.append(("Memory: RssAnon during a download ≤ 4 MiB + 11 × BufferSize "
                    f"({limit_kb / 1024:.2f} MiB)", verdict(worst[0] <= limit_kb),
                    f"worst {worst[0] / 1024:.2f} MiB ({worst[1]})"))
        worst_f = max(f for f in files if f[0] is not None)
        out.append(("Memory: the mapped file's pages do not pile up (peak RssFile ≤ 64 MiB "
                    "while downloading 1 GiB)", verdict(worst_f[0] <= 64 * 1024),
                    f"worst {worst_f[0] / 1024:.1f} MiB ({worst_f[1]})"))
    else:
        out.append(("Memory: RssAnon ≤ 4 MiB + 11 × BufferSize", verdict(None), "no run of ours"))
    if 4 in results:
        w, loop, uz = (wall(4, "unzipdir"), wall(4, "minizip read loop (ceiling)"),
                       wall(4, "unzip -o -q"))
        out.append(("Case 4: unzipdir ≤ 1.1 × the minizip loop", verdict(le(w, loop, 1.1)),
                    f"{fmt(w)} s vs 1.1 × {fmt(loop)} = {fmt(loop * 1.1 if loop else None)} s"))
        out.append(("Case 4: unzipdir faster than unzip",
                    verdict(None if w is None or uz is None else w < uz),
                    f"{fmt(w)} s vs {fmt(uz)} s"))
    if 5 in results:
        w, p = wall(5, "updater (terminal runtime)"), wall(5, "aria2c -x11 + unzip + cp")
        out.append(("Case 5: the update no slower than aria2c + unzip + cp", verdict(le(w, p)),
                    f"{fmt(w)} s vs {fmt(p)} s"))
    return out


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def write_report(results, args, sizes):
    slow = ", ".join(map(str, SLOW_CASES))
    load = f"load average {results.get('load_start', '?')} at the start, {load_average()} at the end"
    lines = [f"# Benchmark results ({'quick' if args.quick else 'full'} run)", "",
             f"{time.strftime('%Y-%m-%d %H:%M %Z')}, {platform.node()}, "
             f"{os.cpu_count()} CPUs, {mem_total()} GiB memory, kernel {platform.release()}; "
             f"{args.runs} run(s) per tool and case (cases {slow}: at most 3), tools interleaved; medians of the "
             "verified runs; peak memory over all runs (RssAnon and RssFile sampled every 50 ms "
             f"from /proc/PID/status). FTP server: {results.get('ftp_server', '–')}; {load} "
             "(other work on the machine inflates the CPU-bound cases 2 to 4).", ""]
    for number, (title, _, _) in CASES.items():
        if number not in results:
            continue
        extra = []
        if number in (1, 7):
            extra.append(("physical limit: size ÷ (11 × 2 MiB/s)",
                          sizes[number] / (11 * LIMIT_RATE)))
        if number == 6:
            extra.append(("physical limit: size ÷ 200 Mbit/s", sizes[6] / NET_BANDWIDTH))
        table = case_table(title, results[number], sizes[number], extra)
        if number in CASE_NOTES:
            table[2:3] = [table[2] + " " + CASE_NOTES[number](results)]
        lines += table
        if number == 4 and results.get("extract"):
            lines += extract_table(results["extract"])
    lines += ["## Targets", "", "| target | verdict | figures |", "|---|---|---|"]
    for text, verdict, figures in judge(results):
        lines.append(f"| {text} | {verdict} | {figures} |")
    lines.append("")
    os.makedirs(RESULTS, exist_ok=True)
    md = os.path.join(RESULTS, "latest.md")
    with open(md, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
    chart(results)
    log(f"bench: wrote {os.path.relpath(md, ROOT)} and latest.png")


def mem_total():
    with open("/proc/meminfo") as f:
        return round(int(f.readline().split()[1]) / (1 << 20))


def chart(results):
    if not shutil.which("gnuplot"):
        log("bench: gnuplot is missing; no chart")
        return
    panels = []
    for number, (title, _, _) in CASES.items():
        tools = [t for t in results.get(number, []) if tool_ok(t)]
        if not tools:
            continue
        data = os.path.join(WORK, f"chart{number}.dat")
        with open(data, "w") as f:
            for t in tools:
                color = {"ours": 1, "peer": 2, "baseline": 3}[t.kind]
                f.write(f"\"{t.label}\" {med(t, 'wall'):.3f} {color}\n")
        walls = [med(t, "wall") for t in tools]
        spread = max(walls) / max(min(walls), 1e-3)
        panels.append((f"Case {number}", data, len(tools), spread > 8))
    plot_panels(panels)


def plot_panels(panels):
    """panels: (title, data file of "label" wall kind, bar count, log scale)."""
    if not panels:
        return
    script = [f"set terminal pngcairo size {420 * len(panels)},640 font 'sans,9'",
              f"set output '{os.path.join(RESULTS, 'latest.png')}'",
              f"set multiplot layout 1,{len(panels)} title 'Median wall time, seconds "
              "(blue: ours, orange: peers, grey: baselines)'",
              "set style fill solid 0.85 border -1", "set boxwidth 0.7",
              "set xtics rotate by -45 scale 0", "set grid ytics",
              "set bmargin 12", "unset key",
              "set linetype 1 lc rgb '#1f77b4'", "set linetype 2 lc rgb '#ff7f0e'",
              "set linetype 3 lc rgb '#999999'"]
    for title, data, count, log_scale in panels:
        # One slow tool (curl at 2 MiB/s) would flatten the others' bars.
        scale = (["set logscale y", "set yrange [0.1:*]", f"set title '{title} (log scale)'"]
                 if log_scale else ["unset logscale y", "set yrange [0:*]",
                                    f"set title '{title}'"])
        script += scale + [f"set xrange [-0.6:{count - 0.4}]",
                   f"plot '{data}' using 0:2:3:xtic(1) with boxes lc variable, "
                   f"'' using 0:2:(sprintf('%.2f',$2)) with labels offset 0,0.7"]
    script.append("unset multiplot")
    r = subprocess.run(["gnuplot"], input="\n".join(script), text=True, capture_output=True)
    if r.returncode != 0:
        log("bench: gnuplot failed: " + r.stderr[-500:])


# ------------------------------------------------------------------ main

def build_minizip_loop():
    out = os.path.join(WORK, "minizip_loop")
    src = os.path.join(HERE, "minizip_loop.c")
    if os.path.exists(out) and os.path.getmtime(out) > os.path.getmtime(src):
        return out
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "minizip"], capture_output=True,
                           text=True)
    if flags.returncode != 0:
        return None
    r = subprocess.run(["cc", "-O2", "-o", out, src] + flags.stdout.split())
    return out if r.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="each case once, on small files")
    ap.add_argument("--runs", type=int,
                    help="runs per tool and case (default 5, and at most 3 for cases 1, 6 and 7; "
                    "quick 1)")
    ap.add_argument("--cases", default=",".join(map(str, CASES)), help="comma-separated case numbers")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-bench", "bin"),
                    help="folder of our programs")
    ap.add_argument("--timeout", type=float, default=600, help="seconds per run")
    ap.add_argument("--serve", action="store_true",
                    help="only start the servers over the data, print their addresses and "
                    "wait (for profiling by hand)")
    args = ap.parse_args()
    if args.runs is None:
        args.runs = 1 if args.quick else 5
    cases = [int(c) for c in args.cases.split(",") if c]
    for sub in ("logs", "out"):
        os.makedirs(os.path.join(WORK, sub), exist_ok=True)
    args.bin = os.path.abspath(args.bin)

    data = prepare_data(args.quick)
    ctx = {"bin": args.bin, "data": data, "out": os.path.join(WORK, "out"),
           "minizip_loop": build_minizip_loop() if 4 in cases else None}
    ctx["http"] = start_nginx()
    if args.serve:
        ftp, name = start_ftp()
        print(f"http://127.0.0.1:{ctx['http']}/ (and /limited/, 2 MiB/s per connection)")
        print(f"ftp://127.0.0.1:{ftp}/ ({name})")
        print("files: " + ", ".join(sorted(os.listdir(os.path.join(WORK, "www")))), flush=True)
        while True:
            time.sleep(3600)
    results = {"load_start": load_average()}
    if 3 in cases:
        ctx["ftp"], results["ftp_server"] = start_ftp()
    if 7 in cases:
        ctx["lighttpd"] = start_lighttpd() if shutil.which("lighttpd") else None
    if 8 in cases:
        ctx["https"] = start_nginx_tls()
    if 6 in cases:
        ctx["net"] = start_real_network()
        if ctx["net"][1]:
            log(f"bench: case 6 is skipped: {ctx['net'][1]}")
        else:
            results["rtt_ms"] = ctx["net"][0]["rtt_ms"]
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            results["default_cc"] = f.read().strip()
    sizes = {}
    for number in cases:
        title, make, key = CASES[number]
        log(f"bench: {title}")
        tools = make(ctx)
        sizes[number] = os.path.getsize(data[key])
        if number == 4:
            sizes[number] = tree_size(data["tree"])
        # Case 1's curl alone takes 50 s a run at the server's 2 MiB/s, case 6's 80 s.
        runs = min(args.runs, 3) if number in SLOW_CASES and not args.quick else args.runs
        run_case(f"case{number}", tools, runs, args.timeout)
        results[number] = tools
        if number == 4:
            results["extract"] = run_extract_benchmark(args)
    write_report(results, args, sizes)
    failed = any(r["error"] for n in cases for t in results[n] for r in t.runs)
    return 1 if failed else 0


def run_extract_benchmark(args):
    """The extraction benchmark of its own (bench/extract), run after case 4
    on our build; its lines "extract tool=NAME key=value ..." as dicts."""
    script = os.path.join(HERE, "extract")
    if not os.access(script, os.X_OK):
        return []
    argv = [script, "--bin", args.bin] + (["--quick"] if args.quick else ["--runs", str(args.runs)])
    log("bench: bench/extract " + " ".join(argv[1:]))
    r = subprocess.run(argv, capture_output=True, text=True)
    rows = []
    for line in r.stdout.splitlines():
        if line.startswith("extract "):
            rows.append(dict(f.split("=", 1) for f in line.split()[1:]))
    if r.returncode != 0:
        rows.append({"tool": "bench/extract", "failed": f"exit {r.returncode}"})
    return rows


def extract_table(rows):
    lines = ["The same comparison by `bench/extract` (its own archive of the same recipe, "
             "run right after):", "",
             "| tool | median wall s | min s | CPU s | MB/s | × minizip loop |",
             "|---|---:|---:|---:|---:|---:|"]
    for row in rows:
        if "failed" in row:
            lines.append(f"| {row['tool'].replace('_', ' ')} | failed: {row['failed']} "
                         "| | | | |")
            continue
        lines.append(f"| {row['tool'].replace('_', ' ')} | {float(row['median_s']):.2f} | "
                     f"{float(row['min_s']):.2f} | {float(row['cpu_s']):.2f} | {row['mb_s']} | "
                     f"{float(row['vs_loop']):.2f} |")
    return lines + [""]


def tree_size(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)


if __name__ == "__main__":
    sys.exit(main())

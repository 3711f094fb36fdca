"""Driving the Windows programs' windows under Wine from the Linux side.

Shared by the integration tests (run_integration.py) and the Windows demo
(scripts/demo --windows): the sample application started under Wine and its
Update button pressed on the X server in DISPLAY, the updater's window and
message boxes found and read, screenshots of the screen.

WINEPREFIX (and WINEDEBUG, WINEDLLOVERRIDES) come from the caller, which also
keeps the prefix's wineserver up.
"""

import os
import shutil
import subprocess
import time

WINE = os.environ.get("WINE", "wine")
UPDATER_TITLE = "自动在线更新程序 V1.0"
BOX_TITLE = "信息："


def windows_path(path):
    """The Z: drive path of a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def xdotool(*args):
    result = subprocess.run(["xdotool"] + list(args), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=15)
    return result.stdout.split()


def wait_for(condition, timeout=60, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def windows_titled(title):
    return xdotool("search", "--name", "^" + title + "$")


def start_sample_app(app, version="1.0", log=None):
    """Starts APP/sample-app.exe under Wine and presses its Update button
    until an updater window shows up. Returns the application's process, or
    raises RuntimeError with what went wrong."""
    process = subprocess.Popen([WINE, os.path.join(app, "sample-app.exe")], cwd=app,
                               stdin=subprocess.DEVNULL,
                               stdout=log or subprocess.DEVNULL, stderr=log or subprocess.DEVNULL)
    try:
        window = wait_for(lambda: windows_titled("示例程序 " + version), 60)
        if not window:
            raise RuntimeError("the sample application showed no window")
        before = len(windows_titled(UPDATER_TITLE))
        # The Update button lies 64 to 92 pixels down the client area (the
        # named X window; a window manager's frame lies around it). A window
        # just shown may miss the first click: pressed again until an updater
        # window shows up.
        for _ in range(4):
            xdotool("mousemove", "--window", window[0], "150", "78", "click", "1")
            if wait_for(lambda: len(windows_titled(UPDATER_TITLE)) > before, 10):
                return process
        raise RuntimeError("pressing Update started no updater window")
    except BaseException:
        if process.poll() is None:
            process.kill()
        raise


def screenshot(path):
    """The whole screen as PNG (ImageMagick's import); False without it."""
    if shutil.which("import") is None:
        return False
    result = subprocess.run(["import", "-window", "root", path], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=30)
    return result.returncode == 0


def probe(probe_exe, *args, timeout=150):
    """Runs window-probe.exe; returns (exit code, its output lines)."""
    result = subprocess.run([WINE, probe_exe] + list(args), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8", "replace").splitlines()


def window_controls(probe_exe, title):
    """[(class, text)] of the controls of the windows titled TITLE."""
    _, lines = probe(probe_exe, "texts", title, timeout=30)
    return [tuple(line.split("\t", 1)) for line in lines if "\t" in line]


def progress(controls):
    """(position, maximum) of the progress bar among CONTROLS, or None."""
    for kind, text in controls:
        if kind == "msctls_progress32" and "/" in text:
            position, maximum = text.split("/")
            return int(position), int(maximum)
    return None


def part_way(controls, least=0.3):
    """CONTROLS when their progress bar stands between LEAST of the way
    and the end, else None."""
    bar = progress(controls)
    return controls if bar and bar[1] > 0 and least <= bar[0] / bar[1] < 1 else None


def label(controls):
    """The updater's label: the first static control with a text."""
    texts = [text for kind, text in controls if kind.lower() == "static" and text]
    return texts[0] if texts else ""


def box_text(controls):
    """The message of a message box: its static texts that are not empty."""
    return "\n".join(text.replace("\\n", "\n") for kind, text in controls
                     if kind.lower() == "static" and text)


def answer_boxes(probe_exe, title=BOX_TITLE):
    """Presses the default button of the message boxes titled TITLE. Not
    with a key sent through X: the box closes on the key's press, the
    release goes to a window that is gone, and the key, still held for Wine,
    came back repeated into the next window with the focus (seen: the next
    sample application's Update button pressed seven times)."""
    probe(probe_exe, "answer", title, timeout=30)
    return wait_for(lambda: not windows_titled(title), 15)

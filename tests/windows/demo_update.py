#!/usr/bin/python3
"""The Windows half of scripts/demo --windows: under Wine, on the X server in
DISPLAY, starts the sample application of APP, presses its Update button,
follows the updater's window (a screenshot while the bar is part-way, one of
the completion message) and reports what it read there.

  demo_update.py --app DIR --probe window-probe.exe --shots DIR [--trust-ca ca.pem]

--trust-ca puts the certificate into the current user's root store of the
prefix (as importing it into "Trusted Root Certification Authorities" does),
since the updater trusts the system's roots. The display is nobody's screen, so the
demo answers the completion message and closes the updater as a person
would after reading them.
"""

import argparse
import hashlib
import os
import ssl
import struct
import subprocess
import sys
import tempfile
import time

import wine_gui


def trust_ca(pem_path):
    """Adds the certificate to HKCU's Root store: the registry store keeps
    each certificate under its SHA-1 thumbprint, as a serialized element (the
    encoded certificate as property 32)."""
    with open(pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    blob = struct.pack("<III", 32, 1, len(der)) + der
    store = "HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
    text = "REGEDIT4\r\n\r\n"
    # The CA of an earlier run is trusted no longer.
    remembered = os.path.join(os.environ["WINEPREFIX"], "demo-ca.thumbprint")
    if os.path.exists(remembered):
        with open(remembered) as f:
            earlier = f.read().strip()
        if earlier and earlier != thumbprint:
            text += f"[-{store}{earlier}]\r\n\r\n"
    text += f"[{store}{thumbprint}]\r\n\"Blob\"=hex:{','.join('%02x' % b for b in blob)}\r\n"
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as f:
        f.write(text)
    try:
        subprocess.run([wine_gui.WINE, "regedit", "/S", wine_gui.windows_path(f.name)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
    finally:
        os.unlink(f.name)
    with open(remembered, "w") as f:
        f.write(thumbprint + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--trust-ca")
    args = parser.parse_args()
    probe = args.probe

    if args.trust_ca:
        trust_ca(args.trust_ca)
    with open(os.path.join(args.shots, "sample-app.log"), "ab") as log:
        try:
            app = wine_gui.start_sample_app(args.app, "1.0", log)
        except RuntimeError as e:
            print(f"demo: {e}", file=sys.stderr)
            return 1
    print("== The sample application (version 1.0) runs under Wine; its Update button was pressed")

    # The window while the package comes in: the bar part-way.
    mid = wine_gui.wait_for(lambda: wine_gui.part_way(
        wine_gui.window_controls(probe, wine_gui.UPDATER_TITLE)), 120, 0.1)
    if mid:
        shot = os.path.join(args.shots, "updater-downloading.png")
        if wine_gui.screenshot(shot):
            print(f"== Screenshot mid-download: {shot}")
        position, maximum = wine_gui.progress(mid)
        print(f"   the bar at {position} of {maximum}; the label: {wine_gui.label(mid)}")
    else:
        print("== (the download ended before the bar could be caught part-way)")
    ended = wine_gui.wait_for(lambda: app.poll() is not None, 60)
    print("== The updater ended the sample application" if ended else
          "demo: the sample application still runs", file=sys.stdout if ended else sys.stderr)

    box = wine_gui.wait_for(lambda: wine_gui.windows_titled(wine_gui.BOX_TITLE), 300)
    if not box:
        print("demo: the updater showed no message", file=sys.stderr)
        return 1
    time.sleep(0.5)  # drawn
    shot = os.path.join(args.shots, "updater-complete.png")
    if wine_gui.screenshot(shot):
        print(f"== Screenshot of the result: {shot}")
    window = wine_gui.window_controls(probe, wine_gui.UPDATER_TITLE)
    print(f"   the updater's label: {wine_gui.label(window)}")
    message = wine_gui.box_text(wine_gui.window_controls(probe, wine_gui.BOX_TITLE))
    print(f"   its message: {message}")
    time.sleep(1)
    wine_gui.answer_boxes(probe)
    wine_gui.probe(probe, "close", wine_gui.UPDATER_TITLE, timeout=30)
    if not wine_gui.wait_for(lambda: not wine_gui.windows_titled(wine_gui.UPDATER_TITLE), 60):
        print("demo: the updater's window stays open", file=sys.stderr)
        return 1
    with open(os.path.join(args.app, "version.txt"), "rb") as f:
        if f.read().strip() != b"2.0":
            return 0  # the caller says what the folder holds
    # The application again, at its new version.
    app = subprocess.Popen([wine_gui.WINE, os.path.join(args.app, "sample-app.exe")],
                           cwd=args.app, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if wine_gui.wait_for(lambda: wine_gui.windows_titled("示例程序 2.0"), 60):
        time.sleep(0.5)
        shot = os.path.join(args.shots, "sample-app-2.0.png")
        if wine_gui.screenshot(shot):
            print(f"== The sample application starts again at version 2.0: {shot}")
    wine_gui.probe(probe, "close", "示例程序 2.0", timeout=30)
    try:
        app.wait(30)
    except subprocess.TimeoutExpired:
        app.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

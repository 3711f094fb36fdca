#!/usr/bin/python3
"""Starts pyftpdlib's stock FTP handler on a free 127.0.0.1 port.

The root is served read-only to anonymous users and, with --user and
--password, to that user too. The port is written to --port-file once the
server listens. Passive data ports come from --pasv-from on (a range of
--pasv-count ports); pyftpdlib takes a kernel-chosen port when all are busy.
With --no-passive, PASV and EPSV are refused, so every data connection is an
active one (PORT).
"""

import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--pasv-from", type=int, default=0)
    parser.add_argument("--pasv-count", type=int, default=20)
    parser.add_argument("--log")
    parser.add_argument("--no-passive", action="store_true")
    args = parser.parse_args()

    logging.basicConfig(filename=args.log or os.devnull, level=logging.DEBUG)

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root, perm="elr")
    if args.user:
        authorizer.add_user(args.user, args.password or "", args.root, perm="elr")

    class Handler(FTPHandler):
        if args.no_passive:

            def ftp_PASV(self, line):
                self.respond("502 Passive mode is switched off.")

            def ftp_EPSV(self, line):
                self.respond("502 Passive mode is switched off.")

    Handler.authorizer = authorizer
    if args.pasv_from:
        Handler.passive_ports = range(args.pasv_from, args.pasv_from + args.pasv_count)

    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.address[1])
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

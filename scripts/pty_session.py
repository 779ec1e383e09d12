#!/usr/bin/python3
"""Runs a program at a pseudo-terminal, as if a person sat at it, and shows what they would see.

    pty_session.py [--step EXPECT SEND]... -- PROGRAM [ARGS...]

Each step waits for the text EXPECT in the program's output, then types SEND and Enter. The
output goes to our standard output as it comes, so redrawn lines (a progress meter) show as they
are drawn. Every wait is bounded; the exit status is the program's, 124 when a wait ran out.
"""

import argparse
import os
import pty
import select
import signal
import sys
import time

STEP_SECONDS = 60
EXIT_SECONDS = 60


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--step", nargs=2, action="append", default=[], metavar=("EXPECT", "SEND"))
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program to run")

    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    seen = b""

    def pump(timeout):
        nonlocal seen
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(master, 4096)
        except OSError:
            return False
        if not data:
            return False
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        seen += data
        return True

    for expect, send in args.step:
        token = expect.encode()
        deadline = time.monotonic() + STEP_SECONDS
        while token not in seen:
            if time.monotonic() > deadline or not pump(0.2):
                print("\n[pty_session: no %r within %d s]" % (expect, STEP_SECONDS), file=sys.stderr)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return 124
        seen = seen[seen.index(token) + len(token):]
        os.write(master, send.encode() + b"\r")

    deadline = time.monotonic() + EXIT_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            while pump(0.05):
                pass
            return os.waitstatus_to_exitcode(status)
        pump(0.1)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print("\n[pty_session: the program did not end within %d s]" % EXIT_SECONDS, file=sys.stderr)
    return 124


if __name__ == "__main__":
    sys.exit(main())

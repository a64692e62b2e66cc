#!/usr/bin/python3
"""The first password and its confirmation typed in one burst, at one first
start after another, while busy loops keep every core loaded: the program
reads the keys as they come, late, and must still find the two the same.

Usage: typeahead_soak.py PROGRAM [TRIES [LOOPS_PER_CORE]]
  PROGRAM         the built journal program (build/test/app/quorvel)
  TRIES           first starts, each in a fresh program folder (default 20)
  LOOPS_PER_CORE  busy loops per core beside them (default 5)

Needs what tests/app/jrprogram_drive.py needs (Xvfb, openbox, xdotool,
python3-pil). Prints one line per start and the tally; exit status 0 when no
start showed a message. The screenshots go to a temporary folder that is
named when a start fails.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "tests", "app", "jrprogram_drive.py")


def main():
    program = os.path.abspath(sys.argv[1])
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    per_core = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    loops = []
    try:
        for _ in range(per_core * os.cpu_count()):
            loops.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        with tempfile.TemporaryDirectory() as home:
            with open(os.path.join(home, "jrconfig.ini"), "w") as ini:
                ini.write("[Main]\nBlendMilliseconds=0\nSound=0\n")
            shots = tempfile.mkdtemp(prefix="typeahead-soak-")
            start = time.monotonic()
            rc = subprocess.call([sys.executable, DRIVER, "burst", program, home, shots, "us",
                                  "secret", str(tries), "running"])
            took = time.monotonic() - start
        print("%d first starts beside %d busy loops on %d cores: %s in %.0f s"
              % (tries, len(loops), os.cpu_count(),
                 "no mismatch" if rc == 0 else "FAILED (screenshots in %s)" % shots, took))
        return rc
    finally:
        for p in loops:
            p.kill()
            p.wait()


if __name__ == "__main__":
    sys.exit(main())

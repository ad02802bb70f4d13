#!/usr/bin/env python3
"""Bursts of simultaneous connections against both servers.

tolmar on port 25 with its default and a raised tcp_max, keskel on port 110
with fewer descriptors than sessions: every connection that reaches a
server is greeted or refused with the server's own text, and one that the
server cannot take for want of descriptors waits without the server
spinning or flooding its log, and is greeted once a channel closes.
Runs inside tests/sandbox; every server started here is stopped here.
"""
import os
import resource
import selectors
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (IN_SANDBOX, keskel_conf, make_tree, no_core, program, read, remove_varnok_conf, spawn,
                     wait_closed, wait_listen, write_varnok_conf)

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")

BASE_CONF = """sysadmin postmaster@mail.test.example
work_path ./work/
host_domain mail.test.example
quiet false
log_level info
"""
# Every connection must be answered well within this; a connection the
# loop leaves in the queue is never answered at all.
ANSWER_LIMIT = 5.0

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def burst(port, n, limit=ANSWER_LIMIT):
    """burst - n connections opened at once; {socket: first line} and the
    slowest answer in seconds (first lines missing after limit stay None)"""
    sel = selectors.DefaultSelector()
    socks, got, buf, began = [], {}, {}, {}
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        began[s] = time.monotonic()
        socks.append(s)
        got[s], buf[s] = None, b""
        sel.register(s, selectors.EVENT_READ)
    slowest, end = 0.0, time.monotonic() + limit
    waiting = n
    while waiting and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                d = s.recv(4096)
            except OSError:
                d = b""
            buf[s] += d
            if b"\n" in buf[s] or not d:
                got[s] = buf[s].split(b"\r\n")[0].decode(errors="replace")
                slowest = max(slowest, time.monotonic() - began[s])
                sel.unregister(s)
                waiting -= 1
    sel.close()
    return socks, got, slowest


def close_all(socks):
    for s in socks:
        s.close()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class TolmarBursts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolmar_burst_")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        wait_closed(25, 5)
        subprocess.run(["rm", "-rf", self.dir])
        remove_varnok_conf()

    def start(self, extra="", nofile=None):
        write_varnok_conf(BASE_CONF + extra)

        def limits():
            no_core()
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = spawn([TOLMAR, "-nofork"], os.path.join(self.dir, "stdout.txt"), cwd=self.dir,
                          preexec_fn=limits)
        self.assertTrue(wait_listen(self.proc, 25, 15), read(os.path.join(self.dir, "stdout.txt")))
        self.assertIsNone(self.proc.poll())

    def log(self):
        return read(os.path.join(self.dir, "tolmar.log")) + read(os.path.join(self.dir, "stdout.txt"))

    def test_every_connection_of_a_burst_is_answered(self):
        # (tcp_max setting, connections, greetings expected at least)
        cases = [("", 200, 150), ("", 1000, 150), ("tcp_max 1000\n", 1000, 900)]
        for conf, n, least in cases:
            with self.subTest(conf=conf, n=n):
                self.start(conf)
                socks, got, slowest = burst(25, n)
                try:
                    lines = list(got.values())
                    silent = sum(1 for l in lines if l is None)
                    self.assertEqual(silent, 0, f"{silent} of {n} connections never answered")
                    greeted = sum(1 for l in lines if l.startswith("220 "))
                    refused = [l for l in lines if not l.startswith("220 ")]
                    self.assertGreaterEqual(greeted, least)
                    for l in refused:
                        self.assertRegex(l, r"^(451 Sorry connections exceeded, try later|"
                                            r"435 Sorry only \d+ simultaneous users permited, try later)$")
                    print(f"tcp_max {conf.strip() or 'default'}: {n} connections, {greeted} greeted, "
                          f"{len(refused)} refused, slowest answer {slowest:.2f} s")
                finally:
                    close_all(socks)
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait(10)
                wait_closed(25, 5)

    def test_out_of_descriptors_rests_and_resumes(self):
        self.start("tcp_max 500\n", nofile=64)
        socks, got, _ = burst(25, 120, limit=3.0)
        try:
            greeted = [s for s in socks if got[s] and got[s].startswith("220 ")]
            waiting = [s for s in socks if got[s] is None]
            self.assertGreater(len(greeted), 10)
            self.assertGreater(len(waiting), 10, "more connections than descriptors")
            cpu = cpu_seconds(self.proc.pid)
            time.sleep(2)
            self.assertLess(cpu_seconds(self.proc.pid) - cpu, 0.5, "the server spins while it waits")
            self.assertLessEqual(self.log().count("Socket newchan accept() call failed"), 3)
            for s in greeted[:5]:
                s.close()
            answered = wait_lines(waiting, 5, 5.0)
            self.assertGreaterEqual(answered, 5, "closed channels let waiting connections in")
        finally:
            close_all(socks)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_lines(socks, want, limit):
    """wait_lines - how many of socks got a first line within limit (at least want ends the wait)"""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    n, end = 0, time.monotonic() + limit
    while n < want and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            sel.unregister(key.fileobj)
            n += 1
    sel.close()
    return n


@unittest.skipUnless(IN_SANDBOX and os.path.exists(KESKEL), "needs the sandbox and a built keskel")
class KeskelDescriptors(unittest.TestCase):
    def test_more_sessions_than_descriptors(self):
        top = make_tree("keskel_burst_", ("work", "log", "drop", "bin", "mirrek"))
        conf = os.path.join(top, "varnok.conf")
        with open(conf, "w") as f:
            f.write(keskel_conf(top, "max_sessions 0\nmax_sessions_override 600\nlog_level info\n", stats=False))

        def limits():
            no_core()
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        out = os.path.join(top, "keskel.out")
        proc = spawn([KESKEL, "-foreground", "-i", conf], out, preexec_fn=limits)
        socks = []
        try:
            self.assertTrue(wait_listen(proc, 110, 15), read(out))
            socks, got, _ = burst(110, 150, limit=3.0)
            greeted = [s for s in socks if got[s] and got[s].startswith("+OK")]
            waiting = [s for s in socks if got[s] is None]
            self.assertGreater(len(greeted), 10)
            self.assertGreater(len(waiting), 10, "more sessions than descriptors")
            cpu = cpu_seconds(proc.pid)
            time.sleep(2)
            self.assertLess(cpu_seconds(proc.pid) - cpu, 0.5, "keskel spins while it waits")
            logs = read(out) + "".join(read(os.path.join(top, "log", f)) for f in os.listdir(os.path.join(top, "log")))
            self.assertLessEqual(logs.count("Socket newchan accept() call failed"), 3)
            for s in greeted[:5]:
                s.close()
            self.assertGreaterEqual(wait_lines(waiting, 5, 5.0), 5, "closed channels let waiting sessions in")
        finally:
            close_all(socks)
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
            wait_closed(110, 5)
            subprocess.run(["rm", "-rf", top])


if __name__ == "__main__":
    unittest.main(verbosity=2)

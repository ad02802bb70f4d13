#!/usr/bin/env python3
"""The SMTP server tolmar started for real inside the test sandbox.

It runs on its default port 25 with /etc/varnok.conf written here (the
sandbox's private /etc) and the default relative paths, in a fresh working
directory per test.  Every test stops the server it started, also on failure.
"""
import os
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (IN_SANDBOX, alive, no_core, port_open, program, read, remove_varnok_conf, spawn,
                     wait_closed, wait_for, wait_listen, write_varnok_conf)

TOLMAR = program("tolmar", "tolmar")

BASE_CONF = """sysadmin postmaster@mail.test.example
work_path ./work/
host_domain mail.test.example
quiet false
log_level info
"""


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class TolmarServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolmar_sys_")
        self.procs = []
        self.pids = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(5)
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        wait_closed(25, 5)
        subprocess.run(["rm", "-rf", self.dir])
        remove_varnok_conf()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_conf(self, extra="", base=BASE_CONF):
        write_varnok_conf(base + extra)

    def start(self, args=("-nofork",), wait=True):
        p = spawn([TOLMAR] + list(args), self.path("stdout.txt"), cwd=self.dir, preexec_fn=no_core)
        self.procs.append(p)
        if wait:
            self.assertTrue(wait_listen(p, 25, 15),
                            "tolmar did not listen: " + read(self.path("stdout.txt")))
            self.assertIsNone(p.poll(), read(self.path("stdout.txt")))
        return p

    def run_fatal(self):
        p = self.start(wait=False)
        rc = p.wait(15)
        return rc, read(self.path("stdout.txt"))

    def stop_by_exit_file(self, p):
        with open(self.path("tolmar.exit"), "w") as f:
            f.write("exit\n")
        # The exit file is looked for every two seconds; leave room for a
        # loaded machine.
        self.assertEqual(p.wait(60), 0)

    def test_version_reads_nothing(self):
        r = subprocess.run([TOLMAR, "-version"], cwd=self.dir, capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertIn("*** TOLMAR v 2.9x5 (unix build ", r.stdout)
        self.assertEqual(os.listdir(self.dir), [])

    def test_start_greet_and_stop_by_exit_file(self):
        self.write_conf()
        # Leftovers of an earlier run: the stale pid file goes, the old exit
        # request is not obeyed.
        with open(self.path("tolmar.pid"), "w") as f:
            f.write("99999\n")
        with open(self.path("tolmar.exit"), "w") as f:
            f.write("exit\n")
        p = self.start()
        self.assertTrue(wait_for(lambda: read(self.path("tolmar.pid")) == "%d\n" % p.pid, 5))
        self.assertFalse(os.path.exists(self.path("tolmar.exit")))
        s = smtplib.SMTP(timeout=10)
        code, msg = s.connect("127.0.0.1", 25)
        self.assertEqual(code, 220)
        self.assertEqual(msg, b"mail.test.example TOLMAR ESMTP Mail Server")
        self.assertEqual(s.ehlo()[0], 250)
        self.assertEqual(s.quit()[0], 221)
        time.sleep(2.5)  # not stopped by the old exit file
        self.assertIsNone(p.poll())
        start = time.time()
        self.stop_by_exit_file(p)
        self.assertLess(time.time() - start, 8)
        self.assertFalse(os.path.exists(self.path("tolmar.pid")))
        self.assertFalse(os.path.exists(self.path("tolmar.exit")))
        log = read(self.path("work", "tolmar.log"))
        self.assertIn("*** Removed old pid file ./tolmar.pid", read(self.path("stdout.txt")))
        self.assertIn("** writing pidfile %d" % p.pid, log)
        self.assertIn("*************** TOLMAR terminating via mirrek ***************", log)
        self.assertIn("** Removing ./tolmar.pid", log)
        stats = [n for n in os.listdir(self.path("work")) if n.endswith(".sta")]
        self.assertEqual(len(stats), 1)
        self.assertIn("Message Statistics for day", read(self.path("work", stats[0])))

    def test_detached_server_writes_its_own_pid(self):
        self.write_conf()
        p = self.start(args=(), wait=False)
        self.assertEqual(p.wait(15), 0)  # the parent leaves at once
        self.assertTrue(wait_for(lambda: read(self.path("tolmar.pid")).strip().isdigit(), 10))
        pid = int(read(self.path("tolmar.pid")))
        self.pids.append(pid)
        self.assertNotEqual(pid, p.pid)
        self.assertTrue(wait_for(port_open, 10))
        with open(self.path("tolmar.exit"), "w") as f:
            f.write("exit\n")
        self.assertTrue(wait_for(lambda: not alive(pid), 10))
        self.assertFalse(os.path.exists(self.path("tolmar.pid")))

    def test_pid_and_exit_files_go_to_mirrek_path(self):
        self.write_conf("mirrek_path %s/watch/\n" % self.dir)
        p = self.start()
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("watch", "tolmar.pid")), 5))
        self.assertFalse(os.path.exists(self.path("tolmar.pid")))
        with open(self.path("watch", "tolmar.exit"), "w") as f:
            f.write("exit\n")
        # The exit file is looked for every two seconds; leave room for a
        # loaded machine.
        self.assertEqual(p.wait(60), 0)
        self.assertFalse(os.path.exists(self.path("watch", "tolmar.pid")))

    def test_exit_file_written_as_the_port_opens_is_obeyed(self):
        # The watchdog may ask for a stop the moment the port answers: the
        # request is for this run, however soon it comes (in the foreground
        # and detached, where the pid file comes only after the fork).
        self.write_conf()
        for attempt in range(6):
            args = ("-nofork",) if attempt % 2 else ()
            p = self.start(args=args, wait=False)
            self.assertTrue(wait_for(lambda: port_open(timeout=0.2), 30, step=0.001),
                            "tolmar did not listen: " + read(self.path("stdout.txt")))
            with open(self.path("tolmar.exit"), "w") as f:
                f.write("exit\n")
            stopped = wait_closed(25, 60)
            if read(self.path("tolmar.pid")).strip().isdigit():
                self.pids.append(int(read(self.path("tolmar.pid"))))
            self.assertTrue(stopped, f"start {attempt + 1} {args}: the exit file written as the port opened "
                                     "was not obeyed")
            self.assertEqual(p.wait(10), 0)
            self.assertTrue(wait_for(lambda: not os.path.exists(self.path("tolmar.pid")), 10))

    def test_fatal_starts(self):
        rc, out = self.run_fatal()  # no /etc/varnok.conf at all
        self.assertEqual(rc, 1)
        self.assertIn("*** FATAL *** Cannot load config file:", out)

        os.unlink(self.path("stdout.txt"))
        self.write_conf(base="host_domain mail.test.example\nwork_path ./work/\n")
        rc, out = self.run_fatal()
        self.assertEqual(rc, 1)
        self.assertIn("*** FATAL *** No sysadmin", out)
        self.assertFalse(os.path.exists(self.path("tolmar.pid")))

        os.unlink(self.path("stdout.txt"))
        self.write_conf()
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 25))
        blocker.listen(1)
        try:
            rc, out = self.run_fatal()
        finally:
            blocker.close()
        self.assertEqual(rc, 1)
        self.assertIn("*** FATAL *** Cannot listen on port 25", out)

    def test_second_start_rotates_the_log(self):
        self.write_conf()
        p = self.start()
        self.stop_by_exit_file(p)
        first = read(self.path("work", "tolmar.log"))
        self.assertIn("logfile commenced on", first)
        p = self.start()
        self.stop_by_exit_file(p)
        self.assertEqual(read(self.path("work", "tolmar1.log")), first)
        self.assertIn("logfile commenced on", read(self.path("work", "tolmar.log")))

    def test_segfault_leaves_panic_dump_and_trace(self):
        self.write_conf()
        p = self.start()
        with socket.create_connection(("127.0.0.1", 25), timeout=5) as c:
            c.recv(200)
        os.kill(p.pid, signal.SIGSEGV)
        rc = p.wait(10)
        self.assertEqual(rc, -signal.SIGABRT)
        log = read(self.path("work", "tolmar.log"))
        self.assertIn("*** FATAL *** TOLMAR crashed and burned at", log)
        self.assertIn("signal=11", log)
        self.assertIn("***** Panic logdump *****", log)
        self.assertIn("***** Panic logdump done *****", log)
        dump = log[log.index("***** Panic logdump *****"):]
        self.assertIn("Connection from", dump)
        trace = read(self.path("work", "trace.log"))
        self.assertTrue(trace.startswith("Tracelog for tolmar v2.9x5\n"))
        self.assertIn(" : tcp ", trace)
        # The pid file stays for the watchdog to find a dead server.
        self.assertTrue(os.path.exists(self.path("tolmar.pid")))

    def test_trace_after_a_crash_shows_the_last_message(self):
        # A message delivered, then a fault while the server idles: the trace
        # still shows the session's commands and the delivery before the loop.
        self.write_conf("drop_path ./mail/\nauthent_method halvane\n")
        p = self.start()
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("<sender@example.org>", ["<bob@mail.test.example>"],
                       b"Subject: traced\r\n\r\nbody\r\n")
        delivered = lambda: any("Subject: traced" in read(os.path.join(r, f))
                                for r, _, fs in os.walk(self.path("mail")) for f in fs)
        self.assertTrue(wait_for(delivered, 30))
        os.kill(p.pid, signal.SIGSEGV)
        self.assertEqual(p.wait(30), -signal.SIGABRT)
        trace = read(self.path("work", "trace.log"))
        entries = [line.split(" : ", 1)[1] for line in trace.splitlines() if " : " in line]
        modules = [e.split()[0] for e in entries]
        self.assertIn("cmd", modules, trace)
        self.assertIn("deliver", modules, trace)
        self.assertLess(modules.index("cmd"), modules.index("deliver"), trace)
        self.assertGreater(len(set(entries)), 8, trace)

    def test_sigterm_ends_through_the_dump_and_hup_is_ignored(self):
        self.write_conf()
        p = self.start()
        os.kill(p.pid, signal.SIGHUP)
        os.kill(p.pid, signal.SIGPIPE)
        time.sleep(0.5)
        self.assertIsNone(p.poll())
        self.assertTrue(port_open())
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait(60), -signal.SIGABRT)
        log = read(self.path("work", "tolmar.log"))
        self.assertIn("signal=15", log)
        self.assertIn("***** Panic logdump done *****", log)

    def test_connection_limits(self):
        # 20 channels with 10 senders: 5 stay for outbound mail, 16 inbound.
        self.write_conf("tcp_max 20\nmax_send 10\n")
        p = self.start()
        socks = []
        try:
            # The start-up probe's connection holds a slot until the server
            # has seen it close, which on a loaded machine can be a while.
            deadline = time.time() + 40
            i = 0
            while i < 16:
                s = socket.create_connection(("127.0.0.1", 25), timeout=5)
                greeting = s.recv(200)
                if greeting.startswith(b"220 "):
                    socks.append(s)
                    i += 1
                    continue
                s.close()
                self.assertLess(time.time(), deadline, (i, greeting))
                time.sleep(0.2)
            extra = socket.create_connection(("127.0.0.1", 25), timeout=5)
            socks.append(extra)
            self.assertEqual(extra.recv(200), b"451 Sorry connections exceeded, try later\r\n")
            self.assertEqual(extra.recv(200), b"")
            # Once all 16 slots have been handed out, the reserve counts the
            # never-used slots less one: two must leave before the next one
            # is served.
            socks[0].close()
            socks[1].close()
            # The server sees the two closes on a later pass; on a loaded
            # machine that can take a while, and until then it refuses.
            deadline = time.time() + 40
            while True:
                s = socket.create_connection(("127.0.0.1", 25), timeout=5)
                socks.append(s)
                greeting = s.recv(200)
                if greeting.startswith(b"220 ") or time.time() > deadline:
                    break
                self.assertEqual(greeting, b"451 Sorry connections exceeded, try later\r\n")
                time.sleep(0.2)
            self.assertTrue(greeting.startswith(b"220 "), greeting)
        finally:
            for s in socks:
                s.close()
        self.stop_by_exit_file(p)
        log = read(self.path("work", "tolmar.log"))
        self.assertIn("Need some TCP channels for outgoing messages", log)
        self.assertIn("refused: too busy", log)

    def test_idle_connection_times_out(self):
        self.write_conf("tcp_timeout 3\n")
        p = self.start()
        with socket.create_connection(("127.0.0.1", 25), timeout=15) as s:
            self.assertTrue(s.recv(200).startswith(b"220 "))
            t0 = time.time()
            self.assertEqual(s.recv(200), b"")
            took = time.time() - t0
        self.assertGreaterEqual(took, 2.5)
        self.assertLess(took, 10)
        self.stop_by_exit_file(p)
        self.assertIn("timeout of 3 seconds (127.0.0.1)", read(self.path("work", "tolmar.log")))

    def test_lines_are_assembled(self):
        self.write_conf()
        p = self.start()
        with socket.create_connection(("127.0.0.1", 25), timeout=5) as s:
            f = s.makefile("rb")
            f.readline()
            # Three commands in one segment, one split over two, NUL inside.
            s.sendall(b"NOOP\r\nRSET\r\nVRFY a\x00b\r\nQU")
            self.assertEqual(f.readline(), b"250 Command NOOP OK\r\n")
            self.assertEqual(f.readline(), b"250 Command RSET OK\r\n")
            self.assertTrue(f.readline().startswith(b"250 Command VRFY User a"))
            s.sendall(b"IT\r\n")
            self.assertTrue(f.readline().startswith(b"221 Command QUIT mail.test.example "))
            self.assertEqual(f.readline(), b"")
        self.stop_by_exit_file(p)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The POP3 server's channel loop from outside: greeting, admission, time-outs,
signals, the login lock, log rotation, and curl as a second client.

Runs inside tests/sandbox (private /etc, loopback only) against the real
keskel on port 110; every server started here is stopped here.
"""
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

from harness import Server, add_user, keskel_conf, check, fail, make_tree, program

KESKEL = program("keskel", "keskel")
USER, PASSWORD = "carol", "pw-Carol-1"
PORT = 110


class Conn:
    def __init__(self, src="127.0.0.1"):
        self.s = socket.socket()
        self.s.settimeout(10)
        self.s.bind((src, 0))
        self.s.connect(("127.0.0.1", PORT))
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                r, self.buf = self.buf, b""
                return r.decode()
            self.buf += d
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l.decode()

    def cmd(self, text):
        self.s.sendall(text.encode() + b"\r\n")
        return self.line()

    def close(self):
        self.s.close()


def main():
    if not os.path.exists(KESKEL):
        print("keskel not built; nothing to do")
        return 0
    T = make_tree("keskel-loop-", ("work", "log", "drop", "bin", "mirrek", "home"))
    proc = None
    try:
        add_user(USER, PASSWORD, os.path.join(T, "home"), "loopsalt", gecos="Loop test")
        with open(os.path.join(T, "drop", USER), "w") as f:
            f.write("From x@example.org Mon Dec 21 03:00:00 2026\nSubject: one\nFrom: x@example.org\n\n"
                    "first body\n\nFrom x@example.org Mon Dec 21 03:00:01 2026\nSubject: two\n\nsecond\n")
        conf = os.path.join(T, "varnok.conf")
        settings = keskel_conf(T, """apop_enable true
pop_welcome Hello from $HOST $ADMIN $VERSION to $WHOIP
max_sessions 2
pop_timeout 3
user_ip_address *.*.*.*,!127.0.0.2
lock_user true
max_log_size 30000
""", stats=False)
        with open(conf, "w") as f:
            f.write(settings)
        proc = Server([KESKEL, "-foreground", "-i", conf], os.path.join(T, "keskel.out"), port=PORT)

        a = Conn()
        g = a.line()
        check(re.fullmatch(r"\+OK Hello from mail\.test\.example \$ADMIN 2\.9x5 to 127\.0\.0\.1 "
                           r"<\d+\.\d+@mail\.test\.example>", g), g)
        a.s.sendall(b"NOOP\r\nNOOP\n")
        check(a.line() == "+OK" and a.line() == "+OK", "two commands in one packet, CR LF and LF")
        b = Conn()
        b.line()
        c = Conn()
        check(c.line() == "-ERR max_sessions exceeded, Goodbye", "third session refused")
        c.close()
        b.close()
        time.sleep(0.5)
        d = Conn("127.0.0.2")
        check(d.line() == "-ERR You have no permission to talk, Goodbye", "address refused")
        d.close()

        # SIGHUP rereads the configuration and keeps the client
        with open(conf, "w") as f:
            f.write(settings.replace("apop_enable true", "apop_enable false"))
        proc.signal(signal.SIGHUP)
        time.sleep(0.5)
        check(a.cmd("NOOP") == "+OK", "client kept over SIGHUP")
        a.close()
        time.sleep(0.3)
        h = Conn()
        check("<" not in h.line(), "the reread configuration has no APOP stamp")
        h.close()
        # a configuration that cannot be read leaves the server on its last settings
        os.rename(conf, conf + ".away")
        proc.signal(signal.SIGHUP)
        time.sleep(0.5)
        h = Conn()
        check(h.line().startswith("+OK Hello from mail.test.example"), "settings kept over a failed reread")
        h.close()
        os.rename(conf + ".away", conf)

        # idle time-out
        e = Conn()
        e.line()
        t0 = time.time()
        l = e.line()
        check(re.fullmatch(r"-ERR Connection \[\d+:\d+\] timed out closing\.\.\.", l), l)
        check(2 <= time.time() - t0 < 8, "time-out after about pop_timeout seconds")
        e.close()

        # another server holding the user's login lock keeps this one out
        time.sleep(0.3)
        flk = open(os.path.join(T, "drop", USER + ".flk"), "a+")
        fcntl.flock(flk, fcntl.LOCK_EX)
        f = Conn()
        f.line()
        f.cmd("USER " + USER)
        check(f.cmd("PASS " + PASSWORD) == "-ERR you are already connected on another server", "lock_user")
        f.close()
        fcntl.flock(flk, fcntl.LOCK_UN)
        flk.close()

        # curl lists and fetches; the login holds the lock against a second session
        r = subprocess.run(["curl", "-sS", "--max-time", "20", f"pop3://127.0.0.1/",
                            "-u", f"{USER}:{PASSWORD}"], capture_output=True, text=True)
        check(r.returncode == 0 and re.fullmatch(r"1 \d+\r?\n2 \d+\r?\n", r.stdout), repr((r.returncode, r.stdout, r.stderr)))
        r = subprocess.run(["curl", "-s", "--max-time", "20", f"pop3://127.0.0.1/2",
                            "-u", f"{USER}:{PASSWORD}"], capture_output=True, text=True)
        check(r.returncode == 0 and "Subject: two" in r.stdout and "second" in r.stdout, repr(r.stdout))
        g1 = Conn()
        g1.line()
        g1.cmd("USER " + USER)
        check(g1.cmd("PASS " + PASSWORD).startswith("+OK"), "login")
        held = open(os.path.join(T, "drop", USER + ".flk"), "a+")
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fail("the .flk lock is not held during the session")
        except BlockingIOError:
            pass
        check(g1.cmd("QUIT").startswith("+OK bye"), "quit")
        g1.close()
        time.sleep(0.5)
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # released at the end of the session
        held.close()

        # the log was rotated by size, and SIGTERM ends the server
        for _ in range(40):
            x = Conn()
            x.line()
            x.cmd("QUIT")
            x.close()
        check(os.path.exists(os.path.join(T, "log", "keskel1.log")), "log rotated")

        # a second server that cannot have the port fails loudly
        B = os.path.join(T, "second")
        for d in ("work", "log", "drop", "bin", "mirrek"):
            os.makedirs(os.path.join(B, d))
        conf2 = os.path.join(B, "varnok.conf")
        with open(conf2, "w") as f:
            f.write(settings.replace(T, B))
        r = subprocess.run([KESKEL, "-foreground", "-i", conf2], capture_output=True, text=True, timeout=30)
        check(r.returncode == 1 and "*** FATAL ***" in r.stdout + r.stderr, f"second server: {r.returncode}")
        proc.signal(signal.SIGTERM)
        try:
            rc = proc.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("keskel ignored SIGTERM")
        logs = "".join(open(os.path.join(T, "log", n)).read() for n in os.listdir(os.path.join(T, "log")))
        check("keskel: Signal 15 exiting" in logs, "SIGTERM logged")
        check(PASSWORD not in logs, "password in the log")
        print("ok: loop behaviour as expected; SIGTERM status", rc)
        proc = None
        return 0
    finally:
        if proc is not None:
            proc.cleanup(True, 5000)
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

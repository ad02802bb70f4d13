"""The watchdog mirrek with fixture services inside the sandbox.

A fixture service detaches, writes its pid file, optionally greets on a port
and ends when its exit file appears.  mirrek runs under a small reaper (a
child subreaper) so that services killed with kill -9 do not linger as
zombies, which would still count as alive.  Alerts go to a Python aiosmtpd
sink on port 25 of the sandbox.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import read, wait_for  # noqa: E402

MIRREK = harness.program("tolmar", "mirrek", "mirrek")
MANAGER_PASS = harness.program("tests", "manager_pass")
PASSWORD = "adm1n-pw"
SYSPY = "/usr/bin/python3"

FIXTURE = r'''
import os, socket, sys, threading, time
pidf, exitf, logf = sys.argv[1:4]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
r, w = os.pipe()
if os.fork() > 0:
    os.close(w)
    os.read(r, 1)
    os._exit(0)
os.close(r)
os.setsid()
if os.fork() > 0:
    os._exit(0)
null = os.open("/dev/null", os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
if port:
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", port))
    ls.listen(5)
    def serve():
        while True:
            c, _ = ls.accept()
            c.sendall(b"+OK OTHER service ready\r\n")
            c.close()
    threading.Thread(target=serve, daemon=True).start()
with open(logf, "a") as f:
    f.write("fixture %d up\n" % os.getpid())
with open(pidf + ".tmp", "w") as f:
    f.write("%d\n" % os.getpid())
os.rename(pidf + ".tmp", pidf)
os.write(w, b"x")
while not os.path.exists(exitf):
    time.sleep(0.2)
for done in (exitf, pidf):
    try:
        os.unlink(done)
    except FileNotFoundError:
        pass
with open(logf, "a") as f:
    f.write("fixture %d stopped\n" % os.getpid())
'''

# Runs mirrek and adopts every process it leaves behind, reaping them.
REAPER = r'''
import ctypes, os, subprocess, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
subprocess.run([sys.argv[1]], stdout=open(sys.argv[2], "a"), stderr=subprocess.STDOUT)
try:
    while True:
        os.wait()
except ChildProcessError:
    pass
'''

SINK = r'''
import json, sys
from aiosmtpd.controller import Controller
log_path = sys.argv[1]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(log_path, "a") as f:
            f.write(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                "data": envelope.content.decode("latin-1")}) + "\n")
        return "250 2.0.0 taken"
c = Controller(Handler(), hostname="127.0.0.1", port=25)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


def have_aiosmtpd():
    return os.path.exists(SYSPY) and subprocess.run(
        [SYSPY, "-c", "import aiosmtpd"], capture_output=True).returncode == 0


def pid_in(path):
    try:
        return int(read(path).split()[0])
    except (IndexError, ValueError):
        return -1


def kill_pidfiles(directory, reaper):
    """kill_pidfiles - SIGKILL every process named by a pid file in
    directory, then wait for the reaper that collects them"""
    for name in os.listdir(directory):
        if name.endswith(".pid"):
            pid = pid_in(os.path.join(directory, name))
            if pid > 1:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
    if reaper:
        try:
            reaper.wait(15)
        except subprocess.TimeoutExpired:
            reaper.kill()
            reaper.wait()


@unittest.skipUnless(harness.IN_SANDBOX and os.path.exists(MIRREK) and have_aiosmtpd(),
                     "needs the sandbox, a built mirrek and python3-aiosmtpd")
class Watchdog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mirrek-")
        os.chmod(self.dir, 0o755)
        self.fixture = self.path("fixture.py")
        harness.write_file(self.fixture, FIXTURE)
        harness.write_file(self.path("reaper.py"), REAPER)
        harness.write_varnok_conf("mirrek_path %s\nlog_path %s\nwork_path %s\nmanager_ip_address 127.0.0.1\n"
                                  % (self.dir, self.dir, self.dir))
        self.procs = []
        self.reaper = None

    def tearDown(self):
        kill_pidfiles(self.dir, self.reaper)
        for p in self.procs:
            p.stdin.close()
            p.stdout.close()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        while CLIENTS:
            c = CLIENTS.pop()
            c.file.close()
            c.sock.close()
        harness.remove_varnok_conf()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start_cmd(self, name, port=0):
        cmd = "%s %s %s %s %s" % (sys.executable, self.fixture, self.path(name + ".pid"),
                                  self.path(name + ".exit"), self.path(name + ".log"))
        return cmd + (" %d" % port if port else "")

    def watch(self, name, extra="", port=0):
        harness.write_file(self.path(name + ".wat"),
                           "exec %s\npidfile %s\ntime 0\n%s" % (self.start_cmd(name, port), self.path(name + ".pid"),
                                                               extra))

    def start_sink(self):
        self.mail = self.path("mail.jsonl")
        script = self.path("sink.py")
        harness.write_file(script, SINK)
        p = subprocess.Popen([SYSPY, script, self.mail], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")

    def mails(self):
        return [json.loads(l) for l in read(self.mail).splitlines() if l.strip()]

    def start_mirrek(self):
        self.reaper = subprocess.Popen([sys.executable, self.path("reaper.py"), MIRREK, self.path("mirrek.out")])
        self.assertTrue(wait_for(lambda: "Entering watch loop" in self.log(), 40), "watch loop not reached")
        self.mpid = pid_in(self.path("mirrek.pid"))
        self.assertGreater(self.mpid, 1)

    def log(self):
        return read(self.path("mirrek.log"))

    def test_kill_restart_alert_and_exit(self):
        self.start_sink()
        self.watch("svc", "rest 3\nsysadmin admin@localhost\nlogfile %s\n" % self.path("svc.log"))
        self.watch("off", "disable true\n")
        # Something else answers on the port of a POP3 server's watch file.
        other = socket.socket()
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.1", 7999))
        other.listen(5)
        stop = threading.Event()

        def greet():
            other.settimeout(0.2)
            while not stop.is_set():
                try:
                    c, _ = other.accept()
                except socket.timeout:
                    continue
                c.sendall(b"* OK not the one\r\n")
                c.close()
        t = threading.Thread(target=greet)
        t.start()
        try:
            self.watch("keskel", "port 7999\n")
            self.start_mirrek()
        finally:
            stop.set()
            t.join()
            other.close()
        first = pid_in(self.path("svc.pid"))
        self.assertTrue(harness.alive(first), self.log())
        self.assertFalse(os.path.exists(self.path("off.pid")))
        self.assertFalse(os.path.exists(self.path("keskel.pid")))
        for line in ("*** not starting %s as DISABLED" % self.start_cmd("off"), "Something else is on port 7999",
                     "** Found 3 processes to watch"):
            self.assertIn(line, self.log())

        os.kill(first, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: "died for the 1st time" in self.log(), 40), self.log())
        self.assertTrue(wait_for(lambda: pid_in(self.path("svc.pid")) not in (-1, first)
                                 and harness.alive(pid_in(self.path("svc.pid"))), 20))
        self.assertIn("fixture %d up" % first, read(self.path("d_1svc.ded")))
        self.assertTrue(wait_for(lambda: self.mails(), 20), self.log())
        mail = self.mails()[0]
        self.assertEqual(mail["from"], "<>")
        self.assertEqual(mail["to"], ["admin@localhost"])
        for text in ("Subject: Process terminated", "To: admin@localhost", "It will be restarted again.",
                     self.start_cmd("svc") + " running on mail.test.example terminated at time:"):
            self.assertIn(text, mail["data"])

        second = pid_in(self.path("svc.pid"))
        harness.write_file(self.path("mirrek.exit"))
        self.reaper.wait(40)
        self.reaper = None
        self.assertFalse(harness.alive(second))
        self.assertIn("fixture %d stopped" % second, read(self.path("svc.log")))
        self.assertFalse(os.path.exists(self.path("svc.pid")))
        self.assertFalse(os.path.exists(self.path("mirrek.pid")))
        self.assertTrue(self.log().rstrip().endswith("Finished"), self.log()[-500:])

    def test_no_start_marker_and_term(self):
        self.watch("svc")
        self.watch("gone")
        subprocess.run(self.start_cmd("svc"), shell=True, check=True, timeout=20)
        running = pid_in(self.path("svc.pid"))
        harness.write_file(self.path("nostart.dat"))
        self.start_mirrek()
        self.assertIn("*** Found %s" % self.path("nostart.dat"), self.log())
        self.assertNotIn("manually starting up", self.log())
        self.assertFalse(os.path.exists(self.path("nostart.dat")))
        self.assertFalse(os.path.exists(self.path("gone.pid")), "not started under the marker")
        self.assertTrue(wait_for(lambda: "** got %d from %s" % (running, self.path("svc.pid")) in self.log(), 30))
        os.kill(self.mpid, signal.SIGTERM)
        self.reaper_wait_for_mirrek()
        self.assertIn("Got exit signal 15", self.log())
        self.assertTrue(harness.alive(running), "the services are left alone")
        self.assertEqual(pid_in(self.path("svc.pid")), running)
        harness.write_file(self.path("svc.exit"))
        self.reaper.wait(20)
        self.reaper = None

    def reaper_wait_for_mirrek(self):
        self.assertTrue(wait_for(lambda: not harness.alive(self.mpid), 20))

    def test_admin_port(self):
        subprocess.run([MANAGER_PASS, "save", self.dir, PASSWORD], check=True, timeout=10)
        self.watch("svc")
        harness.write_file(self.path("tolmar.wat"), "time 5\n")  # no exec: skipped, but sendable
        os.chmod("/etc/varnok.conf", 0o640)
        self.start_mirrek()
        a = Admin()
        a.send("start svc")
        self.assertEqual(a.line(), "error NOT AUTHORIZED YET")
        # A wrong answer delays only its own connection; a half line holds nobody.
        half = Admin()
        half.sock.sendall(b"passw")
        a.send("password %d" % (answer(a.challenge) ^ 1))
        b = Admin()
        b.login()
        b.send("date tolmar.wat")
        self.assertEqual(b.line(), "ok date %d for file" % int(os.stat(self.path("tolmar.wat")).st_mtime))
        self.assertEqual(a.line(), "error Password incorrect, do you have matching versions of mirrek and vkadmin?")
        a.send("password %d" % answer(b.challenge))
        self.assertTrue(a.line().startswith("error Password incorrect"), "another connection's challenge")

        b.send("help")
        helps = [b.line() for _ in range(7)]
        self.assertEqual(helps[0], "password xxxx\tAuthenticate connection")
        self.assertEqual(helps[6], "error\tStatus for failed command")
        for cmd, want in (("date nosuch", "error not allowed to examine that file (nosuch)"),
                          ("send /etc/shadow", "error cannot send that file"),
                          ("tail mirrek.log 5", "error cannot send that file"),
                          ("bogus", "error unknown command, try help"),
                          ("save other.txt", "error could not open THAT file (other.txt)"),
                          ("start nosuch", "err Could not find service (nosuch) ")):
            b.send(cmd)
            self.assertEqual(b.line(), want, cmd)

        conf = read("/etc/varnok.conf")
        b.save("varnok.conf", ["line %d" % i for i in range(9)])
        self.assertEqual(b.line(), "error file too short")
        self.assertEqual(read("/etc/varnok.conf"), conf)
        lines = conf.splitlines() + ["# padding %d" % i for i in range(10)]
        b.save("varnok.conf", lines)
        self.assertEqual(b.line(), "ok file saved")
        self.assertEqual(read("/etc/varnok.conf"), "\n".join(lines) + "\n")
        self.assertEqual(os.stat("/etc/varnok.conf").st_mode & 0o777, 0o640)
        b.send("send varnok.conf")
        self.assertEqual(b.data(), lines)
        b.send("tail varnok.log 200")
        self.assertTrue(b.data())
        b.save("tolmar.wat", ["time 7", "rest 2"])
        self.assertEqual(b.line(), "ok file saved")
        self.assertEqual(read(self.path("tolmar.wat")), "time 7\nrest 2\n")

        # Stop and start through the port, with a monitor watching the log.
        running = pid_in(self.path("svc.pid"))
        m = Admin()
        m.login()
        m.send("sendlog")
        self.assertEqual(m.line(), "ok sending logfile lines to you")
        b.send("stop svc")
        self.assertEqual(b.line(), "ok service (svc) stopped ")
        self.assertTrue(wait_for(lambda: not harness.alive(running), 10))
        self.assertIn("** Stop service (svc)", m.until("Stop service"))
        b.send("start svc")
        self.assertEqual(b.line(), "ok Service (svc) started")
        self.assertTrue(harness.alive(pid_in(self.path("svc.pid"))))
        b.send("start svc")
        self.assertEqual(b.line(), "ok Service (svc) already running")
        b.send("close")
        self.assertEqual(b.line(), "ok closing connection")
        self.assertEqual(b.line(), "")

        # Only the allowed addresses may connect.
        s = socket.socket()
        s.settimeout(10)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", 7110))
        with s, s.makefile("rb") as f:
            self.assertEqual(f.readline(), b"Sorry. You're not allowed to connect here.\r\n")

        # 20 wrong answers bar every password check for a while.
        guessers = [Admin() for _ in range(5)]
        for _ in range(4):
            for g in guessers:
                g.send("password 1")
            for g in guessers:
                self.assertTrue(g.line().startswith("error Password incorrect"))
        c = Admin()
        c.send("password %d" % answer(c.challenge))
        self.assertTrue(c.line().startswith("error Password incorrect"), "barred")
        self.assertNotIn(PASSWORD, self.log())
        harness.write_file(self.path("mirrek.exit"))
        self.reaper.wait(40)
        self.reaper = None


def answer(challenge):
    out = subprocess.run([MANAGER_PASS, "hash", PASSWORD, str(challenge)], capture_output=True, text=True,
                         timeout=10, check=True)
    return int(out.stdout)


CLIENTS = []


class Admin:
    """A client of the admin port."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 7110), timeout=20)
        CLIENTS.append(self)
        self.file = self.sock.makefile("rb")
        hello = self.line()
        assert hello.startswith("hash "), hello
        self.challenge = int(hello.split()[1])

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def login(self):
        self.send("password %d" % answer(self.challenge))
        assert self.line() == "ok Password correct"

    def save(self, name, lines):
        self.send("save " + name)
        for l in lines:
            self.send("data " + l)
        self.send("dataend")

    def data(self):
        out = []
        while True:
            l = self.line()
            if l == "dataend" or not l:
                return out
            out.append(l[5:])

    def until(self, text):
        seen = ""
        while text not in seen:
            l = self.line()
            if not l:
                break
            seen += l + "\n"
        return seen


if __name__ == "__main__":
    unittest.main()

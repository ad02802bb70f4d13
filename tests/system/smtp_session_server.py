"""Start and stop a real tolmar inside the test sandbox for the session tests.

The server runs on port 25 with /etc/varnok.conf written by the test (the
sandbox's private /etc) in a fresh working directory; stop() ends it through
the watchdog's exit file, kill() on any failure.
"""
import email
import email.policy
import mailbox
import os
import resource
import signal
import smtplib
import socket
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VARNOK_BUILD", "")
TOLMAR = os.path.join(BUILD, "tolmar", "tolmar")
IN_SANDBOX = os.uname().nodename == os.environ.get("SANDBOX_HOSTNAME", "mail.test.example")
HOST = "mail.test.example"

BASE_CONF = """sysadmin postmaster@mail.test.example
work_path ./work/
drop_path ./mail/
host_domain mail.test.example
authent_method halvane
quiet false
log_level info
"""


from harness import port_open, read, wait_for  # noqa: E402


def message(to, subject):
    """message - a small mail to address to, its Message-ID made from subject"""
    return (f"From: Sender <sender@example.org>\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@example.org>\r\n\r\nbody of {subject}\r\n").encode()


def mbox_subjects(path):
    """mbox_subjects - the Subject of every message in the mbox at path"""
    box = mailbox.mbox(path, create=False)
    try:
        return [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32)["Subject"]
                for k in box.keys()]
    finally:
        box.close()


def find_drop(top, user):
    """find_drop - path of user's drop file under top (hash directories and all), None while there is none"""
    for root, _, files in os.walk(top):
        if user in files:
            return os.path.join(root, user)
    return None


def mbox_messages(path):
    """mbox_messages - every message of the mbox at path ([] for None), parsed as compat32"""
    if path is None:
        return []
    box = mailbox.mbox(path, create=False)
    try:
        return [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32) for k in box.keys()]
    finally:
        box.close()


class Server:
    def __init__(self, extra="", files=None, base=None):
        self.dir = tempfile.mkdtemp(prefix="tolmar_session_")
        os.makedirs(self.path("work"), exist_ok=True)
        os.makedirs(self.path("mail"), exist_ok=True)
        for name, text in (files or {}).items():
            with open(self.path(name), "w") as f:
                f.write(text)
            os.chmod(self.path(name), 0o644)
        with open("/etc/varnok.conf", "w") as f:
            f.write((BASE_CONF if base is None else base) + extra)
        self.start()

    def start(self):
        """start - run tolmar in this directory (again, after a kill) and wait for it to listen"""
        out = open(self.path("stdout.txt"), "ab")
        self.proc = subprocess.Popen([TOLMAR, "-nofork"], cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        out.close()
        if not wait_for(lambda: port_open() or self.proc.poll() is not None, 15) or self.proc.poll() is not None:
            text = read(self.path("stdout.txt"))
            self.kill()
            raise RuntimeError("tolmar did not listen: " + text)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def log(self):
        return read(self.path("work", "tolmar.log"))

    def exit(self):
        """exit - the orderly exit through the exit file; the files stay"""
        if self.proc.poll() is None:
            with open(self.path("tolmar.exit"), "w") as f:
                f.write("exit\n")
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass

    def stop(self):
        self.exit()
        self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(5)
        wait_for(lambda: not port_open(), 5)
        subprocess.run(["rm", "-rf", self.dir])
        try:
            os.unlink("/etc/varnok.conf")
        except OSError:
            pass


class ServerCase(unittest.TestCase):
    """A tolmar of the test's own (start_server) and the smtplib sessions the
    test opens on it (connect), all closed at the end."""

    smtp_timeout = 20

    def start_server(self, extra=""):
        self.server = Server(extra)
        self.smtp = []

    def tearDown(self):
        for s in self.smtp:
            try:
                s.close()
            except OSError:
                pass
        self.server.stop()

    def connect(self):
        s = smtplib.SMTP("127.0.0.1", 25, timeout=self.smtp_timeout)
        self.smtp.append(s)
        s.ehlo("client.example")
        return s


class Client:
    """A raw line client: exact reply bytes, several commands per packet."""

    def __init__(self, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", 25), timeout=10, source_address=(source, 0))
        self.f = self.sock.makefile("rb")

    def reply(self):
        """One whole reply: its lines without CR LF."""
        lines = []
        while True:
            line = self.f.readline()
            if not line:
                return lines
            assert line.endswith(b"\r\n"), line
            lines.append(line[:-2].decode("latin-1"))
            if len(line) < 4 or line[3:4] != b"-":
                return lines

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply()

    def line(self, text):
        r = self.cmd(text)
        assert len(r) == 1, r
        return r[0]

    def close(self):
        self.f.close()
        self.sock.close()

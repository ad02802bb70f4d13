#!/usr/bin/env python3
"""The management verbs XTRAUTH and XZINTEL on the SMTP port of a real tolmar.

A plain socket client asks for a challenge, answers it with the manager_pass
helper (the challenge hash of the password written to vexpass.dat) and runs
verbs: the status report, configuration listings with secrets masked and the
500-value limit, the queue verbs on a message that waits and one that is
being sent (to a silent peer through a gateway), offline/online seen by SMTP
clients from two addresses, recipient checks, a live log monitor, reload
picking up changed alias and keyword filter files, and an orderly shutdown.
Refused credentials are counted; the twelfth line is barred until an hour
after the last failure, which the server's clock (libfaketime) is moved for.
With log_data on no log holds the password or a challenge answer.
"""
import glob
import os
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import smtp_session_server  # noqa: E402
from harness import program, read, wait_for  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server  # noqa: E402

# The password-file lookup (the default method) answers "rcpt" for the
# virtual domain's own password file.
smtp_session_server.BASE_CONF = smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")

MANAGER_PASS = program("tests", "manager_pass")
HOLVET = program("keskel", "holvet", "holvet")
CAVREL = program("tolmar", "cavrel", "cavrel")
PASSWORD = "Mgr-Secret-42"
ARG_SECRET = "Pw-in-args-5"  # a password among a verb's arguments
ARG_SECRET_B64 = "AGJvYgBQdy1pbi1hcmdzLTU="
DENIED = "-ERR Invalid password, command rejected"
BARRED = "-ERR This machine has received too many failed command attempts. Denying access."
SEP50 = "+DATA " + "-" * 50
SEP48 = "+DATA " + "-" * 48


def answer(token, password=PASSWORD):
    """answer - the challenge answer for token, from the project's helper"""
    return subprocess.run([MANAGER_PASS, "hash", password, str(token)], capture_output=True, text=True,
                          check=True, timeout=10).stdout.strip()


def save_password(workdir, password=PASSWORD):
    subprocess.run([MANAGER_PASS, "save", workdir, password], check=True, timeout=10)


class Manager:
    """One management connection: raw lines both ways."""

    def __init__(self, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", 25), timeout=20, source_address=(source, 0))
        self.f = self.sock.makefile("rb")
        self.greeting = self.readline()
        self.answers = []  # every challenge answer sent
        self.lf_ok = False  # the channel listing ends its lines with LF alone

    def readline(self):
        line = self.f.readline()
        if not line:
            raise EOFError("connection closed")
        if line.endswith(b"\r\n"):
            return line[:-2].decode("latin-1")
        assert self.lf_ok and line.endswith(b"\n"), line
        return line[:-1].decode("latin-1")

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def lines(self, last):
        """lines - reply lines up to the first that last() accepts"""
        out = []
        while True:
            out.append(self.readline())
            if last(out[-1]):
                return out

    def token(self):
        self.send("XTRAUTH")
        line = self.readline()
        assert line.startswith("token "), line
        t = int(line[6:])
        assert 0 <= t <= 9999, t
        return t

    def zintel(self, credential, verb, end=None):
        """zintel - one XZINTEL line; its reply lines up to one starting with
        end (without end: up to the first "+OK" or "-ERR" line)"""
        self.send(f"XZINTEL {credential} {verb}")
        if end is None:
            return self.lines(lambda l: l.startswith("+OK") or l.startswith("-ERR"))
        return self.lines(lambda l: l.startswith(end))

    def ask(self, verb, end=None):
        """ask - XTRAUTH, then XZINTEL with the answer for its token"""
        a = answer(self.token())
        self.answers.append(a)
        return self.zintel(a, verb, end)

    def close(self):
        self.f.close()
        self.sock.close()


class ManagerCase(unittest.TestCase):
    extra = ""
    files = {}

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tolmar_zintel_")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.conns = []
        self.server = None

    def start(self, extra="", files=None, clock=None):
        make = lambda: Server(self.extra + extra, files=files or self.files)  # noqa: E731
        self.server = clock.started(make) if clock else make()
        save_password(self.server.path("work"))

    def tearDown(self):
        for m in self.conns:
            try:
                m.close()
            except OSError:
                pass
        if self.server:
            log = " " + self.server.log() + read(self.server.path("stdout.txt")) + " "
            self.server.stop()
            for secret in (PASSWORD, ARG_SECRET, ARG_SECRET_B64, "Relay-Secret-9"):
                self.assertNotIn(secret, log)
            for m in self.conns:
                for a in m.answers:
                    if len(a) >= 5:  # shorter numbers stand in logs for other things
                        self.assertNotRegex(log, r"\D%s\D" % a)

    def manager(self, source="127.0.0.1"):
        m = Manager(source)
        self.conns.append(m)
        return m


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(MANAGER_PASS),
                     "needs the sandbox and builds")
class Access(ManagerCase):
    extra = "log_data true\n"

    @unittest.skipUnless(os.path.exists(harness.FAKETIME_LIB), "needs libfaketime")
    def test_challenges_failures_and_the_hour_of_lockout(self):
        clock = harness.FakeClock()
        self.addCleanup(clock.close)
        self.start(clock=clock)
        m = self.manager("127.0.0.2")
        t = m.token()
        a = answer(t)
        m.answers.append(a)
        r = m.zintel(a, "status", "+OK finished")
        self.assertEqual(r[0], "+DATA")
        self.assertTrue(any(l.startswith("Messages     received: ") for l in r), r)
        self.assertEqual(r[-1], "+OK finished")
        # refused: the same answer again, an older token's answer, an answer
        # without XTRAUTH, the plain password from 127.0.0.2
        self.assertEqual(m.zintel(a, "loglvl"), [DENIED])
        t2 = m.token()
        while t2 == t:
            t2 = m.token()
        self.assertEqual(m.zintel(a, "loglvl"), [DENIED])
        other = self.manager("127.0.0.2")
        self.assertEqual(other.zintel(answer(0), "loglvl"), [DENIED])
        self.assertEqual(other.zintel(PASSWORD, "loglvl"), [DENIED])
        local = self.manager("127.0.0.1")
        self.assertEqual(local.zintel(PASSWORD, "loglvl"), ["+OK tolmar log level currently 'info'"])
        for i in range(7):
            self.assertEqual(other.zintel("wrong%d" % i, "loglvl"), [DENIED])
        # eleven failures from 127.0.0.2: that address is barred, the right
        # answer included, while 127.0.0.1 (with its own count) is not
        self.assertEqual(m.ask("loglvl"), [BARRED])
        self.assertEqual(local.zintel(PASSWORD, "loglvl"), ["+OK tolmar log level currently 'info'"])
        log = self.server.log()
        self.assertIn("*** ALERT *** There have been a suspicious number of manager commands with bad passwords", log)
        self.assertIn("Invalid cavrel (remote admin) password from", log)
        clock.set(3601)
        later = self.manager("127.0.0.2")
        self.assertEqual(later.ask("loglvl"), ["+OK tolmar log level currently 'info'"])


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(MANAGER_PASS),
                     "needs the sandbox and builds")
class Verbs(ManagerCase):
    files = {"aliases": "helpdesk: bob, carol\n", "aliases.virt": "info: fern\n",
             "vkfilter.txt": "reject Subject: *first-rule*\n"}

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.top, "vmail"))
        pwfile = os.path.join(self.top, "virt.passwd")
        with open(pwfile, "w") as f:
            f.write("fern:x:1:1:Fern:-1:/bin/false\n")
        os.chmod(pwfile, 0o600)
        self.start("log_data true\n"
                   "gateway busy.test 127.0.0.2:2525\n"
                   "smtp_auth_out *.test relayuser Relay-Secret-9\n"
                   "alias_file ./aliases\n"
                   f"vdomain vu 127.0.0.2 virt.example {self.top}/vmail\n"
                   f"vdomain_passwd virt.example {pwfile}\n"
                   "alias_file_domain virt.example ./aliases.virt\n"
                   "msg_filter ./vkfilter.txt\n"
                   + "".join("host_domain h%03d.example\n" % i for i in range(600)))
        self.m = self.manager()

    def test_table_of_verbs(self):
        cases = [
            ("encode abc", ["+DATA encoding abc gives YWJjAAA=", "+OK Done"]),
            (f"authencode bob {ARG_SECRET}", [f"+OK {ARG_SECRET_B64}"]),
            (f"authdecode {ARG_SECRET_B64}", [f"+OK bob {ARG_SECRET}"]),
            ("loglvl debug", ["+OK tolmar log level now 'debug'"]),
            ("loglevel", ["+OK tolmar log level currently 'debug'"]),
            ("log_level info", ["+OK tolmar log level now 'info'"]),
            ("loglvl shouting", ["-ERR Unknown loglvl (shouting)"]),
            ("suspend", ["+OK Outgoing message processing suspended"]),
            ("resume", ["+OK Outgoing message processing resumed"]),
            ("resume", ["+OK Outgoing message processing already active"]),
            ("quiet", ["+OK tolmar now running quietly"]),
            ("quiet", ["+OK tolmar not running quietly"]),
            ("rotate", ["+OK A logfile rotation has been requested"]),
            ("SHUTDOWN", ["-ERR Unknown cavrel command (SHUTDOWN)"]),
            ("no_such_verb x y", ["-ERR Unknown cavrel command (no_such_verb)"]),
            ("user_search bob", ["-ERR tolmar is not using an external authent method", "+OK finished"]),
            ("queue_count", ["+OK 0 q-files found"]),
            ("que_query 5", ["+OK qfile is not in memory"]),
            ("rcpt someone@far.example", ["+OK remote delivery to someone@far.example"]),
            ("rcpt someone@busy.test", ["+OK remote delivery to someone@127.0.0.2:2525"]),
            ("rcpt helpdesk", ["+OK local delivery to bob,carol"]),
            ("rcpt info@virt.example", ["+OK local vdomain delivery to fern"]),
            ("rcpt ghost@virt.example", ["-ERR String does not match anything."]),
            ("config smtp_auth_out", ["+DATA", "+DATA Command smtp_auth_out has 1 params", SEP48,
                                      "+DATA *.test relayuser xxxxxx", SEP48, "+OK"]),
            ("config nothing_like_it", ["-ERR Unknown command: nothing_like_it"]),
        ]
        for verb, want in cases:
            self.assertEqual(self.m.ask(verb, want[-1]), want, verb)
            if want[-1] == "+OK" and verb.startswith("config"):
                self.assertEqual(self.m.lines(lambda l: l == "+OK finished"), [".", "+OK finished"])
        self.m.lf_ok = True
        r = self.m.ask("showchans", "+OK finished")
        self.m.lf_ok = False
        self.assertTrue(r[0].startswith("chan[0] used="), r)
        self.assertIn(" Open tcp channels (in)", r)
        for verb in ("showsend", "monitors", "profile"):
            self.assertEqual(self.m.ask(verb, "+OK finished")[-1], "+OK finished", verb)
        self.assertEqual(self.m.ask("dumpstats 3112"), ["+OK done"])
        self.assertIn("Message Statistics for day", read(self.server.path("work", "vk3112.sta")))
        self.assertRegex(self.m.ask("countfiles")[0], r"^\+OK (\d+|lots of) file handles available$")
        r = self.m.ask("rcpt fern@virt.example")
        self.assertEqual(len(r), 1)
        self.assertRegex(r[0], r"^\+OK local delivery to (vu)?fern$")
        r = self.m.ask("config host_domain h01", "+OK finished")
        # the 600 values, the primary domain and what the server adds (its own names)
        self.assertRegex(r[1], r"^\+DATA Command host_domain has 6\d\d params$")
        self.assertEqual([r[0]] + r[2:4], ["+DATA", "+DATA Matching to: h01", SEP48])
        self.assertEqual(len(r[4:r.index(SEP48, 4)]), 500)
        self.assertEqual(r[-5:], [SEP48, "+DATA Only the first 500 entries can be shown", "+OK", ".",
                                  "+OK finished"])

    def test_offline_and_online(self):
        self.assertEqual(self.m.ask("offline"), ["+OK Incoming connections suspended"])
        self.assertEqual(self.m.ask("offline"), ["+OK Incoming connections already suspended"])
        with self.assertRaises(smtplib.SMTPConnectError) as e:
            smtplib.SMTP("127.0.0.1", 25, timeout=20, source_address=("127.0.0.2", 0))
        self.assertEqual(e.exception.smtp_code, 451)
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            self.assertEqual(s.noop()[0], 250)
        self.assertEqual(self.m.ask("online"), ["+OK Incoming connections allowed"])
        self.assertEqual(self.m.ask("online"), ["+OK Incoming connections already allowed"])
        with smtplib.SMTP("127.0.0.1", 25, timeout=20, source_address=("127.0.0.2", 0)) as s:
            self.assertEqual(s.noop()[0], 250)

    def test_current_recipients_after_an_smtp_transaction(self):
        m = self.m
        self.assertEqual(m.ask("currentrcpts", "+OK"), ["+DATA", "No valid address", "+OK"])
        for line, code in (("HELO localhost", "250"), ("MAIL FROM:<>", "250"), ("RCPT TO:<fern@virt.example>", "250")):
            m.send(line)
            self.assertTrue(m.readline().startswith(code), line)
        r = m.ask("currentrcpts", "+OK")
        self.assertEqual(r[0], "+DATA")
        self.assertEqual(len(r), 3, r)
        self.assertRegex(r[1], r"fern.*: .*\*")
        self.assertEqual(r[2], "+OK")

    def test_sendlog_receives_live_lines(self):
        mon = self.manager()
        self.assertEqual(mon.ask("sendlog"), ["+OK Sending live info level logfile updates to you ****"])
        self.assertEqual(self.m.ask("monitors", "+OK finished")[-1], "+OK finished")
        self.m.ask("frobnicate")
        line = mon.lines(lambda l: "Unknown cavrel command (frobnicate)" in l)[-1]
        self.assertIn("Unknown cavrel command (frobnicate)", line)

    def test_reload_takes_changed_alias_and_filter_files(self):
        self.assertIn("*first-rule*", "\n".join(self.m.ask("filters rule", "+OK finished")))
        with open(self.server.path("aliases"), "w") as f:
            f.write("helpdesk: dave\n")
        with open(self.server.path("vkfilter.txt"), "w") as f:
            f.write("reject Subject: *second-rule*\n")
        # changed later than the last build, also within the same second
        later = time.time() + 2
        os.utime(self.server.path("aliases"), (later, later))
        self.assertEqual(self.m.ask("reload"), ["+OK tolmar successfully reloaded config file"])
        self.assertEqual(self.m.ask("rcpt helpdesk"), ["+OK local delivery to dave"])
        shown = "\n".join(self.m.ask("filters rule", "+OK finished"))
        self.assertIn("*second-rule*", shown)
        self.assertNotIn("*first-rule*", shown)

    def queue_numbers(self):
        return sorted(int(os.path.basename(p)[2:-4])
                      for p in glob.glob(self.server.path("work", "**", "q_*.idx"), recursive=True))

    def test_queue_verbs_on_a_waiting_and_a_busy_message(self):
        # a peer that takes the connection and never says a word keeps a send busy
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.2", 2525))
        silent.listen(5)
        silent.settimeout(30)
        self.addCleanup(silent.close)
        raw = os.path.join(self.top, "raw")
        os.makedirs(raw)
        self.assertEqual(self.m.ask("suspend"), ["+OK Outgoing message processing suspended"])
        for name, to in (("one.msg", "a@busy.test"), ("two.msg", "b@busy.test")):
            # readraw leaves the files where they are
            with open(os.path.join(raw, name), "w") as f:
                f.write(f"From: <s@{HOST}>\nTo: <{to}>\nSubject: queued {name}\n\nbody line\n\nlast line\n")
        self.assertEqual(self.m.ask(f"readraw {raw}/one.msg"), ["+OK 1 messages read in"])
        first = self.queue_numbers()
        self.assertEqual(len(first), 1, first)
        n = first[0]
        self.assertEqual(self.m.ask(f"que_query {n}"), ["+OK qfile is in memory"])
        r = self.m.ask(f"showq {n}", "+OK Done")
        self.assertEqual(r[0], SEP50)
        self.assertEqual(r.count(SEP50), 3, r)
        body = r[r.index(SEP50, 1) + 1:-2]
        self.assertIn("+DATA Subject: queued one.msg", body)
        self.assertIn("+DATA ", body)  # the empty line between header and body
        self.assertEqual(r[-1], "+OK Done")
        self.assertEqual(self.m.ask("showq 99"), ["+OK No such qfile 99"])
        self.assertEqual(self.m.ask("showq -3"), ["-ERR Invalid q number"])
        # the waiting message is killed: its files become dead files
        self.assertEqual(self.m.ask(f"killq {n}"), [f"+OK Killed qfile {n}"])
        self.assertEqual(self.queue_numbers(), [])
        self.assertTrue(glob.glob(self.server.path("work", "**", f"q_{n}.idx.ded"), recursive=True))
        self.assertEqual(self.m.ask(f"killq {n}"), [f"+OK No such qfile {n}"])
        # the second one goes out to the silent peer and stays busy there
        self.assertEqual(self.m.ask(f"readraw {raw}/t*.msg"), ["+OK 1 messages read in"])
        (busy,) = self.queue_numbers()
        self.assertEqual(self.m.ask("resume"), ["+OK Outgoing message processing resumed"])
        self.assertEqual(self.m.ask("tryall")[0][:4], "+OK ")
        conn, _ = silent.accept()
        self.addCleanup(conn.close)
        self.assertTrue(wait_for(lambda: self.m.ask(f"killq {busy}") ==
                                 [f"+OK Cannot delete qfile {busy}, it appears to be busy"], 10))
        self.assertEqual(self.queue_numbers(), [busy])
        self.assertEqual(self.m.ask("showsend", "+OK finished")[-1], "+OK finished")

    @unittest.skipUnless(os.path.exists(CAVREL), "needs cavrel")
    def test_the_management_client_against_the_server(self):
        def cavrel(*words):
            r = subprocess.run([CAVREL, "-n", "127.0.0.1", "-i", "/etc/varnok.conf", *words], cwd=self.server.dir,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return r.stdout
        out = cavrel("status")
        self.assertIn("TOLMAR v2.9x5 status as at ", out)
        self.assertIn("+OK finished", out)
        self.assertNotIn(DENIED, out)
        out = cavrel("testrcpt", "fern@virt.example")
        self.assertRegex(out, r"\+DATA\s+\S*fern\S*: ")
        self.assertIn("info", cavrel("config", "log_level"))

    def test_shutdown_ends_tolmar_with_status_zero(self):
        pid = self.server.path("tolmar.pid")
        self.assertTrue(os.path.exists(pid))
        self.assertEqual(self.m.ask("shutdown"), ["+OK tolmar terminating normally"])
        self.assertEqual(self.server.proc.wait(20), 0)
        self.assertFalse(os.path.exists(pid))
        self.assertIn("TOLMAR terminating normally", self.server.log())


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(MANAGER_PASS)
                     and os.path.exists(HOLVET), "needs the sandbox and builds")
class ExternalMethod(ManagerCase):
    def test_user_verbs_and_rcpt_through_holvet(self):
        with open(os.path.join(self.top, "users.dat"), "w") as f:
            f.write("rita:plain-secret:x:y:Rita::\n")
        os.chmod(os.path.join(self.top, "users.dat"), 0o600)
        self.start(f"authent_method external\nauthent_process {HOLVET} -path {self.top}\nauthent_number 1\n")
        self.assertEqual(self.m_ask("user_lookup rita"), ["+OK finished"])
        relayed = self.m.readline()
        self.assertTrue(relayed.startswith("+OK rita "), relayed)
        self.assertEqual(self.m_ask("rcpt rita"), ["+OK local delivery to rita"])
        self.assertEqual(self.m_ask("rcpt ghost"), ["-ERR String does not match anything."])

    def m_ask(self, verb):
        if not hasattr(self, "m"):
            self.m = self.manager()
        return self.m.ask(verb)


if __name__ == "__main__":
    unittest.main()

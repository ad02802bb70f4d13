#!/usr/bin/env python3
"""Local programs submit mail through drommel to the real tolmar.

tolmar runs in the sandbox on port 25 with test users in the sandbox's
/etc/passwd; drommel reaches it by the host's own name.  What lands in the
mboxes is read back with mailbox.mbox; swaks drives "-bs"; s-nail, when
installed, uses drommel as its submission command.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import smtp_session_server  # noqa: E402
from smtp_session_server import BUILD, HOST, IN_SANDBOX, TOLMAR, Server, find_drop, mbox_messages  # noqa: E402

# Unknown names must be refused: the password files, not the internal lookup.
smtp_session_server.BASE_CONF = smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")

DROMMEL = os.path.join(BUILD, "tolmar", "drommel", "drommel")
USERS = ("alice", "bob", "carol")
TMPDIR = tempfile.mkdtemp(prefix="drommel_tmp_")  # drommel_temp: its files, never left behind
os.chmod(TMPDIR, 0o1777)
CALLER = "dmcaller"  # a caller who is not root
CALLER_UID = 4321


def users_in_passwd(home):
    with open("/etc/passwd") as f:
        known = {l.split(":")[0] for l in f}
    with open("/etc/passwd", "a") as f:
        for u in USERS:
            if u not in known:
                f.write(f"{u}:x:{os.getuid()}:{os.getgid()}:{u}:{home}:/bin/sh\n")
        if CALLER not in known:
            f.write(f"{CALLER}:x:{CALLER_UID}:{CALLER_UID}:caller:/tmp:/bin/sh\n")


def drommel(args, text, argv0=None, timeout=30, **kw):
    return subprocess.run([argv0 or DROMMEL] + args, input=text.encode() if isinstance(text, str) else text,
                          capture_output=True, timeout=timeout, executable=DROMMEL, **kw)


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(DROMMEL),
                     "needs the sandbox, tolmar and drommel")
class DrommelBase(unittest.TestCase):
    conf = f"drommel_temp {TMPDIR}\n"

    def setUp(self):
        self.server = Server(self.conf)
        os.chmod(harness.VARNOK_CONF, 0o644)
        users_in_passwd(self.server.path("home"))
        self.addCleanup(self.server.stop)
        self.addCleanup(lambda: self.assertEqual(os.listdir(TMPDIR), []))

    def messages(self, user):
        return mbox_messages(find_drop(self.server.path("mail"), user))

    def ok(self, r):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class Submission(DrommelBase):
    def test_recipients_from_the_header(self):
        self.ok(drommel(["-t"], "To: alice\nSubject: t\n\nx\n"))
        (m,) = self.messages("alice")
        self.assertEqual((m["To"], m["Subject"], m["From"]), ("alice", "t", f"<root@{HOST}>"))
        self.assertEqual(m.get_payload(), "x\n")

    def test_named_recipient_long_lines_and_bcc_left_out(self):
        long_line = "y" * 900
        self.ok(drommel(["bob"], f"Subject: long\nBcc: carol\n\n{long_line}\nBcc: body\n.x\n.\nafter\n"))
        (m,) = self.messages("bob")
        self.assertEqual((m["From"], m["To"], m["Bcc"]), (f"<root@{HOST}>", "<bob>", None))
        # the "." line ends the message; ".x" arrives as sent
        self.assertEqual(m.get_payload(), f"{long_line}\n.x\n")
        self.assertEqual(self.messages("carol"), [])

    def test_to_cc_bcc_under_t_and_dot_kept_with_i(self):
        text = (f"From: Someone <someone@example.org>\nTo: alice@{HOST}, \"Bob B\" <bob@{HOST}>\n"
                f"Bcc: carol@{HOST}\nSubject: three\n\none\n.\ntwo\n")
        self.ok(drommel(["-t", "-i", "-oi"], text))
        for u in USERS:
            (m,) = self.messages(u)
            self.assertEqual((m["From"], m["Subject"], m["Bcc"]), ("Someone <someone@example.org>", "three", None))
            self.assertEqual(m.get_payload(), "one\n.\ntwo\n")

    def test_sender_glued_to_f_and_the_envelope(self):
        self.ok(drommel(["-fjoe", "-mailfrom<list-bounce@example.org>", "alice"], "Subject: f\n\nb\n"))
        (m,) = self.messages("alice")
        self.assertEqual(m["From"], f"<joe@{HOST}>")
        self.assertEqual(m["Return-Path"], "<list-bounce@example.org>")
        self.assertIsNone(m["X-Authentication-Warning"])  # root may name any sender

    def test_every_recipient_refused(self):
        r = drommel(["nosuchuser", "nobody2"], "Subject: lost\n\nb\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Failed to send message to any users", r.stdout)

    def test_arguments_with_line_breaks_are_refused(self):
        for arg in ("bob\r\nRCPT TO:<carol>", "-fjoe\nBcc: x"):
            r = drommel([arg], "Subject: s\n\nb\n")
            self.assertEqual(r.returncode, 1, arg)
            self.assertIn(b"line break", r.stdout)
        self.assertEqual(self.messages("bob") + self.messages("carol"), [])

    def test_do_nothing_modes_and_names(self):
        cases = [([], "mailq", b"Use: cavrel s\n"), ([], "newaliases", b""), (["-bq"], None, b"Use: cavrel s\n"),
                 (["-bi"], None, b""), (["-version"], None, b"\ndrommel version 2.9f\nHandles most drommel command line options\n")]
        for args, name, out in cases:
            r = drommel(args, "", argv0=name)
            self.assertEqual((r.returncode, r.stdout), (0, out), (args, name))

    def test_smtp_on_standard_input_through_swaks(self):
        r = subprocess.run(["swaks", "--to", f"alice@{HOST}", "--from", "sw@example.org", "--pipe", f"{DROMMEL} -bs", "--header", "Subject: by swaks"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("221", r.stdout)
        (m,) = self.messages("alice")
        self.assertEqual(m["Subject"], "by swaks")

    @unittest.skipUnless(shutil.which("s-nail"), "s-nail is not installed")
    def test_stock_mail_program_submits_through_it(self):
        r = subprocess.run(["s-nail", "-:/", "-S", f"mta={DROMMEL}", "-s", "from s-nail", "bob"],
                           input=b"hello from a mail program\n", capture_output=True, timeout=60,
                           env=dict(os.environ, HOME="/tmp"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (m,) = self.messages("bob")
        self.assertEqual((m["Subject"], m.get_payload()), ("from s-nail", "hello from a mail program\n"))

    def test_option_values_as_separate_arguments(self):
        self.ok(drommel(["-F", "Joe Bloggs", "-f", "joe", "-mailfrom", "<list-bounce@example.org>", "-oi",
                         "alice"], "Subject: apart\n\nb\n"))
        (m,) = self.messages("alice")
        self.assertEqual((m["From"], m["To"]), (f"<joe@{HOST}>", "<alice>"))
        self.assertEqual(m["Return-Path"], "<list-bounce@example.org>")

    @unittest.skipUnless(shutil.which("s-nail"), "s-nail is not installed")
    def test_mail_program_naming_the_sender(self):
        # s-nail -r passes the sender to the submission command as "-f ADDR"
        r = subprocess.run(["s-nail", "-:/", "-S", f"mta={DROMMEL}", "-r", f"carol@{HOST}", "-s", "from carol",
                            "bob"], input=b"signed by carol\n", capture_output=True, timeout=60,
                           env=dict(os.environ, HOME="/tmp"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (m,) = self.messages("bob")
        self.assertEqual((m["Subject"], m["Return-Path"]), ("from carol", f"<carol@{HOST}>"))
        self.assertEqual(self.messages("carol"), [])

    @unittest.skipUnless(harness.real_root(), "needs real root to run drommel as another user (skipped)")
    def test_caller_not_root_naming_another_sender_is_marked(self):
        def as_caller():
            os.setgroups([])
            os.setgid(CALLER_UID)
            os.setuid(CALLER_UID)
        for args, warned in ((["-fboss@example.org", "alice"], "boss@example.org"),
                             ([f"-f{CALLER}", "alice"], None)):
            self.ok(drommel(args, "Subject: who\n\nb\n", preexec_fn=as_caller, cwd="/tmp"))
            m = self.messages("alice")[-1]
            want = None if warned is None else f"{HOST}: {CALLER} set sender to {warned} using -f"
            self.assertEqual(m["X-Authentication-Warning"], want, args)


class NoServer(unittest.TestCase):
    @unittest.skipUnless(IN_SANDBOX and os.path.exists(DROMMEL), "needs the sandbox and drommel")
    def test_fake_daemon_writes_its_pid_file(self):
        # a private /var/run: the sandbox's mounts are its own
        run = os.path.realpath("/var/run")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", run], check=True)
        daemon = None
        try:
            r = drommel(["-bd"], "")
            self.assertEqual(r.returncode, 0)
            first = int(r.stdout.decode().split("Running as a fake daemon pid = ")[1])
            pidfile = os.path.join(run, "drommel.pid")
            self.assertTrue(harness.wait_for(lambda: harness.read(pidfile).endswith("\n"), 10), harness.read(pidfile))
            daemon = int(harness.read(pidfile))
            self.assertNotEqual(daemon, first)
            self.assertTrue(harness.alive(daemon))
        finally:
            if daemon is not None and harness.alive(daemon):
                os.kill(daemon, 9)
            subprocess.run(["umount", "-l", run])

    @unittest.skipUnless(IN_SANDBOX and os.path.exists(DROMMEL), "needs the sandbox and drommel")
    def test_nothing_listening_is_a_failure(self):
        harness.write_varnok_conf("TOLMAR_PORT 2599\n")
        try:
            r = drommel(["bob"], "Subject: s\n\nb\n")
        finally:
            harness.remove_varnok_conf()
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Could not connect to SMTP server Connection refused", r.stdout)
        r = drommel(["-bs"], "HELO x\r\n")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Could not connect to SMTP server", r.stdout)


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        shutil.rmtree(TMPDIR, ignore_errors=True)

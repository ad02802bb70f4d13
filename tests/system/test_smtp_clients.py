#!/usr/bin/env python3
"""drommel, rulvo and tremak against a scripted SMTP peer in the sandbox.

The peer listens on 127.0.0.1 port 25 (and 2525 for TOLMAR_PORT), answers
each command from a script the test sets (multi-line replies, refusals of
any step) and records what it received.  The programs run directly, as the
server would start the robots: arguments, MAILFROM/RCPTTO and the message on
standard input.  Exit statuses, printed errors and the robots' logs beside
their programs are checked.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HOST = "mail.test.example"
BIN = {p: harness.program("tolmar", p, p) for p in ("drommel", "rulvo", "tremak")}
OK = {"greeting": "220 peer ready", "HELO": "250 hi", "MAIL": "250 ok", "RCPT": "250 ok",
      "DATA": "354 go on", "dot": "250 queued", "QUIT": "221 bye"}


class Peer:
    """A scripted SMTP server; sessions[] holds what each connection sent."""

    def __init__(self, port):
        self.script = dict(OK)
        self.sessions = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            rec = {"cmds": [], "data": b"", "raw": b"", "done": threading.Event()}
            self.sessions.append(rec)
            threading.Thread(target=self.serve, args=(conn, rec), daemon=True).start()

    def say(self, conn, key):
        conn.sendall(self.script[key].replace("\n", "\r\n").encode() + b"\r\n")

    def serve(self, conn, rec):
        conn.settimeout(20)
        f = conn.makefile("rb")
        try:
            self.say(conn, "greeting")
            indata = False
            for line in f:
                rec["raw"] += line
                if indata:
                    if line == b".\r\n":
                        indata = False
                        self.say(conn, "dot")
                    else:
                        rec["data"] += line
                    continue
                text = line.decode("latin-1").rstrip("\r\n")
                rec["cmds"].append(text)
                verb = text.split(":")[0].split(" ")[0].upper()
                self.say(conn, verb if verb in self.script else "HELO")
                if verb == "DATA":
                    indata = self.script["DATA"].startswith("3")
                if verb == "QUIT":
                    break
        except OSError:
            pass
        finally:
            f.close()
            conn.close()
            rec["done"].set()

    def last(self):
        rec = self.sessions[-1]
        rec["done"].wait(20)
        return rec

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept thread
        except OSError:
            pass
        self.sock.close()


def run(prog, args, stdin=b"", env=None, argv0=None, timeout=40, cwd=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([argv0 or BIN[prog]] + args, input=stdin, capture_output=True, timeout=timeout,
                          executable=BIN[prog], env=e, cwd=cwd)


@unittest.skipUnless(harness.IN_SANDBOX and all(map(os.path.exists, BIN.values())),
                     "needs the sandbox and the built programs")
class PeerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer(25)
        cls.dir = tempfile.mkdtemp(prefix="smtp_clients_")
        os.chmod(cls.dir, 0o755)
        # robots log beside their program: copies in the test's own folder
        for p in ("rulvo", "tremak"):
            shutil.copy(BIN[p], os.path.join(cls.dir, p))

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.peer.script = dict(OK)
        for n in ("rulvo.log", "tremak.log"):
            try:
                os.unlink(os.path.join(self.dir, n))
            except OSError:
                pass

    def robot(self, prog, args, stdin, env):
        # in the test's folder: the debug copy of what is sent goes there too
        return run(prog, args, stdin, env, argv0=os.path.join(self.dir, prog), cwd=self.dir)

    def log(self, prog):
        return harness.read(os.path.join(self.dir, prog + ".log"))


class Drommel(PeerCase):
    MSG = b"From: a@example.org\nTo: b@example.org\nSubject: s\n\n.x\nbody\n"

    def test_outcomes_of_each_refusal(self):
        cases = [
            ({}, 0, b""),
            ({"greeting": "220-first\n220-second\n220 last", "HELO": "250-peer\n250 SIZE"}, 0, b""),
            ({"greeting": "554 go away"}, 1, b"554 go away"),
            ({"MAIL": "553 no such sender"}, 1, b"553 no such sender"),
            ({"RCPT": "550 unknown"}, 1, b"Failed to send message to any users"),
            ({"DATA": "554 no data today"}, 1, b"Data rejected: 554 no data today"),
            ({"dot": "552 too big"}, 1, b"Message rejected: 552 too big"),
            ({"dot": "452-wait\n452 later"}, 1, b"Message rejected: 452-wait"),
        ]
        for script, status, out in cases:
            with self.subTest(script=script):
                self.peer.script.update(script)
                r = run("drommel", ["b@example.org"], self.MSG)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertIn(out, r.stdout)
                rec = self.peer.last()
                self.peer.script = dict(OK)
                if status == 0:
                    self.assertEqual(rec["cmds"], [f"HELO {HOST}", f"MAIL FROM:<root@{HOST}>",
                                                   "RCPT TO:<b@example.org>", "DATA", "QUIT"])
                    self.assertEqual(rec["data"], b"From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\n"
                                                  b"\r\n..x\r\nbody\r\n")
                if script.get("DATA", "3").startswith("5"):
                    # nothing after a refused DATA reaches the peer as commands
                    self.assertEqual(rec["cmds"][-1], "DATA")

    def test_more_than_1000_recipients_sends_nothing(self):
        sessions = len(self.peer.sessions)
        header = "To: " + ", ".join(f"h{i}@example.org" for i in range(600)) + "\n"
        r = run("drommel", [f"u{i}@example.org" for i in range(401)] + ["-t"], (header + "\nbody\n").encode())
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Too many recipients: 1001", r.stdout)
        r = run("drommel", ["-t"], (header + "\nbody\n").encode())
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(len(self.peer.sessions), sessions + 1)
        self.assertEqual(len([c for c in self.peer.last()["cmds"] if c.startswith("RCPT")]), 600)

    def test_hand_off_goes_to_tolmar_port_and_helo_names_the_senders_domain(self):
        other = Peer(2525)
        try:
            harness.write_varnok_conf("TOLMAR_PORT 2525\nhost_domain mail.test.example\n")
            r = subprocess.run([BIN["drommel"], "-debug", "-fcarl@sub.example.org", "b@example.org"], input=self.MSG,
                               capture_output=True, timeout=30, cwd=self.dir)
            self.assertEqual(r.returncode, 0, r.stdout)
            rec = other.last()
            self.assertEqual(rec["cmds"][:2], ["HELO sub.example.org", "MAIL FROM:<carl@sub.example.org>"])
            trace = harness.read(os.path.join(self.dir, "drommel.debug"))
            for want in (f"Open socket to ({HOST}:2525)", "--> HELO sub.example.org\n", "354 go on",
                         "Sending terminating dot", "--> QUIT"):
                self.assertIn(want, trace)
        finally:
            harness.remove_varnok_conf()
            other.close()

    def test_relay_turns_a_cr_at_a_piece_end_into_two_line_ends(self):
        # "-bs" always goes to port 25, whatever TOLMAR_PORT says
        harness.write_varnok_conf("TOLMAR_PORT 2525\n")
        try:
            # one write of fewer than 4096 bytes: the relay's first read
            # finds all of it and takes exactly 999 bytes
            p = subprocess.Popen([BIN["drommel"], "-bs"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            sent = b"HELO x\r\n" + b"a" * 990 + b"\r\nQUIT\r\n"
            os.write(p.stdin.fileno(), sent)
            harness.wait_for(lambda: self.peer.sessions and self.peer.sessions[-1]["raw"].endswith(b"QUIT\r\n"), 20)
            p.stdin.close()
            out = p.stdout.read()
            p.wait(20)
        finally:
            harness.remove_varnok_conf()
        self.assertEqual(p.returncode, 0)
        self.assertTrue(out.startswith(b"220 peer ready\r\n250 hi\r\n"), out)
        self.assertEqual(self.peer.last()["raw"], b"HELO x\r\n" + b"a" * 990 + b"\r\n\r\nQUIT\r\n")
        p.stdout.close()


class Rulvo(PeerCase):
    MSG = (b"From: Ann Other <ann@example.org>\nTo: robot@mail.test.example\nSubject: question\n"
           b"Return-Path: <ann@example.org>\n\nbody\n")
    ENV = {"MAILFROM": "<ann@example.org>"}

    def setUp(self):
        super().setUp()
        self.reply = os.path.join(self.dir, "reply.txt")
        harness.write_file(self.reply, "Thanks.\n.\n.x\nBye\n")

    def test_reply_headers_and_stuffed_body(self):
        r = self.robot("rulvo", [self.reply], self.MSG, self.ENV)
        self.assertEqual(r.returncode, 0, r.stdout)
        rec = self.peer.last()
        self.assertEqual(rec["cmds"], [f"HELO {HOST}", "MAIL FROM:<>", "RCPT TO:<ann@example.org>", "DATA", "QUIT"])
        self.assertEqual(rec["data"].decode(),
                         f"From: autoresponder@{HOST}\r\nTo: <ann@example.org>\r\nSubject: Auto-Responder\r\n"
                         "X-From:  Ann Other <ann@example.org>\r\nX-Autoresponder: Rulvo\r\n\r\n"
                         "Thanks.\r\n..\r\n..x\r\nBye\r\n")
        self.assertEqual(self.log("rulvo"), "")  # no error, and no debug log

    def test_echo_subject_from_and_hasheader_mode(self):
        r = self.robot("rulvo", ["-echo", "-from", "desk@example.net", self.reply], self.MSG, self.ENV)
        self.assertEqual(r.returncode, 0, r.stdout)
        data = self.peer.last()["data"].decode()
        self.assertTrue(data.startswith("From: desk@example.net\r\nTo: <ann@example.org>\r\nSubject:  question\r\n"),
                        data)
        harness.write_file(self.reply, "Subject: closed\nhtml=on\n\n<p>.</p>\n")
        r = self.robot("rulvo", [self.reply, "-hasheader", "-subject", "ignored"], self.MSG, self.ENV)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.peer.last()["data"].decode(),
                         "To: <ann@example.org>\r\nX-From:  Ann Other <ann@example.org>\r\n"
                         "X-Autoresponder: Rulvo\r\nSubject: closed\r\nFrom: <robot@mail.test.example>\r\n"
                         "Content-type: text/html\r\n\r\n<p>.</p>\r\n")

    def test_refusals_end_with_status_1_and_an_error_in_the_log(self):
        cases = [
            ({"greeting": "421 busy"}, None),
            ({"RCPT": "550 relaying denied"}, "Failed to send message to any users"),
            ({"DATA": "451 not now"}, "Data rejected: 451 not now"),
            ({"dot": "554-filtered\n554 by rule"}, "Message rejected: 554-filtered"),
        ]
        for script, err in cases:
            with self.subTest(script=script):
                self.peer.script = dict(OK, **script)
                sessions = len(self.peer.sessions)
                r = self.robot("rulvo", [self.reply], self.MSG, self.ENV)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(len(self.peer.sessions), sessions + 1)
                self.peer.last()
                if err:
                    self.assertIn(f"ERROR: {err}", r.stdout.decode())
                    self.assertIn(f", ERROR: {err}", self.log("rulvo"))

    def test_bounces_and_loops_are_not_answered(self):
        cases = [
            (self.MSG, {"MAILFROM": "<>"}, "bounce detect; 'MAIL FROM:<>' given to TOLMAR"),
            (self.MSG.replace(b"ann@example.org>\nTo", b"MAILER-DAEMON@example.org>\nTo"), self.ENV,
             "bounce detect: mailer-daemon@"),
            (self.MSG.replace(b"Subject", b"x-mailing-list: l@example.org\nSubject"), self.ENV,
             "bounce header found X-Mailing-List:"),
            (self.MSG.replace(b"Return-Path: <ann@example.org>", b"Return-Path: <>"), self.ENV,
             "no Return-Path: header"),
        ]
        for msg, env, err in cases:
            with self.subTest(err=err):
                sessions = len(self.peer.sessions)
                r = self.robot("rulvo", [self.reply], msg, env)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn(err, self.log("rulvo"))
                self.assertIn("Looks like a bounce, so ignoring it", r.stdout.decode())
                self.assertEqual(len(self.peer.sessions), sessions)

    def test_arguments_and_missing_files(self):
        r = self.robot("rulvo", [], b"", {})
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Used as mail robot as a simple auto responder\nNOTES:\n", r.stdout)
        r = self.robot("rulvo", ["-debug"], self.MSG, self.ENV)
        self.assertEqual(r.returncode, 1)
        self.assertIn("No message file was supplied.", self.log("rulvo"))
        r = self.robot("rulvo", ["one", "two"], self.MSG, self.ENV)
        self.assertEqual(r.returncode, 0)
        self.assertIn("More than one filename given", self.log("rulvo"))
        r = self.robot("rulvo", [os.path.join(self.dir, "missing.txt")], self.MSG, self.ENV)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Could not read message file", self.log("rulvo"))
        r = self.robot("rulvo", [self.reply], b"Subject: nobody\n\n", self.ENV)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Could not find who to respond to", self.log("rulvo"))


class Tremak(PeerCase):
    MSG = b"Subject: s\nX-Rcpt-To: <robot@mail.test.example>\n\n..x\nplain\n.\n"
    ENV = {"MAILFROM": "<x@old>", "RCPTTO": "<robot@a>"}

    def test_rewritten_envelope_and_unchanged_message(self):
        self.peer.script["greeting"] = "220-one\n220-two\n220 three"
        r = self.robot("tremak", ["-f<*@old><*@new>", "-r<*@a><*@b>", "-r<*@b><*@c>", "-debug"], self.MSG,
                       self.ENV)
        self.assertEqual(r.returncode, 0, r.stdout)
        rec = self.peer.last()
        self.assertEqual(rec["cmds"], [f"HELO {HOST}", "MAIL FROM:<x@new>", "RCPT TO:<robot@c>", "DATA", "QUIT"])
        self.assertEqual(rec["data"], b"Subject: s\r\nX-Rcpt-To: <robot@mail.test.example>\r\n\r\n..x\r\nplain\r\n")
        log = self.log("tremak")
        self.assertIn("ERROR: arg 1 = (-f<*@old><*@new>)", log)
        self.assertIn("ERROR: MAIL FROM = (<x@new>), RCPT TO = (<robot@c>)", log)
        self.assertIn("ERROR: Message delivered: 250 queued", log)

    def test_each_refusal_is_logged_and_ends_with_status_0(self):
        cases = [
            ({"greeting": "554 no"}, "Mail server sulking. Can't send message on", []),
            ({"HELO": "501 who"}, f"Mail server doesn't want to talk to {HOST} : 501 who", ["QUIT"]),
            ({"MAIL": "553 bad"}, "Sender (<x@old>) rejected: 553 bad", ["QUIT"]),
            ({"RCPT": "550-no\n550 such user"}, "Recipient (<robot@a>) rejected: 550 such user", ["QUIT"]),
            ({"DATA": "554 no data"}, "Data rejected: 554 no data", ["QUIT"]),
            ({"dot": "552 too big"}, "Message rejected: 552 too big", ["QUIT"]),
        ]
        for script, err, tail in cases:
            with self.subTest(err=err):
                self.peer.script = dict(OK, **script)
                r = self.robot("tremak", ["-r<a@b><c@d>"], self.MSG, self.ENV)
                self.assertEqual(r.returncode, 0, r.stdout)
                rec = self.peer.last()
                self.assertEqual(rec["cmds"][-1:], tail or rec["cmds"][-1:])
                if not tail:
                    self.assertNotIn("QUIT", rec["cmds"])
                self.assertIn(f"ERROR: {err}\n", self.log("tremak"))

    def test_usage_and_no_server(self):
        r = self.robot("tremak", [], b"", {})
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(b"Usage: tremak [-f<pattern1><pattern2>]"), r.stdout)
        self.peer.close()
        try:
            r = self.robot("tremak", ["-r<*@a><*@b>"], self.MSG, self.ENV)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Could not connect to SMTP server {Connection refused}", self.log("tremak"))
        finally:
            type(self).peer = Peer(25)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Aliases, list addresses and virtual users through the real tolmar.

The server runs in the sandbox with the internal lookup method (every local
name is a user whose drop is mail/<name>); Python smtplib and swaks send,
mailbox.mbox reads every drop back.  Checked: an alias to two users, an
alias naming itself, a loop of two aliases, an ":include:" file, postmaster
in three spellings, a domain alias file beside a global one, VRFY answers
from the alias table and the password file, two lists of lists.dat (one
with a domain, hash_spool 2) whose posts, requests, bounces and robot mail
land in the list server's drop files, a touched alias file and a changed
lists.dat taken up by the 300-second check (the server's clock moved on
through libfaketime), a pre-table mapping of a local
address to a remote one delivered to an aiosmtpd peer through a gateway
(no 551, no loop), a post-table mapping to another local user, and alias
targets that reach no mailbox (an unknown user, postmaster naming itself)
reported to the sender of a message that was answered 250.
"""
import json
import os
import smtplib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import smtp_session_server as sss  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server, mbox_subjects, message  # noqa: E402
from test_outbound_auth import SYSPY, have_aiosmtpd  # noqa: E402

PEER = ("127.0.0.5", 2525)

ALIASES = """# global aliases
team: ann, ben
self: self, cyd
loopa: loopb
loopb: loopa, dan
inc: :include:./team.inc
sales: hal
"""

PEER_SCRIPT = r'''
import json, sys, threading
from aiosmtpd.controller import Controller
log_path = sys.argv[1]
lock = threading.Lock()
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock, open(log_path, "a") as f:
            f.write(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                "data": envelope.content.decode("latin-1")}) + "\n")
        return "250 2.0.0 taken"
c = Controller(Handler(), hostname="127.0.0.5", port=2525)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


def start_peer(test, server):
    """start_peer - the aiosmtpd peer in server's directory, stopped at the
    test's clean-up; gives the path of the log it writes"""
    script = server.path("peer.py")
    harness.write_file(script, PEER_SCRIPT)
    log = server.path("peer.jsonl")
    out = open(server.path("peer.out"), "w")
    peer = subprocess.Popen([SYSPY, script, log], stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    out.close()

    def stop_peer():
        if peer.poll() is None:
            peer.stdin.close()
            try:
                peer.wait(5)
            except subprocess.TimeoutExpired:
                peer.kill()
                peer.wait()
    test.addCleanup(stop_peer)
    harness.wait_port(PEER[1], peer, "aiosmtpd peer", 20, PEER[0])
    return log


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class AliasCase(unittest.TestCase):
    conf = ""
    files = {}
    base = {"sysadmin postmaster@": "sysadmin boss@"}  # changes to the shared base settings

    def setUp(self):
        saved = sss.BASE_CONF
        for old, new in self.base.items():
            sss.BASE_CONF = sss.BASE_CONF.replace(old, new)
        try:
            self.server = Server(self.conf, self.files)
        finally:
            sss.BASE_CONF = saved
        self.addCleanup(self.server.stop)

    def send(self, to, subject):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.sendmail("sender@example.org", [to], message(to, subject)), {})

    def subjects(self, *path):
        """Subjects in the mbox at mail/<path>; [] when there is none."""
        p = self.server.path("mail", *path)
        return mbox_subjects(p) if os.path.exists(p) else []

    def drops(self):
        found = []
        for root, _, names in os.walk(self.server.path("mail")):
            found += [os.path.relpath(os.path.join(root, n), self.server.path("mail")) for n in names
                      if not n.endswith((".lock", ".append")) and ".lock_" not in n]
        return sorted(found)


class Aliases(AliasCase):
    conf = ("host_domain other.test\nalias_file ./aliases\n"
            "alias_file_domain other.test ./aliases.other\n")
    files = {"aliases": ALIASES, "aliases.other": "sales: gil\n", "team.inc": "eve\nfay\n"}

    def test_targets_of_each_alias_form(self):
        cases = [
            ("team", ["ann", "ben"]),
            ("self", ["self", "cyd"]),
            ("loopa", ["dan"]),
            ("inc", ["eve", "fay"]),
            ("sales", ["hal"]),
        ]
        for name, users in cases:
            self.send(f"{name}@{HOST}", "to " + name)
            for u in users:
                self.assertEqual(self.subjects(u), ["to " + name], (name, u, self.drops()))
        self.assertNotIn("loopa", self.drops())
        self.assertNotIn("loopb", self.drops())

    def test_domain_file_beside_the_global_one(self):
        self.send("sales@other.test", "to other")
        self.assertEqual(self.subjects("gil"), ["to other"])
        self.assertEqual(self.subjects("hal"), [])

    def test_postmaster_in_three_spellings_with_swaks(self):
        for spelling in ("postmaster", "Postmaster", "POSTMASTER"):
            r = subprocess.run(["swaks", "--server", "127.0.0.1", "--from", "s@example.org", "--to",
                                f"{spelling}@{HOST}", "--header", f"Subject: pm {spelling}", "--body", "x"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.subjects("boss"), ["pm postmaster", "pm Postmaster", "pm POSTMASTER"])


class Verify(AliasCase):
    conf = "fake_verify false\nalias_file ./aliases\n"
    files = {"aliases": ALIASES}
    # The password-file method: not every name is a user.
    base = dict(AliasCase.base, **{"authent_method halvane": "authent_method unix_user"})

    def test_answers(self):
        cases = [
            ("team", 250, "<ann,ben>"),
            ("POSTMASTER", 250, "<boss@mail.test.example>"),
            ("root", 250, f"<root@{HOST}>"),
            ("nosuchuser", 550, "String does not match anything."),
        ]
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            for arg, code, text in cases:
                self.assertEqual(s.verify(arg), (code, text.encode()), arg)


LISTS = """# two lists
list alpha
title The first list
list beta@lists.test
domain ignored.test
list_global false
"""


class ListDrops(AliasCase):
    conf = "host_domain lists.test\nbrusk_path ./\nbrusk_robot listserv\nhash_spool 2\n"
    files = {"lists.dat": LISTS}

    def test_posts_requests_bounces_and_robot_mail(self):
        cases = [
            (f"alpha@{HOST}", "a/l/alpha"),
            (f"alpha-request@{HOST}", "a/l/alpha-request"),
            (f"alpha-bounce@{HOST}", "a/l/alpha-bounce"),
            ("beta@lists.test", "b/e/lists.testbeta"),
            ("beta-request@lists.test", "b/e/lists.testbeta-request"),
            ("beta-bounce@lists.test", "b/e/lists.testbeta-bounce"),
            (f"listserv@{HOST}", "l/i/listserv"),
        ]
        for to, path in cases:
            self.send(to, "to " + to)
        for to, path in cases:
            self.assertEqual(self.subjects(*path.split("/")), ["to " + to], (path, self.drops()))
        self.assertEqual(len(self.drops()), len(cases), self.drops())


class VirtualUsers(AliasCase):
    conf = ("virtual_user_pre ./pre.tab\nvirtual_user_post ./post.tab\n"
            "gateway remote.test %s:%d\n" % PEER)
    files = {"pre.tab": f"ext@{HOST}\tfar@remote.test\n", "post.tab": f"old@{HOST}\tnewbie\n"}

    def test_post_table_maps_to_another_local_user(self):
        self.send(f"old@{HOST}", "moved user")
        self.assertEqual(self.subjects("newbie"), ["moved user"])
        self.assertEqual(self.subjects("old"), [])

    @unittest.skipUnless(have_aiosmtpd(), "needs python3-aiosmtpd")
    def test_pre_table_maps_a_local_address_to_a_remote_peer(self):
        log = start_peer(self, self.server)
        # 127.0.0.1 may relay nowhere: without the mapping this is a 551.
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.mail("s@example.org")[0], 250)
            self.assertEqual(s.rcpt("far@remote.test")[0], 551)
        self.send(f"ext@{HOST}", "mapped away")

        def records():
            return [json.loads(l) for l in harness.read(log).splitlines() if l.strip()]
        self.assertTrue(harness.wait_for(lambda: records(), 60), self.server.log()[-3000:])
        got = records()
        self.assertEqual(len(got), 1, got)
        self.assertEqual(got[0]["to"], ["far@remote.test"])
        self.assertIn("Subject: mapped away", got[0]["data"])
        self.assertEqual(self.subjects("ext"), [])
        # queued once, to the mapped address only
        self.assertTrue(harness.wait_for(lambda: not [n for n in os.listdir(self.server.path("work"))
                                                      if n.startswith("q_")], 20))
        self.assertEqual(len(records()), 1)


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@unittest.skipUnless(os.path.exists(FAKETIME_LIB), "needs libfaketime")
class ChangedSources(AliasCase):
    """The server's clock runs through libfaketime with an offset read from a
    file, so the test moves it past the 300-second change check."""
    conf = "alias_file ./aliases\nbrusk_path ./\n"
    files = {"aliases": "move: ann\n", "lists.dat": "list one\ndrop_path ./listdrops/\n"}

    def setUp(self):
        fd, self.clock = tempfile.mkstemp(prefix="alias_clock_")
        os.write(fd, b"+0")
        os.close(fd)
        self.addCleanup(os.unlink, self.clock)
        env = {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": self.clock, "FAKETIME_NO_CACHE": "1",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            super().setUp()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    def test_touched_alias_file_and_changed_lists_take_effect(self):
        self.send(f"move@{HOST}", "before")
        self.send(f"one@{HOST}", "list one")
        self.assertEqual(self.subjects("ann"), ["before"])
        self.assertEqual(mbox_subjects(self.server.path("listdrops", "one")), ["list one"])
        harness.write_file(self.server.path("aliases"), "move: ben\n")
        harness.write_file(self.server.path("lists.dat"), "list one\nlist two\ndrop_path ./listdrops/\n")
        harness.write_file(self.clock, "+400")
        n = [0]

        def two_is_a_list():
            n[0] += 1
            self.send(f"two@{HOST}", "probe %d" % n[0])
            return os.path.exists(self.server.path("listdrops", "two"))
        self.assertTrue(harness.wait_for(two_is_a_list, 30, 0.5), self.server.log()[-3000:])
        self.send(f"move@{HOST}", "after")
        self.assertEqual(self.subjects("ben"), ["after"])
        self.assertEqual(self.subjects("ann"), ["before"])
        self.assertEqual(mbox_subjects(self.server.path("listdrops", "two")), ["probe %d" % n[0]])


class LostTargets(AliasCase):
    """Alias targets that reach no mailbox, with the password file as the
    lookup (unknown names are refused): the message is answered 250 for the
    alias, so the sender must hear of each lost target."""
    base = {"authent_method halvane\n": ""}  # sysadmin postmaster@ the host, which has no user postmaster
    conf = "alias_file ./aliases\n"
    files = {"aliases": "ghost: nosuchuser1, ann\nvoid: nosuchuser2\nround: about\nabout: round\n"}
    users = ("ann", "snd")

    def setUp(self):
        known = {l.split(":")[0] for l in harness.read("/etc/passwd").splitlines()}
        home = tempfile.mkdtemp(prefix="lost_home_")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", home]))
        with open("/etc/passwd", "a") as f:
            for u in self.users:
                if u not in known:
                    f.write(f"{u}:x:{os.getuid()}:{os.getgid()}:{u}:{home}:/bin/sh\n")
        super().setUp()

    def reports(self):
        drop = sss.find_drop(self.server.path("mail"), "snd")
        return [m for m in sss.mbox_messages(drop) if m["Subject"] == "Mail status report"]

    def test_each_lost_target_is_reported_to_the_sender(self):
        cases = [("ghost", f"<nosuchuser1@{HOST}>"), ("void", f"<nosuchuser2@{HOST}>"),
                 ("postmaster", f"<postmaster@{HOST}>")]
        for n, (name, lost) in enumerate(cases, 1):
            with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
                s.ehlo("client.example")
                self.assertEqual(s.sendmail(f"snd@{HOST}", [f"{name}@{HOST}"], message(name, "to " + name)), {})
            self.assertTrue(harness.wait_for(lambda: len(self.reports()) == n, 60, 0.2),
                            (name, self.server.log()[-3000:]))
            report = self.reports()[-1].as_string()
            self.assertIn(lost, report, name)
            self.assertIn("Subject: to " + name, report, name)
        self.assertEqual(self.subjects("ann"), ["to ghost"])

    def test_unknown_names_refused_at_rcpt_and_a_loop_at_data(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            s.mail(f"snd@{HOST}")
            self.assertEqual(s.rcpt(f"nosuchuser1@{HOST}")[0], 550)
            self.assertEqual(s.rcpt(f"round@{HOST}")[0], 250)
            with self.assertRaises(smtplib.SMTPDataError) as e:
                s.data(message("round", "to round"))
            self.assertEqual(e.exception.smtp_code, 554)


if __name__ == "__main__":
    unittest.main()

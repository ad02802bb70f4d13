#!/usr/bin/env python3
"""Maildir, file and robot deliveries with the real tolmar in the sandbox.

smtplib sends; mailbox.Maildir and mailbox.mbox read the results back.
Robots are small shell scripts named in forward files, alias files and
configuration rules that record their arguments, environment, ids and standard input; a
statically linked probe built with the project runs in a domain's chroot
and tells what it sees.  Test users get uids of their own when the suite
runs as root (as CI does); the cases that need other uids are skipped,
with a message, otherwise.  No test leaves a robot or an input file behind.
"""
import email
import email.policy
import glob
import mailbox
import os
import smtplib
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import smtp_session_server  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server  # noqa: E402

# Users from /etc/passwd, with their forward files.
smtp_session_server.BASE_CONF = smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")

ROOT = os.geteuid() == 0
USERS = {"rbann": 4101, "rbben": 4102, "rbcfg": 4103}
PROBE = harness.program("tests", "robot_probe")

# Robots and what they record live outside the servers' trees, so that
# configuration rules can name them; anyone may traverse, robots write in OUT.
ROBOTS = tempfile.mkdtemp(prefix="tolmar_robots_")
os.chmod(ROBOTS, 0o755)
OUT = os.path.join(ROBOTS, "out")
JAIL = os.path.join(ROBOTS, "jail")
REC = os.path.join(ROBOTS, "rec.sh")

RECORDER = """#!/bin/sh
out={out}/$(basename "$0").$USER.$$
{{ for a in "$@"; do echo "arg=[$a]"; done
  echo "MAILFROM=$MAILFROM"; echo "RCPTTO=$RCPTTO"; echo "MSGSIZE=$MSGSIZE"
  echo "HOME=$HOME"; echo "USER=$USER"; echo "ids=$(id -u)/$(id -g)"
  echo "-- input"; cat; }} > "$out.tmp" && mv "$out.tmp" "$out"
"""


def tearDownModule():
    subprocess.run(["rm", "-rf", ROBOTS])


def message(to, subject, body="body line\r\n.leading dot\r\nFrom the start\r\nlast\r\n"):
    return (f"From: Sender <sender@example.org>\r\nTo: {to}@{HOST}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@example.org>\r\n\r\n{body}").encode()


def uid_of(name):
    return USERS[name] if ROOT else os.getuid()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class RobotBase(unittest.TestCase):
    conf = ""
    files = {}

    def setUp(self):
        self.server = Server(self.conf, self.files)
        os.chmod(self.server.dir, 0o755)
        subprocess.run(["rm", "-rf", OUT, JAIL])
        os.makedirs(OUT)
        os.chmod(OUT, 0o1777)
        harness.write_file(REC, RECORDER.format(out=OUT))
        os.chmod(REC, 0o755)
        with open("/etc/passwd") as f:
            lines = [l for l in f if l.split(":")[0] not in USERS]
        with open("/etc/passwd", "w") as f:
            f.writelines(lines)
        for u in USERS:
            home = self.server.path("home", u)
            os.makedirs(home)
            harness.add_user(u, "secret-" + u, home, "saltsalt", uid=uid_of(u), gid=uid_of(u))
            os.chown(home, uid_of(u), uid_of(u))
        self.smtp = []

    def tearDown(self):
        for s in self.smtp:
            try:
                s.close()
            except OSError:
                pass
        try:
            # Robots end with their input fed or given up; none lingers.
            self.assertTrue(harness.wait_for(lambda: not self.robot_pids(), 15), self.robot_pids())
            self.assertEqual(glob.glob(self.server.path("work", "q_*.rbt")), [])
        finally:
            self.server.stop()

    def robot_pids(self):
        """Live children of the server, zombies included."""
        found = []
        for p in glob.glob("/proc/[0-9]*/stat"):
            try:
                with open(p) as f:
                    fields = f.read().rsplit(") ", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.server.proc.pid:
                found.append((int(p.split("/")[2]), fields[0]))
        return found

    def forward_file(self, user, text):
        path = self.server.path("home", user, ".forward")
        harness.write_file(path, text)
        os.chmod(path, 0o600)
        os.chown(path, uid_of(user), uid_of(user))

    def connect(self):
        s = smtplib.SMTP("127.0.0.1", 25, timeout=20)
        self.smtp.append(s)
        s.ehlo("client.example")
        return s

    def send(self, to, subject, **kw):
        s = self.connect()
        refused = s.sendmail("sender@example.org", [f"{to}@{HOST}"], message(to, subject, **kw))
        s.quit()
        return refused

    def records(self, n=1, name="rec.sh"):
        """The recorder's outputs once n of them are complete."""
        pat = os.path.join(OUT, name + ".*")
        harness.wait_for(lambda: len([p for p in glob.glob(pat) if not p.endswith(".tmp")]) >= n, 15)
        out = []
        for p in sorted(glob.glob(pat)):
            if not p.endswith(".tmp"):
                with open(p, "rb") as f:
                    out.append(f.read().decode("utf-8", "replace"))
        return out

    def parse(self, record):
        head, _, data = record.partition("-- input\n")
        fields = {}
        args = []
        for line in head.splitlines():
            k, _, v = line.partition("=")
            if k == "arg":
                args.append(v[1:-1])
            else:
                fields[k] = v
        return args, fields, data


class Maildir(RobotBase):
    conf = "use_maildir true\nuser_quota true\n"

    def maildir(self, user):
        found = [r for r, _, _ in os.walk(self.server.path("mail")) if r.endswith("/" + user + ".mdir")]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_messages_land_in_new_with_unique_names_and_owner(self):
        self.assertEqual(self.send("rbann", "first"), {})
        self.assertEqual(self.send("rbann", "second"), {})
        path = self.maildir("rbann")
        self.assertEqual(os.listdir(os.path.join(path, "tmp")), [])
        names = os.listdir(os.path.join(path, "new"))
        self.assertEqual(len(names), 2)
        self.assertEqual(len(set(names)), 2)
        box = mailbox.Maildir(path, factory=None, create=False)
        got = sorted((m.get_subdir(), m["Subject"], m["X-Rcpt-To"], m.get_payload()) for m in box)
        body = "body line\n.leading dot\n>From the start\nlast\n"
        self.assertEqual(got, [("new", "first", f"<rbann@{HOST}>", body), ("new", "second", f"<rbann@{HOST}>", body)])
        for n in names:
            st = os.stat(os.path.join(path, "new", n))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            self.assertEqual((st.st_uid, st.st_gid), (uid_of("rbann"), uid_of("rbann")))

    def test_over_quota_is_refused_and_leaves_a_notice(self):
        self.assertEqual(self.send("rbben", "fits"), {})
        path = self.maildir("rbben")
        # The POP side's info file of this user, beside the user's drop.
        harness.write_file(path[:-len(".mdir")] + "_inf", "used 100\nquota 200\n")
        with self.assertRaises(smtplib.SMTPDataError) as cm:
            self.send("rbben", "too big", body="x" * 500 + "\r\n")
        self.assertEqual(cm.exception.smtp_code // 100, 5)
        box = mailbox.Maildir(path, factory=None, create=False)
        subjects = sorted(m["Subject"] for m in box)
        self.assertEqual(subjects, ["Quota exceeded", "fits"])
        notice = [m for m in box if m["Subject"] == "Quota exceeded"][0]
        self.assertEqual(notice["From"], f"POSTMASTER@{HOST}")
        self.assertIn("<sender@example.org> attempted to send a message to you", notice.get_payload())
        self.assertEqual(os.listdir(os.path.join(path, "tmp")), [])
        self.assertIn("exceeded quota (usage 100, new message", self.server.log())


class FileTarget(RobotBase):
    def test_forward_file_names_a_mailbox_file(self):
        target = self.server.path("home", "rbann", "saved.mbox")
        self.forward_file("rbann", target + "\n")
        self.assertEqual(self.send("rbann", "filed one"), {})
        self.assertEqual(self.send("rbann", "filed two"), {})
        box = mailbox.mbox(target, create=False)
        try:
            msgs = [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32) for k in box.keys()]
        finally:
            box.close()
        self.assertEqual([m["Subject"] for m in msgs], ["filed one", "filed two"])
        self.assertEqual(msgs[0]["X-Rcpt-To"], f"<rbann@{HOST}>")
        self.assertEqual(msgs[0].get_payload(), "body line\n.leading dot\n>From the start\nlast\n")
        # Written with the user's own rights: the file is the user's.
        self.assertEqual(os.stat(target).st_uid, uid_of("rbann"))


class RobotDelivery(RobotBase):
    def expect_record(self, record, user, args, dot):
        got_args, f, data = self.parse(record)
        self.assertEqual(got_args, args)
        self.assertEqual(f["MAILFROM"], "<sender@example.org>")
        self.assertEqual(f["RCPTTO"], f"<{user}@{HOST}>")
        self.assertEqual(f["HOME"], self.server.path("home", user))
        self.assertEqual(f["USER"], user)
        self.assertEqual(f["ids"], f"{uid_of(user)}/{uid_of(user)}")
        # The message as received, lines with LF, the doubled dot kept,
        # X-Rcpt-To before the end of the header, the final dot on request.
        head, _, body = data.partition("\n\n")
        self.assertIn(f"\nSubject: robot\nMessage-ID: <robot@example.org>\nX-Rcpt-To: <{user}@{HOST}>", head)
        self.assertEqual(body, "body line\n..leading dot\nFrom the start\nlast\n" + (".\n" if dot else ""))
        self.assertEqual(int(f["MSGSIZE"]), len(data.encode()) - (2 if dot else 0))

    def test_robot_from_a_forward_file(self):
        self.forward_file("rbann", f"|{REC} one 'two words'  \n")
        self.assertEqual(self.send("rbann", "robot"), {})
        (rec,) = self.records()
        self.expect_record(rec, "rbann", ["one", "'two words'"], dot=False)
        log = self.server.log()
        self.assertIn(f"Looking up chroot for domain {HOST}, got ", log)
        self.assertIn("Done writing", log)


class DotStuffed(RobotDelivery):
    conf = "dotstuff_robot true\n"

    def test_robot_from_a_forward_file(self):
        self.forward_file("rbben", f"|{REC}\n")
        self.assertEqual(self.send("rbben", "robot"), {})
        (rec,) = self.records()
        self.expect_record(rec, "rbben", [], dot=True)


class RootRobotRefused(RobotBase):
    conf = f"robot_defaultuser -1\nforward rbcfg@{HOST} |{REC} cfg\n"

    def test_configuration_rule_robot_is_not_run(self):
        with self.assertRaises(smtplib.SMTPDataError) as cm:
            self.send("rbcfg", "robot")
        self.assertEqual(cm.exception.smtp_code // 100, 4)
        self.assertIn("Robot has root's uid. Non-execution requested.", self.server.log())
        self.assertEqual(os.listdir(OUT), [])


@unittest.skipUnless(ROOT, "robot_defaultuser changes ids: needs root")
class RootRobotAsAccount(RobotBase):
    conf = f"robot_defaultuser rbcfg\nforward rbann@{HOST} |{REC} cfg\n"

    def test_configuration_rule_runs_as_the_default_user(self):
        self.assertEqual(self.send("rbann", "robot"), {})
        (rec,) = self.records()
        args, f, _ = self.parse(rec)
        self.assertEqual(args, ["cfg"])
        # The account stands for its uid and its group.
        self.assertEqual((f["USER"], f["ids"]), ("rbcfg", "4103/4103"))
        self.assertIn("Root-robot acquired uid of 4103 from robot_defaultuser", self.server.log())


class AliasTargets(RobotBase):
    conf = "alias_file ./aliases\nrobot_defaultuser rbcfg\n"
    files = {"aliases": f"arobot: \"|{REC} alias\"\nafile: {OUT}/afile.mbox\n"}

    def test_pipe_and_file_targets_of_an_alias(self):
        self.assertEqual(self.send("arobot", "robot"), {})
        (rec,) = self.records()
        args, f, data = self.parse(rec)
        self.assertEqual((args, f["USER"], f["RCPTTO"]), (["alias"], "rbcfg", f"<arobot@{HOST}>"))
        self.assertIn(f"X-Rcpt-To: <arobot@{HOST}>\n", data)
        self.assertEqual(self.send("afile", "filed"), {})
        box = mailbox.mbox(os.path.join(OUT, "afile.mbox"), create=False)
        try:
            self.assertEqual([m["Subject"] for m in box], ["filed"])
        finally:
            box.close()


@unittest.skipUnless(ROOT, "entering a chroot needs root")
class ChrootRobot(RobotBase):
    conf = f"domain_chroot other.example /nowhere\ndomain_chroot {HOST} {JAIL}\n"

    def test_robot_of_the_domain_sees_only_its_directory(self):
        os.makedirs(JAIL)
        os.chown(JAIL, USERS["rbann"], USERS["rbann"])
        subprocess.run(["cp", PROBE, os.path.join(JAIL, "probe")], check=True)
        self.forward_file("rbann", "|/probe\n")
        self.assertEqual(self.send("rbann", "jailed"), {})
        seen = os.path.join(JAIL, "seen.txt")
        self.assertTrue(harness.wait_for(lambda: os.path.exists(seen), 15), self.server.log()[-3000:])
        text = harness.read(seen)
        self.assertTrue(text.startswith("root: probe\ncwd: /\ninput: "), text)
        self.assertGreater(int(text.split("input: ")[1]), 100)
        self.assertIn(f"Looking up chroot for domain {HOST}, got {JAIL}", self.server.log())


class StalledRobot(RobotBase):
    conf = "robot_try 2\nrobot_wait 4\n"

    def test_robot_that_never_reads_is_given_up_and_killed(self):
        self.forward_file("rbann", "|/bin/sleep 1000\n")
        # More than a pipe holds, so the feeding stalls.
        self.assertEqual(self.send("rbann", "stalled", body=("y" * 70 + "\r\n") * 5000), {})
        log = self.server.log
        self.assertTrue(harness.wait_for(lambda: "** Created robot /bin/sleep" in log(), 10))
        pid = int(log().split("** Created robot /bin/sleep")[1].split("pid ")[1].split()[0])
        self.assertTrue(harness.wait_for(lambda: f"Gave up trying to feed robot {pid}" in log(), 15))
        self.assertFalse(os.path.exists(self.server.path("work", f"q_{pid}.rbt")))
        # While the robot is killed and reaped, another session is served.
        s = self.connect()
        end = time.time() + 15
        while os.path.exists(f"/proc/{pid}") and time.time() < end:
            self.assertEqual(s.noop()[0], 250)
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "robot neither killed nor reaped")
        self.assertEqual(s.noop()[0], 250)

if __name__ == "__main__":
    unittest.main()

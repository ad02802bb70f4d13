"""pondet with a real keskel in the sandbox.

The manager password is stored with "pondet pass" before keskel starts, so
keskel finds it and asks for no manager_password setting.  A bulletin piped
into "pondet bulletin" before keskel starts reaches a mailbox, fetched with Python's poplib, as a
message with the subject "Bulletin Number 1"; after the POP3 sessions the
session summary of "pondet stats" over the stats files keskel wrote counts
exactly those sessions.  Manager commands list the open session, disable and
enable the user, report the status and shut keskel down.
"""
import os
import poplib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Server, add_user, keskel_conf, make_tree, program, read, wait_for  # noqa: E402

KESKEL = program("keskel", "keskel")
PONDET = program("keskel", "pondet", "pondet")
USER, PASSWORD = "mona", "Mona-pw-8"
MANAGER = "Keskel-Mgr-5"


@unittest.skipUnless(harness.IN_SANDBOX and os.path.exists(KESKEL) and os.path.exists(PONDET),
                     "needs the sandbox and builds")
class PondetOnKeskel(unittest.TestCase):
    def setUp(self):
        self.T = make_tree("pondet-keskel-", ("work", "log", "drop", "bin", "mirrek", "stats", "home", "bull"))
        self.addCleanup(shutil.rmtree, self.T, True)
        add_user(USER, PASSWORD, os.path.join(self.T, "home"), "monasalt")
        self.conf = os.path.join(self.T, "varnok.conf")
        text = keskel_conf(self.T, f"authent_method unix_user\nbulletin_path {self.T}/bull\n")
        harness.write_file(self.conf, text.replace("manager_password testmanager\n", ""))
        harness.write_file(os.path.join(self.T, "drop", USER), "")
        code, out = self.pondet("pass", MANAGER)
        self.assertIn("New password saved ok", out)

    def pondet(self, *args, stdin=""):
        r = subprocess.run([PONDET, "-i", self.conf] + list(args), input=stdin.encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        return r.returncode, r.stdout.decode(errors="replace")

    def session(self):
        p = poplib.POP3("127.0.0.1", 110, timeout=20)
        p.user(USER)
        p.pass_(PASSWORD)
        return p

    def test_bulletin_stats_and_manager_commands(self):
        code, out = self.pondet("bulletin", stdin="\nThe server moves tonight.\nBack by six.\n.\n")
        self.assertEqual(code, 0, out)
        self.assertTrue(os.path.exists(os.path.join(self.T, "bull", "1.txt")), out)
        self.server = Server([KESKEL, "-foreground", "-i", self.conf], os.path.join(self.T, "keskel.out"), port=110)
        self.addCleanup(self.server.cleanup, False)
        p = self.session()
        count, _ = p.stat()
        self.assertEqual(count, 1)
        text = b"\r\n".join(p.retr(1)[1]).decode()
        self.assertIn("Subject: Bulletin Number 1", text)
        self.assertIn("The server moves tonight.", text)
        p.quit()
        # manager commands: the open session listed, a user disabled and enabled again
        held = self.session()
        code, out = self.pondet("list_current")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"\n\S+ +127\.0\.0\.1 +%s " % USER)
        held.quit()
        code, out = self.pondet("disable", USER)
        self.assertIn("+OK %s disabled" % USER, out)
        p = poplib.POP3("127.0.0.1", 110, timeout=20)
        try:
            with self.assertRaises(poplib.error_proto) as refused:
                p.user(USER)
                p.pass_(PASSWORD)
        finally:
            p.close()
        self.assertIn(b"currently disabled", refused.exception.args[0])
        code, out = self.pondet("enable", USER)
        self.assertIn("+OK %s enabled" % USER, out)
        self.session().quit()
        sessions = 3
        code, out = self.pondet("status")
        self.assertEqual(code, 0, out)
        self.assertNotIn("-ERR", out)
        code, out = self.pondet("shutdown", "10")
        self.assertEqual(code, 0, out)
        self.assertTrue(wait_for(lambda: not self.server.running(), 30), out)
        code, out = self.pondet("stats")
        self.assertEqual(code, 0, out)
        self.assertIn("Total connections = %d\n" % sessions, out)
        self.assertRegex(out, r"\n +%s +127\.0\.0\.1 +\d+ +%d " % (USER, sessions))
        self.assertIn("1 active users\n", read(os.path.join(self.T, "stats", "keskel.sum")))
        log = read(os.path.join(self.T, "log", "keskel.log"))
        self.assertNotIn("Please remove manager_password", log)
        self.assertNotIn(MANAGER, log)


if __name__ == "__main__":
    unittest.main()

"""holvet driven through pipes: the slave protocol as the SMTP and POP3 servers
speak it, the command-line modes, change detection and the lost user file."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HOLVET = harness.program("keskel", "holvet", "holvet")
CRYPT = harness.program("tests", "holvet_crypt")


def stored(password):
    return subprocess.run([CRYPT, password], capture_output=True, text=True,
                          check=True, timeout=10).stdout.strip()


class Slave:
    """a holvet copy in slave mode, one request line at a time"""

    def __init__(self, path, *args):
        self.p = subprocess.Popen([HOLVET, "-path", path, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line, lines=1):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return "".join(self.p.stdout.readline() for _ in range(lines))

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=10)
        self.p.stdin.close()
        self.p.stdout.close()


class HolvetTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="holvet")
        self.users = os.path.join(self.dir, "users.dat")
        self.write("Bob:Plain:x:y:Bob Smith:staff\n"
                   f"alice:{stored('Wonder land')}:x:y::g:quota=\"10k\" fwd=\"a@x.org\"\n"
                   "empty::x:y::\n"
                   "carol:$1nodot:x:y::\n"
                   "four:p:x:y:\n"
                   "dave@dom.example:pw:x:y:Dave:\n")
        self.slaves = []

    def tearDown(self):
        for s in self.slaves:
            s.close()
        shutil.rmtree(self.dir)

    def write(self, text):
        with open(self.users, "w") as f:
            f.write(text)
        os.chmod(self.users, 0o600)

    def slave(self, *args):
        s = Slave(self.dir, *args)
        self.slaves.append(s)
        return s

    def run_cmd(self, *args, path=True):
        pre = ["-path", self.dir] if path else []
        return subprocess.run([HOLVET, *pre, *args], capture_output=True, text=True, timeout=60)

    def test_requests_of_both_servers(self):
        s = self.slave()
        cases = [
            ("check bob Plain", '+OK bob config 0  name="Bob Smith" usergroups="staff"\n'),
            ("check BOB pLAIN", '+OK BOB config 0  name="Bob Smith" usergroups="staff"\n'),
            ("check bob Plainx", "-ERR bob password wrong or not a valid user\n"),
            ("check alice Wonder", "-ERR alice password wrong or not a valid user\n"),
            ("check bob", "-ERR bob password wrong or not a valid user\n"),
            # the POP3 server's form: client address and stamp follow
            ("check alice Wonder 127.0.0.1 <12.34@mail.test.example>",
             "-ERR alice password wrong or not a valid user\n"),
            ("check Alice land 127.0.0.1", "-ERR Alice password wrong or not a valid user\n"),
            ("lookup alice ", '+OK alice config 0 quota="10k" fwd="a@x.org" usergroups="g"\n'),
            ("check empty ", "-ERR empty password wrong or not a valid user\n"),
            ("lookup empty", "+OK empty config 0 \n"),
            ("check carol x", "-ERR carol password wrong or not a valid user\n"),
            ("lookup four", "-ERR four not found\n"),
            ("check Dave@Dom.Example pw", '+OK Dave@Dom.Example config 0  name="Dave"\n'),
            ("lookup dave", "-ERR dave not found\n"),
            ("", "-ERR Invalid command (nocommand) use help\n"),
            ("set bob x", "-ERR Invalid command (set) use help\n"),
            ("x" * 2000, "-ERR Request line too long\n"),
            ("search o@dom", '+DATA dave@dom.example  name="Dave"\n'),
        ]
        for req, reply in cases:
            self.assertEqual(s.ask(req), reply, req)
        self.assertEqual(s.p.stdout.readline(), "+OK Search Complete 1 items found\n")
        self.assertEqual(s.ask("help", 7).splitlines()[-1], "+OK ")
        self.assertEqual(s.ask("QUIT"), "+OK goodbye\n")
        self.assertEqual(s.p.wait(timeout=10), 0)

    def test_stored_form_with_blank_in_password(self):
        # The protocol splits at blanks: a password with a blank cannot be
        # sent, but the command line can check it.
        r = self.run_cmd("-check", "alice", "Wonder land")
        self.assertEqual(r.stdout, '+OK alice config 0 quota="10k" fwd="a@x.org" usergroups="g"\n')

    def test_command_line_modes(self):
        cases = [
            (["-check", "bob"], "-ERR Invalid command line, wrong number of paramters\n"),
            (["-check", "bob", "plain"], '+OK bob config 0  name="Bob Smith" usergroups="staff"\n'),
            (["-lookup", "ghost"], "-ERR ghost not found\n"),
            (["-debug", "-search", "CAROL"], "+DATA carol \n+OK Search Complete 1 items found\n"),
            (["-frob"], "-ERR Invalid command line parameter, {-frob} use -help\n"),
            (["-help"], "Usage:\n\tholvet -check user password\n\tholvet -lookup user\n"
                        "\tholvet -search string\n\tGive no switches to run in slave mode\n"),
            (["-version"], "version 1.0c\n"),
        ]
        for args, out in cases:
            r = self.run_cmd(*args)
            self.assertEqual((r.stdout, r.returncode), (out, 0), args)
        r = self.run_cmd("-path", path=False)
        self.assertEqual(r.stdout, "-ERR Invalid command line, wrong number of paramters\n")
        # -version reads nothing, not even a missing user file
        r = self.run_cmd("-path", "/nonexistent", "-version", path=False)
        self.assertEqual((r.stdout, r.returncode), ("version 1.0c\n", 0))

    def test_log_holds_latest_error_only_and_no_password(self):
        s = self.slave()
        s.ask("check bob first-secret")
        s.ask("check bob second-secret")
        with open(os.path.join(self.dir, "holvet.log")) as f:
            log = f.read()
        self.assertEqual(log.count("\n"), 1, log)
        self.assertIn(" --> -ERR bob password wrong or not a valid user\n", log)
        self.assertNotIn("secret", log)

    def test_touched_file_rebuilds_and_removed_file_ends(self):
        s = self.slave("-debug")
        self.assertEqual(s.ask("lookup newuser"), "-ERR newuser not found\n")
        with open(self.users, "a") as f:
            f.write("newuser:pw:x:y::\nbob:Changed:x:y::\n")
        time.sleep(1.1)
        self.assertEqual(s.ask("check newuser pw"), "+OK newuser config 0 \n")
        self.assertEqual(s.ask("check bob Changed"), "+OK bob config 0 \n")
        with open(os.path.join(self.dir, "holvet.log")) as f:
            self.assertIn("Has changed", f.read())
        # A missing user file at start ends the program with status 1; a file
        # lost while running stands a "-DEAD" line in for the reply and ends
        # it with status 0.  Both wait 22 seconds, so they run side by side.
        gone = tempfile.mkdtemp(prefix="holvet_gone")
        try:
            start = subprocess.Popen([HOLVET, "-path", gone, "-lookup", "x"],
                                     stdout=subprocess.PIPE, text=True)
            os.unlink(self.users)
            time.sleep(1.1)
            reply = s.ask("lookup bob")
            self.assertEqual(reply, f"-DEAD Unable to open {self.users}, No such file or directory\n")
            self.assertEqual(s.p.wait(timeout=10), 0)
            out, _ = start.communicate(timeout=60)
            self.assertEqual(out, f"-DEAD Unable to open {gone}/users.dat, No such file or directory\n")
            self.assertEqual(start.returncode, 1)
        finally:
            shutil.rmtree(gone)


if __name__ == "__main__":
    unittest.main()

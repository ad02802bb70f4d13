#!/usr/bin/env python3
"""The watchdog keeps the real servers running.

Inside the sandbox mirrek starts the real tolmar, keskel and brusk from
their watch files, all of them reading the one /etc/varnok.conf.  Each is
killed with kill -9 in turn; the watchdog copies its log aside as
"d_1<name>.ded", starts it again and mails the administrator through the
restarted tolmar into the administrator's drop, which poplib then reads
through the real keskel.  mirrek.exit at the end stops all three through
their exit files.  mirrek runs under the small reaper of test_mirrek, so
killed services do not linger as zombies that would still count as alive.
"""
import email
import email.policy
import os
import poplib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import port_open, read, wait_for  # noqa: E402
from test_mirrek import MIRREK, REAPER, kill_pidfiles, pid_in  # noqa: E402

HOST = "mail.test.example"
ADMIN, ADMIN_PW = "erin", "Erin-watch-1"
SERVERS = {  # name: (program, port)
    "tolmar": (harness.program("tolmar", "tolmar"), 25),
    "keskel": (harness.program("keskel", "keskel"), 110),
    "brusk": (harness.program("brusk", "brusk"), 7111),
}


@unittest.skipUnless(harness.IN_SANDBOX and all(os.path.exists(p) for p in [MIRREK] + [s[0] for s in
                                                                              SERVERS.values()]),
                     "needs the sandbox and the built servers")
class RealServers(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="mirrek-servers-")
        os.chmod(self.top, 0o755)
        for d in ("work", "log", "mail", "bin", "mirrek", "lists", "home"):
            os.makedirs(self.path(d))
        os.chmod(self.path("mirrek"), 0o755)
        harness.add_user(ADMIN, ADMIN_PW, self.path("home"), "watchsalt")
        t = self.top
        harness.write_varnok_conf(f"""sysadmin postmaster@{HOST}
host_domain {HOST}
work_path {t}/work/
drop_path {t}/mail/
log_path {t}/log/
bin_path {t}/bin
mirrek_path {t}/mirrek/
brusk_path {t}/lists/
manager_password watch-manager-2
manager_ip_address 127.0.0.1
keskel_host {HOST}
bind_in 127.0.0.1
log_level info
""")
        harness.write_file(self.path("lists", "lists.dat"), f"list dev\ndomain {HOST}\n")
        for name, (prog, _) in SERVERS.items():
            harness.write_file(self.path("mirrek", name + ".wat"),
                               f"exec cd {t} && exec {prog} </dev/null >>{t}/{name}.out 2>&1\n"
                               f"pidfile {t}/mirrek/{name}.pid\ntime 0\nrest 3\n"
                               f"sysadmin {ADMIN}@{HOST}\nlogfile {t}/log/{name}.log\n")
        harness.write_file(self.path("reaper.py"), REAPER)
        self.reaper = None

    def tearDown(self):
        result = getattr(self._outcome, "result", None)
        failed = result is None or any(e[0] is self or getattr(e[0], "test_case", None) is self
                                       for e in result.errors + result.failures)
        kill_pidfiles(self.path("mirrek"), self.reaper)
        if failed:
            print(read(self.path("log", "mirrek.log"))[-4000:])
            for name in SERVERS:
                print(name, read(self.path(name + ".out"))[-1500:])
        harness.remove_varnok_conf()
        shutil.rmtree(self.top, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def log(self):
        return read(self.path("log", "mirrek.log"))

    def pid(self, name):
        return pid_in(self.path("mirrek", name + ".pid"))

    def running(self, name, other_than=-1):
        """running - name has a live pid other than other_than and answers on its port"""
        pid = self.pid(name)
        return pid > 1 and pid != other_than and harness.alive(pid) and port_open(SERVERS[name][1])

    def watch_line(self, name):
        return read(self.path("mirrek", name + ".wat")).splitlines()[0][len("exec "):]

    def alerts(self):
        """alerts - the messages in the administrator's drop, read through keskel"""
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        try:
            p.user(ADMIN)
            p.pass_(ADMIN_PW)
            count, _ = p.stat()
            return [email.message_from_bytes(b"\r\n".join(p.retr(n)[1]) + b"\r\n", policy=email.policy.compat32)
                    for n in range(1, count + 1)]
        finally:
            p.quit()

    def test_kill_nine_restarts_alerts_and_exit(self):
        self.reaper = subprocess.Popen([sys.executable, self.path("reaper.py"), MIRREK, self.path("mirrek.out")])
        self.assertTrue(wait_for(lambda: "Entering watch loop" in self.log(), 60), self.log())
        for name in SERVERS:
            self.assertTrue(wait_for(lambda: self.running(name), 30), name)
        self.assertIn("** Found 3 processes to watch", self.log())

        for name in SERVERS:
            with self.subTest(name=name):
                first = self.pid(name)
                os.kill(first, signal.SIGKILL)
                self.assertTrue(wait_for(lambda: self.running(name, first), 60), name)
                self.assertIn(f"** Process {self.watch_line(name)} died for the 1st time", self.log())
                copy = self.path("mirrek", f"d_1{name}.ded")
                self.assertTrue(os.path.exists(copy), (name, os.listdir(self.path("mirrek"))))

        # One alert per death, each telling that the service is started again.
        self.assertTrue(wait_for(lambda: len(self.alerts()) >= 3, 60), self.log())
        mails = self.alerts()
        self.assertEqual(len(mails), 3)
        for name, m in zip(SERVERS, mails):
            self.assertEqual(m["To"], f"{ADMIN}@{HOST}")
            self.assertIn("Process terminated", m.get_all("Subject"))
            body = m.get_payload()
            self.assertIn(f"{self.watch_line(name)} running on {HOST} terminated at time:", body)
            self.assertIn("It will be restarted again.", body)

        pids = {name: self.pid(name) for name in SERVERS}
        harness.write_file(self.path("mirrek", "mirrek.exit"))
        self.reaper.wait(60)
        self.reaper = None
        for name, (_, port) in SERVERS.items():
            self.assertFalse(harness.alive(pids[name]), name)
            self.assertFalse(os.path.exists(self.path("mirrek", name + ".pid")), name)
            self.assertFalse(port_open(port), name)
        self.assertTrue(self.log().rstrip().endswith("Finished"), self.log()[-500:])


if __name__ == "__main__":
    unittest.main()

"""tests/run-mail as a newcomer uses it: one command starts tolmar and keskel
(whose logs then hold no error line), smtplib sends to the address it
prints while an unknown name is refused, poplib reads the message back with
the user and password it prints, the management commands it prints (cavrel
and pondet with the stored manager password) get the servers' status, and
Ctrl-C stops both servers.
"""
import os
import poplib
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import time

from harness import check, fail, make_tree, port_open, read, wait_for, wait_port

SMTP_PORT = 2525
POP_PORT = 1110


def main():
    src = os.environ.get("VARNOK_SOURCE", "")
    build = os.environ.get("VARNOK_BUILD", "")
    T = make_tree("run-mail-", ())
    out = os.path.join(T, "run-mail.out")
    env = dict(os.environ, BUILD=build, RUN=os.path.join(T, "run"))
    proc = None
    try:
        with open(out, "w") as f:
            proc = subprocess.Popen([os.path.join(src, "tests", "run-mail")], cwd=T, env=env,
                                    stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        for port in (SMTP_PORT, POP_PORT):
            wait_port(port, proc, "run-mail", timeout=300)
        check(wait_for(lambda: "stop:" in read(out), 20), read(out))
        text = read(out)
        to = re.search(r"^send:\s+to (\S+@\S+) via 127\.0\.0\.1:(\d+)$", text, re.M)
        login = re.search(r"^read:\s+user (\S+) password (\S+) via 127\.0\.0\.1:(\d+)$", text, re.M)
        check(to and login, text)
        check(int(to.group(2)) == SMTP_PORT and int(login.group(3)) == POP_PORT, text)

        body = "Hello from the run-mail test.\r\n.a dotted line\r\n"
        msg = (f"From: newcomer@example.org\r\nTo: {to.group(1)}\r\nSubject: run-mail check\r\n"
               f"\r\n{body}")
        s = smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=30)
        s.helo("client.example.org")
        refused = s.sendmail("newcomer@example.org", [to.group(1)], msg.encode())
        check(not refused, refused)
        # as an installation does, a name without a mailbox is refused
        s.mail("newcomer@example.org")
        code = s.rcpt("nosuchuser@localhost")[0]
        check(code == 550, f"RCPT to an unknown name answered {code}")
        s.quit()
        # a normal start leaves no error in the servers' logs
        for log in (os.path.join(T, "run", "log", "tolmar.log"), os.path.join(T, "run", "klog", "keskel.log")):
            errors = [l for l in read(log).splitlines() if "Error:" in l or "*** Error" in l]
            check(not errors, f"{log}:\n" + "\n".join(errors))

        got = None
        end = time.time() + 30
        while time.time() < end:
            p = poplib.POP3("127.0.0.1", POP_PORT, timeout=20)
            p.user(login.group(1))
            p.pass_(login.group(2))
            if p.stat()[0] == 1:
                got = b"\r\n".join(p.retr(1)[1]).decode()
                p.dele(1)
                p.quit()
                break
            p.quit()
            time.sleep(5.5)  # the too-soon rule between logins
        check(got is not None, "no message in the POP user's drop")
        check("Subject: run-mail check" in got, got)
        check(got.split("\r\n\r\n", 1)[1].rstrip("\r\n") == body.rstrip("\r\n"), got)

        manage = re.findall(r"^manage:\s+(.+)$", text, re.M)
        check(len(manage) == 2, text)
        for cmd in manage:
            r = subprocess.run(cmd.split(), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and "-ERR" not in r.stdout and "+OK" in r.stdout, cmd + "\n" + r.stdout)
        klog = read(os.path.join(T, "run", "klog", "keskel.log"))
        check("Please remove manager_password" not in klog and "using default" not in klog, klog[-2000:])

        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            fail("run-mail did not stop on Ctrl-C")
        check(proc.returncode == 0, f"run-mail ended with {proc.returncode}")
        check(wait_for(lambda: not port_open(SMTP_PORT) and not port_open(POP_PORT), 10),
              "a server still listens after Ctrl-C")
        check("tolmar and keskel stopped" in read(out), read(out))
        proc = None
        print("ok: run-mail sent and read back one message, stopped on Ctrl-C")
        return 0
    except SystemExit:
        print(read(out)[-4000:])
        raise
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""tests/run-mail watch as an administrator uses it: one command starts
tolmar, keskel and brusk under the watchdog; "run-mail enter" runs clients
where the servers listen; a message sent by smtplib comes back by poplib; a
tolmar killed with kill -9 is started again and its alert reaches the POP
user's drop; "run-mail stop" ends the watchdog and every server.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys

from harness import alive, check, fail, make_tree, read, wait_for

CLIENT = r'''
import json, poplib, smtplib, sys, time
user, password, want, send = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "send"
if send:
    s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
    s.helo("admin.example")
    s.sendmail("admin@example.org", ["ex_%s@localhost" % user],
               b"From: admin@example.org\r\nSubject: watched\r\n\r\nunder the watchdog\r\n")
    s.quit()
subjects = []
end = time.time() + 90
while time.time() < end:
    try:
        p = poplib.POP3("127.0.0.1", 110, timeout=20)
        p.user(user)
        p.pass_(password)
        n = p.stat()[0]
        subjects = [[l.decode() for l in p.retr(k)[1] if l.startswith(b"Subject: ")] for k in range(1, n + 1)]
        p.quit()
    except (OSError, poplib.error_proto):
        pass
    if len(subjects) >= want:
        break
    time.sleep(6)  # the too-soon rule between two logins
print(json.dumps(subjects))
'''


def main():
    src = os.environ.get("VARNOK_SOURCE", "")
    build = os.environ.get("VARNOK_BUILD", "")
    run_mail = os.path.join(src, "tests", "run-mail")
    T = make_tree("run-mail-watch-", ())
    out = os.path.join(T, "run-mail.out")
    client = os.path.join(T, "client.py")
    with open(client, "w") as f:
        f.write(CLIENT)
    env = dict(os.environ, BUILD=build, RUN=os.path.join(T, "run"))
    mdir = os.path.join(T, "run", "watch", "mirrek")
    proc = None

    def pid(name):
        try:
            return int(read(os.path.join(mdir, name + ".pid")).split()[0])
        except (IndexError, ValueError):
            return -1

    def enter(*argv):
        r = subprocess.run([run_mail, "enter"] + list(argv), env=env, capture_output=True, text=True, timeout=200)
        check(r.returncode == 0, r.stdout + r.stderr)
        return r.stdout

    try:
        with open(out, "w") as f:
            proc = subprocess.Popen([run_mail, "watch"], cwd=T, env=env, stdout=f, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        check(wait_for(lambda: "stop:" in read(out) or proc.poll() is not None, 300), read(out))
        text = read(out)
        login = re.search(r"^read:\s+user (\S+) password (\S+) via 127\.0\.0\.1:110$", text, re.M)
        check(login and "send:   to ex_" in text, text)
        user, password = login.group(1), login.group(2)
        servers = {name: pid(name) for name in ("tolmar", "keskel", "brusk")}
        check(all(p > 1 and alive(p) for p in servers.values()), servers)

        got = json.loads(enter(sys.executable, client, user, password, "1", "send"))
        check(got == [["Subject: watched"]], got)

        os.kill(servers["tolmar"], signal.SIGKILL)
        check(wait_for(lambda: pid("tolmar") not in (-1, servers["tolmar"]) and alive(pid("tolmar")), 60),
              read(os.path.join(T, "run", "watch", "log", "mirrek.log"))[-2000:])
        got = json.loads(enter(sys.executable, client, user, password, "2", "read"))
        check(len(got) == 2 and "Subject: Process terminated" in got[1], got)

        r = subprocess.run([run_mail, "stop"], env=env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and "asked mirrek to stop" in r.stdout, r.stdout + r.stderr)
        try:
            proc.wait(90)
        except subprocess.TimeoutExpired:
            fail("run-mail watch did not end after run-mail stop")
        proc = None
        check("mirrek and the servers it watched stopped" in read(out), read(out))
        left = [name for name in ("tolmar", "keskel", "brusk", "mirrek") if alive(pid(name))]
        check(not left, f"still running: {left}")
        print("ok: run-mail watch ran the system under mirrek, restarted tolmar and stopped on run-mail stop")
        return 0
    except SystemExit:
        print(read(out)[-3000:])
        print(read(os.path.join(T, "run", "watch", "log", "mirrek.log"))[-3000:])
        raise
    finally:
        if proc is not None:
            open(os.path.join(mdir, "mirrek.exit"), "w").close()
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        for name in ("tolmar", "keskel", "brusk", "mirrek"):
            p = pid(name)
            if p > 1 and alive(p):
                os.kill(p, signal.SIGKILL)
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""keskel with external authentication processes and tanvik slaves.

Inside tests/sandbox, with real clients: poplib USER/PASS and APOP, curl's
AUTH=+APOP and fetchmail's APOP against a small Python process that checks
APOP digests against the greeting's stamp (it counts the requests it gets and
can be told to sleep or to answer for another user); then holvet as the
process; then tanvik slaves: a drop of exactly slave_burst_size bytes comes
back byte for byte, a killed slave or process is replaced and leaves no
zombie, and a slave that never answers times the login out.
"""
import hashlib
import os
import poplib
import shutil
import signal
import socket
import subprocess
import sys
import time

from harness import (Server, add_user, check, children, keskel_conf, make_tree, program, wait_for,
                     write_varnok_conf)

KESKEL = program("keskel", "keskel")
TANVIK = program("keskel", "tanvik", "tanvik")
HOLVET = program("keskel", "holvet", "holvet")
PY = "/usr/bin/python3"
SECRET = "Apop-secret-7"

STUB = r'''import hashlib, sys
mode_file, count_file, secret = sys.argv[1:4]
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "exit":
        break
    with open(count_file, "a") as f:
        f.write(line)
    mode = open(mode_file).read().strip()
    if w[0] == "lookup":
        out = "+OK %s config 0" % w[1]
    elif mode == "sleep":
        continue
    elif mode == "other":
        out = "+OK someone config 0"
    else:
        user, pw = w[1], w[2]
        stamp = w[4] if len(w) > 4 else ""
        digest = hashlib.md5(("<%s>%s" % (stamp, secret)).encode()).hexdigest()
        good = pw == secret or (stamp and pw == digest)
        out = ("+OK %s config 0" % user) if good else ("-ERR %s wrong password" % user)
    sys.stdout.write(out + "\n")
    sys.stdout.flush()
'''

SLOW_SLAVE = "import sys\nfor line in sys.stdin:\n    if line.startswith('exit'):\n        break\n"


def start(T, extra, name):
    write_varnok_conf(keskel_conf(T, extra))
    return Server([KESKEL, "-foreground"], os.path.join(T, name + ".out"), port=110, cwd=T,
                  stdin=subprocess.DEVNULL, fail_tail=None)


def stop(T, kes, ok):
    kes.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), msg="keskel did not stop")
    kes.cleanup(not ok)


def err_of(fn):
    try:
        fn()
    except poplib.error_proto as e:
        return e.args[0].decode()
    return "no error"


def login(user, pw):
    p = poplib.POP3("127.0.0.1", 110, timeout=30)
    p.user(user)
    p.pass_(pw)
    return p


def stub_part(T):
    mode, count = os.path.join(T, "mode"), os.path.join(T, "count")
    with open(os.path.join(T, "stub.py"), "w") as f:
        f.write(STUB)
    with open(mode, "w") as f:
        f.write("ok")
    with open(os.path.join(T, "drop", "alice"), "w") as f:
        f.write("From a@example.org Mon Dec 21 03:00:00 2026\nSubject: one\n\nhello\n")
    kes = start(T, f"authent_method external\nauthent_process {PY} {T}/stub.py {mode} {count} {SECRET}\n"
                   "apop_enable true\nauthent_timeout 3\nauthent_number 2\nslave_number 0\n", "stub")
    ok = False

    def requests():
        return open(count).read().splitlines() if os.path.exists(count) else []

    def set_mode(m):
        with open(mode, "w") as f:
            f.write(m)
    try:
        # APOP through poplib: the digest reaches the process whole, with the stamp
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        check(p.getwelcome().decode().endswith(">"), "the greeting carries a stamp")
        r = p.apop("alice", SECRET).decode()
        check(r.startswith("+OK alice has 1 mail messages"), "apop: %r" % r)
        p.quit()
        last = requests()[-1].split()
        check(last[0] == "check" and last[1] == "alice" and len(last[2]) == 32 and len(last) == 5,
              "APOP check line %r" % last)
        check(err_of(lambda: poplib.POP3("127.0.0.1", 110, timeout=30).apop("alice", "wrong")) ==
              "-ERR alice wrong password", "a wrong digest is refused")
        # curl and fetchmail use APOP too
        r = subprocess.run(["curl", "-s", "--max-time", "30", "--login-options", "AUTH=+APOP",
                            "-u", f"alice:{SECRET}", "pop3://127.0.0.1/1"], capture_output=True, text=True)
        check(r.returncode == 0 and "hello" in r.stdout, "curl APOP %d %r" % (r.returncode, r.stdout))
        check(len(requests()[-1].split()[2]) == 32, "curl sent a digest")
        rc, mbox = os.path.join(T, "fetchmailrc"), os.path.join(T, "fetched")
        with open(rc, "w") as f:
            f.write(f'poll 127.0.0.1 protocol APOP\n  user "alice" there with password "{SECRET}" '
                    f'is "root" here\n  keep fetchall sslproto ""\n  mda "/bin/sh -c \'cat >> {mbox}\'"\n')
        os.chmod(rc, 0o600)
        r = subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "-f", rc], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, HOME=T, FETCHMAILHOME=T))
        check(r.returncode == 0 and "hello" in open(mbox).read(), "fetchmail APOP %d %s %s" %
              (r.returncode, r.stdout, r.stderr))
        check(len(requests()[-1].split()[2]) == 32, "fetchmail sent a digest")
        # USER and PASS: the line also carries the stamp; the second login is a cache hit
        n = len(requests())
        login("alice", SECRET).quit()
        check(len(requests()) == n + 1 and len(requests()[-1].split()) == 5, "a check with the stamp")
        login("alice", SECRET).quit()
        check(len(requests()) == n + 1, "a cache hit reaches no process")
        # APOP is never cached
        poplib.POP3("127.0.0.1", 110, timeout=30).apop("alice", SECRET)
        check(len(requests()) == n + 2, "APOP goes to the process")
        # a slow process, then one answering for another name
        set_mode("sleep")
        check(err_of(lambda: login("alice", "another-pw")) ==
              "-ERR password check failed (authentication (external) timed out)", "time-out reply")
        set_mode("other")
        check(err_of(lambda: login("alice", "third-pw")) == "-ERR Sync lost. Please try connecting again",
              "sync lost")
        # a client that goes away while its check is pending; the next one on its slot
        set_mode("sleep")
        s = socket.create_connection(("127.0.0.1", 110), timeout=10)
        s.recv(500)
        s.sendall(b"USER alice\r\nPASS fourth-pw\r\n")
        wait_for(lambda: len(requests()) >= n + 5, 5)
        s.close()
        set_mode("ok")
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user("alice")
        time.sleep(5)
        check(err_of(lambda: p.stat()) == "-ERR Invalid command not logged in", "the new client is not in")
        p.quit()
        # a killed process is replaced and leaves no zombie
        for pid, _ in children(kes.proc.pid):
            os.kill(pid, signal.SIGKILL)
        time.sleep(0.5)
        r = poplib.POP3("127.0.0.1", 110, timeout=30).apop("alice", SECRET).decode()
        check(r.startswith("+OK"), "login after the kill: %r" % r)
        check(wait_for(lambda: all(st != "Z" for _, st in children(kes.proc.pid)), 5), "no zombie left")
        ok = True
    finally:
        stop(T, kes, ok)


def holvet_part(T):
    hdir = os.path.join(T, "holvet")
    os.makedirs(hdir)
    with open(os.path.join(hdir, "users.dat"), "w") as f:
        f.write("bob:Bob-pw-3:x:y:Bob:staff\n")
    with open(os.path.join(T, "drop", "bob"), "w") as f:
        f.write("From a@example.org Mon Dec 21 03:00:00 2026\nSubject: for bob\n\nbody\n")
    kes = start(T, f"authent_method external\nauthent_process {HOLVET} -path {hdir}\nslave_number 0\n", "holvet")
    ok = False
    try:
        p = login("bob", "Bob-pw-3")
        check(p.stat()[0] == 1, "bob's message")
        p.quit()
        check(err_of(lambda: login("bob", "bad")).startswith("-ERR bob"), "holvet refuses a wrong password")
        ok = True
    finally:
        stop(T, kes, ok)


def slave_part(T):
    size = 200000
    drop = os.path.join(T, "drop", "carol")
    head = "From c@example.org Mon Dec 21 03:00:00 2026\nSubject: big\n\n"
    body = "".join(f"line {i} " + "y" * 60 + "\n" for i in range(size // 60))
    text = (head + body)[:size - 1] + "\n"
    with open(drop, "w") as f:
        f.write(text)
    check(os.path.getsize(drop) == size, "the drop is exactly slave_burst_size")
    sent_body = text[len(head):]
    kes = start(T, f"slave_process {TANVIK}\nslave_number 2\nslave_burst_size {size}\nslave_timeout 5\n"
                   "authent_method external\n"
                   f"authent_process {PY} {T}/stub.py {T}/mode {T}/count {SECRET}\n", "slave")
    ok = False
    try:
        with open(os.path.join(T, "mode"), "w") as f:
            f.write("ok")
        p = poplib.POP3("127.0.0.1", 110, timeout=60)
        p.user("carol")
        r = p.pass_(SECRET).decode()
        check(r == "+OK burst ok carol has 1 msgs", "slave burst: %r" % r)
        lines = p.retr(1)[1]
        got = b"\n".join(lines).decode()
        check(got.split("\n\n", 1)[1] + "\n" == sent_body, "the message comes back byte for byte")
        p.quit()
        slaves = [pid for pid, _ in children(kes.proc.pid)
                  if os.readlink(f"/proc/{pid}/exe").endswith("tanvik")]
        check(slaves, "a slave runs")
        for pid in slaves:
            os.kill(pid, signal.SIGKILL)
        with open(drop, "a") as f:
            f.write(head.replace("big", "again") + body[:size])
        r = login("carol", SECRET)
        check(r.stat()[0] == 2, "a replaced slave bursts the next login")
        r.quit()
        check(wait_for(lambda: all(st != "Z" for _, st in children(kes.proc.pid)), 5), "no zombie left")
        ok = True
    finally:
        stop(T, kes, ok)
    # a slave that never answers
    with open(os.path.join(T, "slow.py"), "w") as f:
        f.write(SLOW_SLAVE)
    with open(drop, "a") as f:
        f.write(text)
    kes = start(T, f"slave_process {PY} {T}/slow.py\nslave_number 1\nslave_burst_size 1000\nslave_timeout 2\n",
                "slow")
    ok = False
    try:
        add_user("carol", SECRET, os.path.join(T, "home"), "carolsalt")
        check(err_of(lambda: login("carol", SECRET)) == "-ERR external burst timed out", "slave time-out")
        ok = True
    finally:
        stop(T, kes, ok)


def main():
    for prog in (KESKEL, TANVIK, HOLVET):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("keskel-pools-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    stub_part(T)
    holvet_part(T)
    slave_part(T)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

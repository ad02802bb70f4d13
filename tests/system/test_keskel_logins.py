"""Many POP3 logins at once: real keskel, Python's poplib, SHA-512 accounts.

Runs inside tests/sandbox.  Password checks run beside keskel's loop, so
logins that arrive together are checked together: each session must still
get its own answer (its own message count, or the refusal of its own wrong
password), a session that hangs up while its password is checked must not
disturb the others, commands sent behind PASS in the same packet are
answered in order, and the deletions each QUIT commits are on disk for the
next login.
"""
import os
import poplib
import shutil
import socket
import sys
import threading

from harness import Server, add_user, keskel_conf, check, make_tree, program

KESKEL = program("keskel", "keskel")
PORT = 110
USERS = [f"multi{k}" for k in range(8)]
HANG = "hangup"


def pw(user):
    return "pw-" + user


def write_drop(path, n, user):
    with open(path, "w") as f:
        for i in range(n):
            if i:
                f.write("\n")
            f.write("From bob@example.org Mon Dec 21 03:00:00 2026\n")
            f.write(f"From: bob@example.org\nTo: {user}@mail.test.example\nSubject: {user} {i}\n\n")
            f.write(f"body {i} of {user}\n")


def raw_session(lines, expect_lines):
    """raw_session - send all lines in one packet, read expect_lines reply lines"""
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
        buf = b""
        while b"\r\n" not in buf:
            buf += s.recv(4096)
        s.sendall(b"".join(l.encode() + b"\r\n" for l in lines))
        while buf.count(b"\r\n") < expect_lines + 1:
            got = s.recv(4096)
            if not got:
                break
            buf += got
        return [l.decode() for l in buf.split(b"\r\n")[1:expect_lines + 1]]


def main():
    if not os.path.exists(KESKEL):
        print("keskel not built; nothing to do")
        return 0
    T = make_tree("keskel-logins-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    proc = None
    try:
        for k, u in enumerate(USERS + [HANG]):
            add_user(u, pw(u), os.path.join(T, "home"), f"salt{k}")
            write_drop(os.path.join(T, "drop", u), k + 1, u)
        conf = os.path.join(T, "varnok.conf")
        with open(conf, "w") as f:
            f.write(keskel_conf(T, "authent_method unix_user\nslave_number 0\n"))
        proc = Server([KESKEL, "-foreground", "-i", conf], os.path.join(T, "keskel.out"), port=PORT,
                      fail_tail=6000)

        # every user logs in at the same moment; the odd ones with a wrong password first
        results = {}
        start = threading.Barrier(len(USERS) + 1)

        def one(k, u):
            try:
                p = poplib.POP3("127.0.0.1", PORT, timeout=30)
                p.user(u)
                start.wait(20)
                if k % 2:
                    try:
                        p.pass_("wrong")
                        results[u] = "wrong password accepted"
                        return
                    except poplib.error_proto as e:
                        if e.args[0] != b"-ERR authentication failed":
                            results[u] = f"wrong password: {e.args[0]!r}"
                            return
                    p.quit()
                    return one_again(u)
                r = p.pass_(pw(u))
                results[u] = (r, p.stat()[0])
                p.dele(1)
                p.quit()
            except Exception as e:  # reported by the main thread
                results[u] = f"{type(e).__name__}: {e}"

        def one_again(u):
            p = poplib.POP3("127.0.0.1", PORT, timeout=30)
            p.user(u)
            r = p.pass_(pw(u))
            results[u] = (r, p.stat()[0])
            p.dele(1)
            p.quit()

        # a client that hangs up right after its PASS, among the others
        def hang_up():
            with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
                s.recv(4096)
                s.sendall(f"USER {HANG}\r\n".encode())
                s.recv(4096)
                start.wait(20)
                s.sendall(f"PASS {pw(HANG)}\r\nDELE 1\r\nQUIT\r\n".encode())

        threads = [threading.Thread(target=one, args=(k, u)) for k, u in enumerate(USERS)]
        threads.append(threading.Thread(target=hang_up))
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for k, u in enumerate(USERS):
            got = results.get(u)
            want = (f"+OK {u} has {k + 1} mail messages".encode(), k + 1)
            check(got == want, f"{u}: {got!r}, wanted {want!r}")

        # commands sent behind PASS in one packet come back in order
        u = USERS[1]
        lines = raw_session(["USER " + u, "PASS " + pw(u), "STAT", "NOOP", "DELE 1", "QUIT"], 6)
        check(lines[0].startswith("+OK") and lines[1] == f"+OK {u} has 1 mail messages"
              and lines[2].startswith("+OK 1 ") and lines[3] == "+OK" and lines[4].startswith("+OK")
              and lines[5] == f"+OK bye {u}", f"pipelined replies {lines}")

        # what every QUIT committed is there at the next login
        # (the client that hung up never saw its QUIT answered: nothing of
        # it may be lost, and the server must have gone on)
        for k, u in enumerate(USERS + [HANG]):
            p = poplib.POP3("127.0.0.1", PORT, timeout=30)
            p.user(u)
            p.pass_(pw(u))
            left = p.stat()[0]
            p.quit()
            want = k - 1 if u == USERS[1] else k + 1 if u == HANG else k
            check(left == want or (u == HANG and left == k), f"{u}: {left} messages left, wanted {want}")

        proc.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), 20, "keskel did not stop on keskel.exit")
        log = open(os.path.join(T, "log", "keskel.log")).read()
        for u in USERS + [HANG]:
            check(pw(u) not in log, "a password in the log")
        print("ok: logins at once each got their own answer")
        proc = None
        return 0
    finally:
        if proc is not None:
            proc.kill()
            pth = os.path.join(T, "keskel.out")
            if os.path.exists(pth):
                print(open(pth).read()[-6000:])
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

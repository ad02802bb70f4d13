"""keskel's waiting logins, dead slaves and its exit file.

Inside tests/sandbox, with Python's poplib and raw sockets against the real
keskel and small slave programs that stand in for tanvik:

- a slave that stays busy with a burst: the login waits; once its client has
  hung up, another login of the same user is not told "already connected";
  keskel.exit stops keskel within a few seconds although the slave is busy;
- a slave that dies when asked to burst: the login is told at once, the
  user's lock (lock_user) is free again and a new slave is running before
  any new request;
- a drop whose dot lock another writer holds (lock_id set): the login waits
  without holding up the other sessions, and keskel.exit still stops keskel
  within a few seconds.
"""
import fcntl
import os
import poplib
import socket
import subprocess
import sys
import time

from harness import Server, add_user, check, children, keskel_conf, make_tree, program, wait_for, write_varnok_conf

KESKEL = program("keskel", "keskel")
PY = "/usr/bin/python3"
PASSWORD = "Slave-pw-4"
EXIT_BOUND = 12  # seconds from keskel.exit to the end of keskel, on a busy machine (a wait on a slave took 20)

# Busy: takes a burst and works on it (sleeps) without reading anything more.
BUSY_SLAVE = r'''import sys, time
seen = sys.argv[1]
for line in sys.stdin:
    if line.startswith("exit"):
        break
    if line.startswith("burst"):
        open(seen, "a").write(line)
        time.sleep(120)
'''

# Dying: ends without an answer when asked to burst.
DYING_SLAVE = r'''import sys
seen = sys.argv[1]
for line in sys.stdin:
    if line.startswith("exit"):
        break
    if line.startswith("burst"):
        open(seen, "a").write(line)
        sys.exit(0)
'''


def slaves_of(kes, script):
    """slaves_of - live children of keskel running script"""
    out = []
    for pid, state in children(kes.proc.pid):
        if state == "Z":
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if script.encode() in f.read():
                    out.append(pid)
        except OSError:
            pass
    return out


class RawLogin:
    """RawLogin - USER and PASS over a plain socket; the answer to PASS is not waited for"""

    def __init__(self, user):
        self.s = socket.create_connection(("127.0.0.1", 110), timeout=30)
        self.buf = b""
        check(self.line(30).startswith("+OK"), "greeting")
        self.s.sendall(f"USER {user}\r\n".encode())
        check(self.line(30).startswith("+OK"), "USER accepted")
        self.s.sendall(f"PASS {PASSWORD}\r\n".encode())

    def line(self, timeout):
        """line - the next line from the server, or None when none came within timeout"""
        end = time.time() + timeout
        while b"\n" not in self.buf:
            left = end - time.time()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                got = self.s.recv(4096)
            except socket.timeout:
                return None
            except OSError:
                return None
            if not got:
                return None
            self.buf += got
        text, self.buf = self.buf.split(b"\n", 1)
        return text.decode().strip()

    def answer(self, timeout):
        """answer - the reply to PASS, or None when none came within timeout"""
        return self.line(timeout)

    def close(self):
        self.s.close()


def write_drop(T, user, text="x" * 2000):
    with open(os.path.join(T, "drop", user), "a") as f:
        f.write(f"From a@example.org Mon Dec 21 03:00:00 2026\nSubject: for {user}\n\n{text}\n")


def start(T, extra, name):
    write_varnok_conf(keskel_conf(T, extra))
    return Server([KESKEL, "-foreground"], os.path.join(T, name + ".out"), port=110, cwd=T,
                  stdin=subprocess.DEVNULL, fail_tail=None)


def stop_in_time(T, kes, what):
    """stop_in_time - keskel.exit, and keskel gone within EXIT_BOUND seconds"""
    t0 = time.time()
    kes.request_exit(os.path.join(T, "mirrek", "keskel.exit"))
    try:
        kes.proc.wait(timeout=EXIT_BOUND)
    except subprocess.TimeoutExpired:
        check(False, f"keskel did not obey keskel.exit within {EXIT_BOUND} s {what}")
    return time.time() - t0


def busy_slave_part(T):
    seen = os.path.join(T, "busy.seen")
    with open(os.path.join(T, "busy.py"), "w") as f:
        f.write(BUSY_SLAVE)
    write_drop(T, "carol")
    kes = start(T, f"slave_process {PY} {T}/busy.py {seen}\nslave_number 1\nslave_burst_size 1000\n"
                   "slave_timeout 100\n", "busy")
    ok = False
    try:
        first = RawLogin("carol")
        check(wait_for(lambda: os.path.exists(seen), 20), "the slave was not asked to burst")
        check(first.answer(0.5) is None, "the login waits for its slave")
        second = RawLogin("carol")
        check(second.answer(10) == "-ERR you are already connected", "a second login while the first waits")
        second.close()
        first.close()
        # The waiting session's client has gone: its session goes with it.
        third = RawLogin("carol")
        got = third.answer(3)
        check(got != "-ERR you are already connected", "a login after the waiting client hung up: %r" % got)
        took = stop_in_time(T, kes, "while a slave was busy with a burst")
        third.close()
        print(f"busy slave: stopped {took:.1f} s after keskel.exit")
        ok = True
    finally:
        kes.cleanup(not ok)


def dying_slave_part(T):
    seen = os.path.join(T, "dying.seen")
    script = os.path.join(T, "dying.py")
    with open(script, "w") as f:
        f.write(DYING_SLAVE)
    write_drop(T, "dave")
    kes = start(T, f"slave_process {PY} {script} {seen}\nslave_number 1\nslave_burst_size 1000\n"
                   "slave_timeout 100\nlock_user true\n", "dying")
    ok = False
    try:
        check(wait_for(lambda: len(slaves_of(kes, script)) == 1, 10), "the first slave runs")
        before = slaves_of(kes, script)
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user("dave")
        t0 = time.time()
        try:
            got = p.pass_(PASSWORD).decode()
        except poplib.error_proto as e:
            got = e.args[0].decode()
        took = time.time() - t0
        check(got == "-ERR external burst timed out", "the login whose slave died: %r" % got)
        check(took < 15, f"the dead slave was noticed only after {took:.1f} s")
        # The user's lock is free while the session waits for a new PASS.
        with open(os.path.join(T, "drop", "dave.flk"), "a") as lk:
            try:
                fcntl.flock(lk, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(lk, fcntl.LOCK_UN)
                free = True
            except OSError:
                free = False
        check(free, "the user's lock is still held after its slave died")
        check(wait_for(lambda: [x for x in slaves_of(kes, script) if x not in before], 10),
              "no new slave was started in place of the dead one")
        p.quit()
        stop_in_time(T, kes, "after a slave died")
        ok = True
    finally:
        kes.cleanup(not ok)


def dot_lock_part(T):
    write_drop(T, "erin")
    write_drop(T, "fred")
    drop = os.path.join(T, "drop", "erin")
    kes = start(T, "slave_number 0\nlock_id poptest\n", "dotlock")
    ok = False
    try:
        # Another writer holds erin's drop: its unique file linked to the lock name.
        unique = drop + ".lock_4242_othertest"
        with open(unique, "w") as f:
            f.write("4242\n")
        os.link(unique, drop + ".lock")
        waiting = RawLogin("erin")
        check(waiting.answer(0.5) is None, "the login waits for the drop's lock")
        t0 = time.time()
        try:
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user("fred")
            p.pass_(PASSWORD)
            check(p.stat()[0] == 1, "fred's mail")
            p.quit()
        except OSError as e:
            check(False, f"another user's login while erin's drop was locked: {e!r}")
        took = time.time() - t0
        check(took < 8, f"another user's login took {took:.1f} s while erin's drop was locked")
        # The writer lets go: erin's login goes through on a later try.
        os.unlink(drop + ".lock")
        os.unlink(unique)
        got = waiting.answer(30)
        check(got is not None and got.startswith("+OK"), "erin's login once the lock is free: %r" % got)
        waiting.s.sendall(b"QUIT\r\n")
        waiting.close()
        # Held again, with a login waiting: keskel.exit is obeyed all the same.
        # (keskel lets go of its own take of the lock a moment after use.)
        check(wait_for(lambda: not os.path.exists(drop + ".lock"), 20), "keskel kept erin's dot lock")
        with open(unique, "w") as f:
            f.write("4242\n")
        os.link(unique, drop + ".lock")
        write_drop(T, "erin")
        again = RawLogin("erin")
        check(again.answer(0.5) is None, "the login waits for the drop's lock again")
        stop_in_time(T, kes, "while a login waited for a drop's lock")
        again.close()
        ok = True
    finally:
        kes.cleanup(not ok)


def main():
    if not os.path.exists(KESKEL):
        print(KESKEL, "not built; nothing to do")
        return 0
    T = make_tree("keskel-slave-waits-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    for u, salt in (("carol", "carolsalt"), ("dave", "davesalt"), ("erin", "erinsalt"), ("fred", "fredsalt")):
        add_user(u, PASSWORD, os.path.join(T, "home"), salt)
    busy_slave_part(T)
    dying_slave_part(T)
    dot_lock_part(T)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The copy-back of a drop user's mail while another writer holds the drop.

Inside tests/sandbox, with Python's poplib and mailbox against the real
keskel (lock_id set, the user listed in drop_users): QUIT copies the user's
bins back into the drop.  While another writer holds the drop's dot lock,
QUIT must not wait for it (the loop serves everybody) and nothing may be
lost: the bins stay, and once the writer lets go the mail goes back into
the drop by itself, every message once.
"""
import mailbox
import os
import poplib
import subprocess
import sys
import time

from harness import Server, add_user, check, keskel_conf, make_tree, program, wait_for, write_varnok_conf

KESKEL = program("keskel", "keskel")
PASSWORD = "Copy-back-7"
USER = "gina"
N = 3


def write_drop(path):
    with open(path, "w") as f:
        for i in range(N):
            if i:
                f.write("\n")
            f.write("From bob@example.org Mon Dec 21 03:00:00 2026\n")
            f.write(f"From: bob@example.org\nTo: {USER}@mail.test.example\nSubject: copy {i}\n\nbody {i}\n")


def subjects(path):
    try:
        return sorted(m["Subject"] for m in mailbox.mbox(path))
    except OSError:
        return []


def store_index(top):
    """store_index - the message index of the user's store under top/bin, or None"""
    for d, _, files in os.walk(os.path.join(top, "bin")):
        if "msg.idx" in files:
            return os.path.join(d, "msg.idx")
    return None


def main():
    if not os.path.exists(KESKEL):
        print(KESKEL, "not built; nothing to do")
        return 0
    T = make_tree("keskel-copyback-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    add_user(USER, PASSWORD, os.path.join(T, "home"), "ginasalt")
    drop = os.path.join(T, "drop", USER)
    write_drop(drop)
    write_varnok_conf(keskel_conf(T, f"slave_number 0\nlock_id poptest\ndrop_users {USER}\n"))
    kes = Server([KESKEL, "-foreground"], os.path.join(T, "keskel.out"), port=110, cwd=T,
                 stdin=subprocess.DEVNULL, fail_tail=None)
    ok = False
    try:
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user(USER)
        p.pass_(PASSWORD)
        check(p.stat()[0] == N, "the drop's mail at login")
        # keskel lets go of its own take of the drop's lock a moment after the burst
        check(wait_for(lambda: not os.path.exists(drop + ".lock"), 20), "keskel kept the drop's dot lock")
        unique = drop + ".lock_4242_othertest"
        with open(unique, "w") as f:
            f.write("4242\n")
        os.link(unique, drop + ".lock")
        t0 = time.time()
        p.quit()
        took = time.time() - t0
        check(took < 8, f"QUIT waited {took:.1f} s for the drop's lock")
        check(subjects(drop) == [], "nothing was copied back under another writer's lock")
        check(store_index(T) is not None, "the bins stay while the drop is busy")
        # The writer lets go: the copy-back goes through by itself.
        os.unlink(drop + ".lock")
        os.unlink(unique)
        want = [f"copy {i}" for i in range(N)]
        check(wait_for(lambda: subjects(drop) == want, 30), f"the mail went back into the drop: {subjects(drop)}")
        check(wait_for(lambda: store_index(T) is None, 10), "the bins went")
        # and a new login finds it all once
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user(USER)
        p.pass_(PASSWORD)
        check(p.stat()[0] == N, "each message once at the next login")
        p.quit()
        kes.request_exit(os.path.join(T, "mirrek", "keskel.exit"))
        kes.proc.wait(timeout=30)
        ok = True
    finally:
        kes.cleanup(not ok)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

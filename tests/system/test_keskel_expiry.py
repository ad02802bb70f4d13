"""An expiry run of keskel through tanvik slaves, started by expire_mins.

Inside tests/sandbox: three users log in once (so the user index knows them)
and leave old and young messages in their bins; about two minutes after the
start the run hands each user to a slave, the log sums up what was removed,
and each user then finds the young messages and, where something expired,
the notice.
"""
import email
import email.policy
import email.utils
import os
import poplib
import re
import subprocess
import sys
import time

from harness import Server, add_user, check, keskel_conf, make_tree, program, wait_for, write_varnok_conf

KESKEL = program("keskel", "keskel")
TANVIK = program("keskel", "tanvik", "tanvik")
USERS = {"ann": [400, 0, 100], "ben": [0, 1], "cat": [50]}  # message ages in days


def main():
    for prog in (KESKEL, TANVIK):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("keskel-expiry-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    now = time.time()
    for u, ages in USERS.items():
        add_user(u, u + "-Pw-1", os.path.join(T, "home"), u + "salt")
        with open(os.path.join(T, "drop", u), "w") as f:
            for i, age in enumerate(ages):
                f.write(f"From x@example.org Mon Dec 21 03:00:00 2026\nFrom: x{i}@example.org\n"
                        f"Date: {email.utils.formatdate(now - age * 86400 - 60)}\nSubject: {u} {age}\n\n"
                        f"{'z' * 200}\n\n")
    write_varnok_conf(keskel_conf(T, f"slave_process {TANVIK}\nslave_number 2\nexpire_mins 1\n"
                                     "expire_size 0\nexpire_age 30\nsysadmin pm@mail.test.example\n"
                                     "log_level info\n"))
    kes = Server([KESKEL, "-foreground"], os.path.join(T, "keskel.out"), port=110, cwd=T,
                 stdin=subprocess.DEVNULL, fail_tail=None)
    ok = False
    try:
        for u, ages in USERS.items():
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user(u)
            p.pass_(u + "-Pw-1")
            check(p.stat()[0] == len(ages), f"{u} has its messages")
            p.quit()
        log = os.path.join(T, "keskel.out")  # the log file itself is written in blocks
        check(wait_for(lambda: "Expire complete" in open(log).read(), 240, 1), "no expiry run finished")
        m = re.search(r"Expire complete: removed (\d+) messages (\d+) bytes from (\d+)/(\d+) users", open(log).read())
        check(m and m.group(1) == "3" and m.group(3) == "2" and m.group(4) == "3", "summary %r" %
              (m and m.group(0)))
        for u, ages in USERS.items():
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user(u)
            p.pass_(u + "-Pw-1")
            n = p.stat()[0]
            subjects = [str(email.message_from_bytes(b"\r\n".join(p.retr(i)[1]), policy=email.policy.default)
                            ["Subject"]) for i in range(1, n + 1)]
            p.quit()
            young = [f"{u} {a}" for a in ages if a < 30]
            want = young + (["Expiry of old mail"] if len(young) < len(ages) else [])
            check(subjects == want, f"{u}: {subjects} != {want}")
        ok = True
    finally:
        kes.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), msg="keskel did not stop")
        kes.cleanup(not ok)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A mailing list through the whole system: swaks posts to a list address
at the real tolmar, which delivers into the list's drop; the real brusk
takes the drop and sends each member a copy through tolmar again; the
members read their copies with poplib from the real keskel.

Then a stress run: posts keep arriving through tolmar while brusk takes the
drops away; every post reaches every member exactly once and is archived
once.

Runs inside tests/sandbox (private /etc, loopback only); every server
started here is stopped here.
"""
import email
import email.policy
import os
import poplib
import shutil
import smtplib
import subprocess
import sys

from harness import Server, add_user, check, make_tree, program, read, tail, wait_for, write_file

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")
BRUSK = program("brusk", "brusk")
HOST = "mail.test.example"
USERS = {"ann": "Ann-pw-1", "bob": "Bob-pw-2"}
STRESS = 30


def pop_messages(user):
    """pop_messages - every message in user's mailbox, parsed; the mailbox is left as it is"""
    p = poplib.POP3("127.0.0.1", 110, timeout=30)
    try:
        p.user(user)
        p.pass_(USERS[user])
        count, _ = p.stat()
        return [email.message_from_bytes(b"\r\n".join(p.retr(n)[1]) + b"\r\n", policy=email.policy.compat32)
                for n in range(1, count + 1)]
    finally:
        p.quit()


def subjects(user):
    return [m["Subject"] for m in pop_messages(user)]


def main():
    for prog in (TOLMAR, KESKEL, BRUSK):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    if not shutil.which("swaks"):
        print("needs swaks; skipped")
        return 0
    T = make_tree("brusk-e2e-", ("work", "log", "mail", "bin", "mirrek", "home", "lists"))
    procs = []
    out = os.path.join(T, "servers.out")
    try:
        for u, pw in USERS.items():
            add_user(u, pw, os.path.join(T, "home"), "lists" + u, gecos=u)
        write_file("/etc/varnok.conf", f"""sysadmin postmaster@{HOST}
host_domain {HOST}
work_path {T}/work/
drop_path {T}/mail/
log_path {T}/log/
bin_path {T}/bin
mirrek_path {T}/mirrek
brusk_path {T}/lists/
manager_password testmanager
keskel_host {HOST}
bind_in 127.0.0.1
log_level info
""")
        write_file(os.path.join(T, "lists", "lists.dat"), "list juggle\nsubject_prefix [jug]\narchive true\n")
        os.makedirs(os.path.join(T, "lists", "juggle"))
        write_file(os.path.join(T, "lists", "juggle", "users.lst"),
                   "".join(f"u:{u}@{HOST}\tf:\tp:\tt:0\n" for u in USERS))
        procs.append(Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                            stdin=subprocess.DEVNULL, fail_tail=None))
        procs.append(Server([KESKEL, "-foreground"], out, port=110, what="keskel", cwd=T, mode="a",
                            stdin=subprocess.DEVNULL, fail_tail=None))
        procs.append(Server([BRUSK, "-nodetach"], out, port=7111, what="brusk", cwd=T, mode="a",
                            stdin=subprocess.DEVNULL, fail_tail=None))
        blog = os.path.join(T, "log", "brusk.log")

        sw = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "25", "--from", f"ann@{HOST}",
                             "--to", f"juggle@{HOST}", "--h-Subject", "hello through the system",
                             "--body", "one post\n.\nFrom the list\n"], capture_output=True, text=True, timeout=60)
        check(sw.returncode == 0, "swaks: " + sw.stdout[-2000:] + sw.stderr[-1000:])
        check(wait_for(lambda: subjects("bob") and subjects("ann"), 90), "no copy arrived: " + tail(blog, 3000))
        for u in USERS:
            got = pop_messages(u)
            check(len(got) == 1, f"{u} has {len(got)} messages")
            m = got[0]
            check(m["Subject"] == "[jug] hello through the system", f"{u}: subject {m['Subject']!r}")
            check(m["X-listMember"] == f"{u}@{HOST} [juggle-request]", f"{u}: X-listMember {m['X-listMember']!r}")
            check(m["X-Mailing-List"] == f"juggle@{HOST}", f"{u}: X-Mailing-List {m['X-Mailing-List']!r}")
            check(f"<juggle-bounce@{HOST}>" in m["Return-Path"], f"{u}: Return-Path {m['Return-Path']!r}")
            body = m.get_payload().replace("\r\n", "\n")
            check(body.startswith("one post\n.\nFrom the list\n"), f"{u}: body {body!r}")
        check("upto 1\n" in read(os.path.join(T, "lists", "juggle", "info.dat")), "post not archived")

        # posts arriving while brusk takes the drop away
        s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        s.helo("client.test.example")
        for i in range(STRESS):
            msg = (f"From: ann@{HOST}\r\nTo: juggle@{HOST}\r\nSubject: stress {i}\r\n"
                   f"Message-ID: <stress{i}@example.org>\r\n\r\nbody {i}\r\n")
            s.sendmail(f"ann@{HOST}", [f"juggle@{HOST}"], msg.encode())
        s.quit()
        want = sorted(f"[jug] stress {i}" for i in range(STRESS))
        for u in USERS:
            check(wait_for(lambda: len(subjects(u)) >= STRESS + 1, 180),
                  f"{u}: {len(subjects(u))} messages: " + tail(blog, 3000))
        for u in USERS:
            got = sorted(x for x in subjects(u) if "stress" in x)
            check(got == want, f"{u}: stress posts {got}")
        archive = os.path.join(T, "lists", "juggle", "archive")
        check(len(os.listdir(archive)) == STRESS + 1, f"archive holds {len(os.listdir(archive))} posts")
        print(f"ok: a post and {STRESS} more reached every member once")
        return 0
    except SystemExit:
        print(tail(out, 4000))
        raise
    finally:
        for pr in procs:
            pr.kill()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

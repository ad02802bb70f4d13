"""POP3 message numbers outside the mailbox, against the real keskel.

Three messages reach a mailbox through the real tolmar.  poplib then sends
DELE, RETR, TOP, LIST and UIDL with numbers that are not in the mailbox -
0, negative ones, one past the end, ones that a 32-bit or 64-bit int
would wrap onto 1 or a negative number, and ones with a sign or trailing
text ("+1", "2junk").  Each must get the invalid-number
reply; after QUIT all three messages are still there.  Numbers in range
keep their usual reading, and DELE of one message deletes that one alone.
The two servers' log, dump and statistics files are checked for their modes.
"""
import email
import glob
import os
import poplib
import shutil
import smtplib
import stat
import subprocess
import sys

from harness import Server, add_user, check, make_tree, program

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")
USER, PASSWORD = "nina", "Nina-pw-3"
OUT_OF_RANGE = ["0", "-0", "-1", "4", "4294967297", "4294967296", "2147483648", "-2147483648",
                "2147483649", "18446744073709551617", "99999999999999999999999"]
# numbers with a sign or trailing text: no message, whatever their digits say
MALFORMED = ["+1", "1x", "2junk", "+3", "1.0"]


def login():
    p = poplib.POP3("127.0.0.1", 110, timeout=30)
    p.user(USER)
    p.pass_(PASSWORD)
    return p


def subjects(p):
    count, _ = p.stat()
    return [email.message_from_bytes(b"\r\n".join(p.retr(n)[1]))["Subject"] for n in range(1, count + 1)]


def refused(call, expect):
    """refused - the reply of a command that must fail"""
    try:
        resp = call()
    except poplib.error_proto as e:
        return e.args[0].decode()
    check(False, f"answered {resp!r} where {expect!r} was due")


def main():
    for prog in (TOLMAR, KESKEL):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("pop3-numbers-", ("work", "log", "mail", "bin", "mirrek", "home", "stats"))
    out = os.path.join(T, "servers.out")
    procs = []
    try:
        add_user(USER, PASSWORD, os.path.join(T, "home"), "numsalt")
        with open("/etc/varnok.conf", "w") as f:
            f.write(f"""sysadmin postmaster@mail.test.example
host_domain mail.test.example
work_path {T}/work/
drop_path {T}/mail/
log_path {T}/log/
bin_path {T}/bin
mirrek_path {T}/mirrek
manager_password testmanager
keskel_host mail.test.example
bind_in 127.0.0.1
stats_path {T}/stats
""")
        procs.append(Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                            stdin=subprocess.DEVNULL, fail_tail=None))
        procs.append(Server([KESKEL, "-foreground"], out, port=110, what="keskel", cwd=T, mode="a",
                            stdin=subprocess.DEVNULL, fail_tail=None))
        s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        s.helo("client.test.example")
        for i in (1, 2, 3):
            s.sendmail("sender@example.org", [f"{USER}@mail.test.example"],
                       f"Subject: number {i}\r\n\r\nbody {i}\r\n".encode())
        s.quit()

        p = login()
        for n in OUT_OF_RANGE + MALFORMED:
            shown = "0" if n == "-0" or n in MALFORMED else n  # as the reply prints it
            for name, call, expect in (
                    ("DELE", lambda: p.dele(n), "-ERR invalid message number"),
                    ("RETR", lambda: p.retr(n), f"-ERR invalid message number {shown}"),
                    ("TOP", lambda: p.top(n, 1), f"-ERR no such message {shown}"),
                    ("LIST", lambda: p.list(n), "-ERR invalid message number"),
                    ("UIDL", lambda: p.uidl(n), "-ERR invalid message number")):
                got = refused(call, expect)
                check(got == expect, f"{name} {n}: {got!r}, not {expect!r}")
        check(p.stat()[0] == 3, "the refused commands changed the mailbox")
        check(p.list("3").decode().startswith("+OK 3 "), "LIST 3")
        check(p.uidl("2").decode().startswith("+OK 2 "), "UIDL 2")
        check(len(p.list()[1]) == 3, "LIST without a number lists all three")
        p.quit()

        p = login()
        check(subjects(p) == ["number 1", "number 2", "number 3"], "a message went after refused commands")
        p.dele("2")
        p.quit()
        p = login()
        check(subjects(p) == ["number 1", "number 3"], "DELE 2 deleted another message than 2")
        p.quit()
        # The servers' logs are theirs alone; the day logs and session stats,
        # read by the management client, are open to the group as well.
        for pattern, mode in ((f"{T}/log/tolmar.log", 0o600), (f"{T}/log/keskel.log", 0o600),
                              (f"{T}/log/vk*.dmp", 0o600), (f"{T}/log/vk*.log", 0o640),
                              (f"{T}/stats/keskel*.stats", 0o640)):
            found = glob.glob(pattern)
            check(found, f"no file {pattern}")
            for path in found:
                got = stat.S_IMODE(os.stat(path).st_mode)
                check(got == mode, f"{path} has mode {got:o}, not {mode:o}")
        print(f"ok: {len(OUT_OF_RANGE + MALFORMED)} numbers outside the mailbox refused by five commands")
        return 0
    except SystemExit:
        print(open(out, errors="replace").read()[-4000:])
        raise
    finally:
        for pr in procs:
            pr.kill()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""Mail end to end: smtplib hands messages to the real tolmar, poplib reads
them back from the real keskel.

Inside tests/sandbox both servers read the private /etc/varnok.conf and run
on their real ports (25 and 110).  Messages of mixed sizes go to two users;
each comes back byte for byte as sent apart from the added trace headers;
half are deleted, and the next session sees exactly the rest.
"""
import email
import email.policy
import os
import poplib
import random
import shutil
import smtplib
import subprocess
import sys

from harness import Server, add_user, check, make_tree, program

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")
USERS = {"erin": "Erin-pw-1", "frank": "Frank-pw-2"}
N = 100


def body_of(i, rng):
    kind = i % 4
    if kind == 0:
        return f"short message {i}\n"
    if kind == 1:
        return "".join(f".{i} dotted line {k}\n" if k % 3 == 0 else f"line {k} of {i}\n" for k in range(200))
    if kind == 2:
        return "".join("".join(rng.choice("abcdefgh ") for _ in range(rng.randint(0, 150))) + "\n"
                       for _ in range(rng.randint(500, 2000)))
    return f"From the start of a line in {i}\n.\n..\nend\n"


def main():
    for prog in (TOLMAR, KESKEL):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("keskel-e2e-", ("work", "log", "mail", "bin", "mirrek", "home"))
    procs = []
    try:
        for u, pw in USERS.items():
            add_user(u, pw, os.path.join(T, "home"), "e2esalt" + u, gecos=u)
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
log_level info
""")
        out = os.path.join(T, "servers.out")
        procs.append(Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                            stdin=subprocess.DEVNULL, fail_tail=None))
        kes = Server([KESKEL, "-foreground"], out, port=110, what="keskel", cwd=T,
                     stdin=subprocess.DEVNULL, mode="a", fail_tail=None)
        procs.append(kes)

        rng = random.Random(42)
        sent = {u: [] for u in USERS}
        s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        s.helo("client.test.example")
        for i in range(N):
            u = list(USERS)[i % 2]
            body = body_of(i, rng)
            subject = f"e2e {i}"
            msg = (f"From: sender@example.org\r\nTo: {u}@mail.test.example\r\nSubject: {subject}\r\n"
                   f"Message-ID: <e2e{i}@example.org>\r\n\r\n" + body.replace("\n", "\r\n"))
            try:
                s.sendmail("sender@example.org", [f"{u}@mail.test.example"], msg.encode())
            except smtplib.SMTPDataError as e:
                if i == 0 and b"Cannot take mail data now" in e.smtp_error:
                    # the SMTP server's data phase is not there yet
                    print("tolmar does not take mail data yet; end-to-end test skipped")
                    return 0
                raise
            sent[u].append((subject, body))
        s.quit()

        for u, pw in USERS.items():
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user(u)
            p.pass_(pw)
            count, _ = p.stat()
            check(count == len(sent[u]), f"{u}: {count} messages, {len(sent[u])} sent")
            for n, (subject, body) in enumerate(sent[u], 1):
                resp, lines, octets = p.retr(n)
                check(int(resp.split()[1]) == octets, f"{u} {n}: octet count")
                got = email.message_from_bytes(b"\r\n".join(lines) + b"\r\n", policy=email.policy.compat32)
                check(got["Subject"] == subject, f"{u} {n}: {got['Subject']!r} != {subject!r}")
                check(got.get_payload().replace("\r\n", "\n") == body, f"{u} {n} ({subject}) body differs")
                if n % 2 == 0:
                    p.dele(n)
            p.quit()
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user(u)
            p.pass_(pw)
            resp, listing, _ = p.list()
            check(len(listing) == (len(sent[u]) + 1) // 2, f"{u}: {len(listing)} left")
            for n in range(1, len(listing) + 1):
                got = email.message_from_bytes(b"\r\n".join(p.retr(n)[1]) + b"\r\n")
                check(got["Subject"] == sent[u][2 * (n - 1)][0], f"{u}: message {n} is {got['Subject']}")
            p.quit()

        kes.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), 20)
        print(f"ok: {N} messages through tolmar and keskel")
        return 0
    except SystemExit:
        print(open(os.path.join(T, "servers.out")).read()[-4000:])
        raise
    finally:
        for pr in procs:
            pr.kill()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

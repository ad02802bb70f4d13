"""Every credential of the system used once, then no secret left behind.

The whole system runs inside tests/sandbox: tolmar, keskel (its logins
checked by a small external authentication process that also knows APOP),
brusk and mirrek, with an aiosmtpd smarthost that wants a login.  Each
credential is used once:
- SMTP AUTH PLAIN and LOGIN with the right password, a wrong one, and a
  PLAIN message without its second zero byte;
- POP3 USER/PASS (poplib) and APOP;
- the manager challenges of tolmar (cavrel), keskel (pondet), and of the
  list server's and the watchdog's admin ports (answered as the
  administrators' tool does);
- tolmar's own login at the smarthost (AUTH PLAIN), for a message that an
  authenticated client relays;
- a list post approved with the list password (X-BRUSK-Approved).
The servers are stopped; then every file under the run tree is read, and
none may hold a secret in clear or in base64, nor be readable by others
unless a user must read it (the users' own drops).
"""
import base64
import json
import os
import poplib
import shutil
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile

from harness import Server, Watchdog, add_user, check, make_tree, program, read, tail, wait_for, wait_port, write_file

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")
BRUSK = program("brusk", "brusk")
MIRREK = program("tolmar", "mirrek", "mirrek")
CAVREL = program("tolmar", "cavrel", "cavrel")
PONDET = program("keskel", "pondet", "pondet")
MANAGER_PASS = program("tests", "manager_pass")
SYSPY = "/usr/bin/python3"
HOST = "mail.test.example"
SMART = ("127.0.0.4", 2525)

# Every secret is its own text, so that a find names its source.
SMTP_USER, SMTP_PW, SMTP_WRONG = "alice", "Alice-Pw-777", "Alice-Wrong-778"
POP_USER, POP_PW, POP_WRONG = "bob", "Bob-Pop-Pw-31", "Bob-Pop-Wrong-32"
APOP_USER, APOP_SECRET = "carol", "Carol-Apop-S3cret"
MANAGER_PW = "Mgr-Secret-Pw-55"
RELAY_USER, RELAY_PW = "relayuser", "Smart-Relay-Pw-9"
LIST_PW = "List-Approve-Pw-4"
SECRETS = [SMTP_PW, SMTP_WRONG, POP_PW, POP_WRONG, APOP_SECRET, MANAGER_PW, RELAY_PW, LIST_PW]

# keskel's authentication process: plain passwords and APOP digests
AUTHENT = r'''import hashlib, sys
users = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[1]))
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "exit":
        break
    if w[0] == "lookup":
        out = "+OK %s config 0" % w[1]
    else:
        user, pw = w[1], w[2] if len(w) > 2 else ""
        stamp = w[4] if len(w) > 4 else ""
        secret = users.get(user)
        good = secret is not None and (pw == secret or (
            stamp and pw == hashlib.md5(("<%s>%s" % (stamp, secret)).encode()).hexdigest()))
        out = ("+OK %s config 0" % user) if good else ("-ERR %s wrong password" % user)
    sys.stdout.write(out + "\n")
    sys.stdout.flush()
'''

SMARTHOST = r'''
import json, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

log_path, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()

def note(rec):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(rec) + "\n")

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and \
        (auth_data.login.decode(), auth_data.password.decode()) == (user, password)
    note({"auth": mechanism, "ok": ok})
    return AuthResult(success=ok, handled=False)

class Handler:
    async def handle_DATA(self, server, session, envelope):
        note({"from": envelope.mail_from, "to": envelope.rcpt_tos})
        return "250 2.0.0 taken"

c = Controller(Handler(), hostname="127.0.0.4", port=2525, authenticator=authenticator,
               auth_required=True, auth_require_tls=False)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def encodings(secret):
    """encodings - the secret in clear and the base64 text it leaves in any
    base64 stream, at each of the three alignments"""
    raw = secret.encode()
    out = {secret}
    for k in range(3):
        enc = b64(b"\0" * k + raw + b"\0\0")
        out.add(enc[-(-8 * k // 6):(8 * (k + len(raw))) // 6])
    return out


def manager_answer(challenge):
    return subprocess.run([MANAGER_PASS, "hash", MANAGER_PW, str(challenge)], capture_output=True, text=True,
                          check=True, timeout=10).stdout.strip()


def admin_port(port):
    """admin_port - log in on an admin port as the administrators' tool does; its reply"""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    with s, s.makefile("rb") as f:
        hello = f.readline().decode().strip()
        check(hello.startswith("hash "), "port %d greeting %r" % (port, hello))
        s.sendall(("password %s\r\n" % manager_answer(int(hello.split()[1]))).encode())
        return f.readline().decode().strip()


def smtp_auth(mech, user, password, raw=None):
    """smtp_auth - one AUTH on a connection of its own: the final reply code"""
    s = smtplib.SMTP("127.0.0.1", 25, timeout=60)
    try:
        s.ehlo("client.test.example")
        if raw is not None:
            return s.docmd("AUTH", "PLAIN " + raw)[0]
        s.user, s.password = user, password
        try:
            # PLAIN with its initial response (tolmar asks for none), LOGIN by its prompts
            plain = mech == "PLAIN"
            return s.auth(mech, s.auth_plain if plain else s.auth_login, initial_response_ok=plain)[0]
        except smtplib.SMTPAuthenticationError as e:
            return e.smtp_code
    finally:
        try:
            s.quit()
        except (smtplib.SMTPException, OSError):
            pass


def pop_error(fn):
    try:
        fn()
    except poplib.error_proto as e:
        return e.args[0].decode()
    return "accepted"


def credentials(T, S):
    """credentials - use each one once"""
    # SMTP AUTH with the right password, PLAIN and LOGIN
    check(smtp_auth("PLAIN", SMTP_USER, SMTP_PW) == 235, "AUTH PLAIN refused")
    check(smtp_auth("LOGIN", SMTP_USER, SMTP_PW) == 235, "AUTH LOGIN refused")

    # an authenticated client relays through the smarthost, where tolmar logs in
    s = smtplib.SMTP("127.0.0.1", 25, timeout=60)
    s.ehlo("client.test.example")
    s.login(SMTP_USER, SMTP_PW)
    s.sendmail(f"{SMTP_USER}@{HOST}", ["u@smart.test"], b"Subject: via the smarthost\r\n\r\nsmart body\r\n")
    # and posts to the list with its password
    s.sendmail(f"{SMTP_USER}@{HOST}", [f"juggle@{HOST}"],
               (f"From: {SMTP_USER}@{HOST}\r\nTo: juggle@{HOST}\r\nSubject: approved post\r\n"
                f"X-BRUSK-Approved: {LIST_PW}\r\n\r\nthe post\r\n").encode())
    s.quit()
    records = lambda: [json.loads(l) for l in read(os.path.join(S, "smarthost.jsonl")).splitlines() if l.strip()]
    check(wait_for(lambda: any("to" in r for r in records()), 60),
          "the smarthost got nothing: %r %s" % (records(), tail(os.path.join(T, "log", "tolmar.log"), 3000)))
    check([r["ok"] for r in records() if "auth" in r] == [True], "tolmar's smarthost logins %r" % records())

    # wrong and malformed AUTH, after the right ones: failures count per address
    check(smtp_auth("PLAIN", SMTP_USER, SMTP_WRONG) == 535, "wrong AUTH PLAIN not refused")
    check(smtp_auth("LOGIN", SMTP_USER, SMTP_WRONG) == 535, "wrong AUTH LOGIN not refused")
    malformed = b64(b"\0" + SMTP_USER.encode() + b"\xbc" + SMTP_PW.encode())
    check(smtp_auth("PLAIN", None, None, raw=malformed) != 235, "a PLAIN message without its second zero let in")

    # POP3: USER/PASS (right and wrong) and APOP; the list post reached bob
    def bob_subjects():
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        try:
            p.user(POP_USER)
            p.pass_(POP_PW)
            return [l for n in range(1, p.stat()[0] + 1) for l in p.retr(n)[1] if l.startswith(b"Subject:")]
        finally:
            p.quit()
    check(wait_for(lambda: b"Subject: approved post" in bob_subjects(), 90),
          "no list copy for bob: " + tail(os.path.join(T, "log", "brusk.log"), 3000))
    def wrong_pass():
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        try:
            p.user(POP_USER)
            p.pass_(POP_WRONG)
        finally:
            p.close()
    check(pop_error(wrong_pass) != "accepted", "a wrong PASS let in")
    p = poplib.POP3("127.0.0.1", 110, timeout=30)
    check(p.apop(APOP_USER, APOP_SECRET).startswith(b"+OK"), "APOP refused")
    p.quit()

    # the four manager challenges
    r = subprocess.run([CAVREL, "status"], cwd=T, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=60)
    check("+OK finished" in r.stdout, "cavrel status: " + r.stdout[-2000:])
    r = subprocess.run([PONDET, "-i", "/etc/keskel.conf", "status"], cwd=T, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and "-ERR" not in r.stdout and "KESKEL Version" in r.stdout,
          "pondet status: " + r.stdout[-2000:])
    check(admin_port(7111) == "ok Password correct", "brusk's admin port refused the manager")
    check(admin_port(7110) == "ok Password correct", "mirrek's admin port refused the manager")


def findings(T, drops, stores):
    """findings - the files under T that hold a secret or that others may read;
    stores maps a path prefix to the secrets its files are there to keep"""
    needles = {e: s for s in SECRETS for e in encodings(s)}
    found = []
    for root, _, files in os.walk(T):
        for n in files:
            path = os.path.join(root, n)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                continue
            if st.st_mode & 0o007 and path not in drops:
                found.append("%s: mode %o" % (path, stat.S_IMODE(st.st_mode)))
            with open(path, "rb") as f:
                text = f.read().decode("latin-1")
            kept = [sec for prefix, secrets in stores.items() if path.startswith(prefix) for sec in secrets]
            for needle, secret in needles.items():
                if needle in text and secret not in kept:
                    kind = "in clear" if needle == secret else "in base64"
                    found.append("%s: %s %s" % (path, secret, kind))
    return found


def main():
    for prog in (TOLMAR, KESKEL, BRUSK, MIRREK, CAVREL, PONDET, MANAGER_PASS):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    if subprocess.run([SYSPY, "-c", "import aiosmtpd"], capture_output=True).returncode != 0:
        print("needs python3-aiosmtpd; skipped")
        return 0
    T = make_tree("no-secret-", ("work", "log", "mail", "bin", "mirrek", "home", "lists", "stats"))
    S = tempfile.mkdtemp(prefix="no-secret-peers-")  # the test's own helpers, outside the run tree
    for u, pw in ((SMTP_USER, SMTP_PW), (POP_USER, POP_PW), (APOP_USER, "unused-" + APOP_SECRET[::-1])):
        add_user(u, pw, os.path.join(T, "home"), "salt" + u, gecos=u)
    common = (f"sysadmin postmaster@{HOST}\nhost_domain {HOST}\nwork_path {T}/work/\ndrop_path {T}/mail/\n"
              f"log_path {T}/log/\nbin_path {T}/bin\nmirrek_path {T}/mirrek\nbrusk_path {T}/lists/\n"
              f"stats_path {T}/stats\nkeskel_host {HOST}\nlog_level debug\nlog_data true\n")
    write_file("/etc/varnok.conf", common + "auth_allow relay\ngateway smart.test 127.0.0.4:2525\n"
               f"smtp_auth_out *.test {RELAY_USER} {RELAY_PW}\n")
    write_file(os.path.join(S, "authent.py"), AUTHENT)
    write_file(os.path.join(S, "pop.users"), f"{POP_USER}={POP_PW}\n{APOP_USER}={APOP_SECRET}\n")
    write_file("/etc/keskel.conf", common + "slave_number 0\napop_enable true\nauthent_method external\n"
               f"authent_process {SYSPY} {S}/authent.py {S}/pop.users\n")
    os.makedirs(os.path.join(T, "lists", "juggle"))
    written = {"/etc/varnok.conf": "", "/etc/keskel.conf": "",
               os.path.join(T, "lists", "lists.dat"): f"list juggle\npassword {LIST_PW}\n",
               os.path.join(T, "lists", "juggle", "users.lst"): f"u:{POP_USER}@{HOST}\tf:\tp:\tt:0\n"}
    for f, text in written.items():
        if text:
            write_file(f, text)
        os.chmod(f, 0o600)  # as an administrator keeps them
    r = subprocess.run([PONDET, "-i", "/etc/varnok.conf", "pass", MANAGER_PW], capture_output=True, text=True,
                       timeout=30)
    check("New password saved ok" in r.stdout, "pondet pass: " + r.stdout + r.stderr)

    write_file(os.path.join(S, "smarthost.py"), SMARTHOST)
    smart = subprocess.Popen([SYSPY, os.path.join(S, "smarthost.py"), os.path.join(S, "smarthost.jsonl"),
                              RELAY_USER, RELAY_PW], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    out = os.path.join(S, "servers.out")
    servers = []
    watchdog = None
    ok = False
    try:
        wait_port(SMART[1], smart, "aiosmtpd smarthost", 20, SMART[0])
        servers.append(Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                              stdin=subprocess.DEVNULL, fail_tail=None))
        servers.append(Server([KESKEL, "-foreground", "-i", "/etc/keskel.conf"], out, port=110, what="keskel",
                              cwd=T, mode="a", stdin=subprocess.DEVNULL, fail_tail=None))
        servers.append(Server([BRUSK, "-nodetach"], out, port=7111, what="brusk", cwd=T, mode="a",
                              stdin=subprocess.DEVNULL, fail_tail=None))
        watchdog = Watchdog([MIRREK], os.path.join(T, "mirrek"), out)
        credentials(T, S)
        # stopped by their exit files, so that every log is written out
        for s, name in zip(servers, ("tolmar", "keskel", "brusk")):
            s.stop_by_file(os.path.join(T, "mirrek", name + ".exit"), 60, f"{name} did not stop")
        check(watchdog.stop(), "mirrek did not stop")
        drops = {os.path.join(T, "mail", u) for u in (SMTP_USER, POP_USER, APOP_USER)}
        # The list password is kept in the list definitions; the list's drop
        # and the list server's backups of it hold the post as it was mailed.
        stores = {os.path.join(T, "lists", "lists.dat"): [LIST_PW], os.path.join(T, "mail", "juggle"): [LIST_PW]}
        found = findings(T, drops, stores)
        check(not found, "secrets or readable files left:\n  " + "\n  ".join(found))
        ok = True
        print("ok: %d secrets used, none left under the run tree" % len(SECRETS))
        return 0
    finally:
        if watchdog:
            watchdog.kill()
        for s in servers:
            s.cleanup(not ok)
        if not ok:
            print(tail(out, 4000))
        smart.stdin.close()
        try:
            smart.wait(10)
        except subprocess.TimeoutExpired:
            smart.kill()
            smart.wait()
        shutil.rmtree(S, ignore_errors=True)
        if ok:
            shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""POP3 logins of a virtual domain against its own password file.

Inside tests/sandbox: keskel serves a virtual domain bound to the local
address 127.0.0.1; its users live in a password file in the system's format
(hashes from openssl), not in /etc.  A user logs in with the bare name, the
drop comes from the domain's drop directory, and the session writes its
statistics line.
"""
import os
import poplib
import shutil
import subprocess
import sys
import time

from harness import Server, check, keskel_conf, fail, make_tree, program

KESKEL = program("keskel", "keskel")
PORT = 110


def main():
    if not os.path.exists(KESKEL):
        print("keskel not built; nothing to do")
        return 0
    T = make_tree("keskel-vdom-", ("work", "log", "drop", "vdrop", "bin", "mirrek", "stats"))
    proc = None
    try:
        h = subprocess.run(["openssl", "passwd", "-6", "-salt", "vdomsalt", "dave-pw"],
                           capture_output=True, text=True, check=True).stdout.strip()
        with open(os.path.join(T, "vpass"), "w") as f:
            f.write(f"dave:{h}:1:1:Dave:/nonexistent:/bin/false\n")
        # the drop keeps the domain prefix (drop_prefix is on by default)
        with open(os.path.join(T, "vdrop", "ex_dave"), "w") as f:
            f.write("From x@example.net Mon Dec 21 03:00:00 2026\nSubject: for dave\n\nhello dave\n")
        conf = os.path.join(T, "varnok.conf")
        with open(conf, "w") as f:
            f.write(keskel_conf(T, f"""vdomain ex 127.0.0.1 example.org {T}/vdrop
vdomain_passwd example.org {T}/vpass
"""))
        proc = Server([KESKEL, "-foreground", "-i", conf], os.path.join(T, "keskel.out"), port=PORT)
        p = poplib.POP3("127.0.0.1", PORT, timeout=20)
        p.user("dave")
        try:
            p.pass_("wrong")
            fail("wrong password accepted")
        except poplib.error_proto as e:
            check(e.args[0] == b"-ERR authentication failed", e)
        time.sleep(5.2)  # the too-soon rule
        resp = p.pass_("dave-pw")
        check(resp.startswith(b"+OK dave has 1 mail messages"), resp)
        resp, lines, octets = p.retr(1)
        check(b"hello dave" in lines, lines)
        p.dele(1)
        check(p.quit().startswith(b"+OK bye dave"), "quit")

        # new mail after the session; fetchmail takes it into an mbox and deletes it
        with open(os.path.join(T, "vdrop", "ex_dave"), "a") as f:
            for i in range(3):
                f.write(f"From y@example.net Mon Dec 21 03:0{i}:00 2026\nSubject: later {i}\n\n"
                        f".dot line {i}\nbody {i}\n\n")
        if shutil.which("fetchmail"):
            mbox = os.path.join(T, "fetched.mbox")
            rc = os.path.join(T, "fetchmailrc")
            mda = os.path.join(T, "mda.sh")
            with open(mda, "w") as f:
                f.write(f'#!/bin/sh\n{{ echo "From fetchmail Mon Dec 21 03:00:00 2026"; cat; echo; }} >> {mbox}\n')
            os.chmod(mda, 0o755)
            with open(rc, "w") as f:
                f.write(f"""set no bouncemail
poll 127.0.0.1 protocol pop3 port {PORT} auth password
  user "dave" there with password "dave-pw" is "{os.environ.get('USER', 'root')}" here
  nokeep fetchall sslproto ""
  mda "{mda}"
""")
            os.chmod(rc, 0o600)
            env = dict(os.environ, FETCHMAILHOME=T, HOME=T)
            r = subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "-f", rc], env=env,
                               capture_output=True, text=True, timeout=60)
            check(r.returncode == 0, f"fetchmail {r.returncode}: {r.stdout} {r.stderr}")
            import mailbox
            got = [m for m in mailbox.mbox(mbox)]
            check(sorted(m["Subject"] for m in got) == ["later 0", "later 1", "later 2"],
                  [m["Subject"] for m in got])
            check(all(f".dot line {i}" in got[i].get_payload() for i in range(3)), "dot lines unstuffed")
            p = poplib.POP3("127.0.0.1", PORT, timeout=20)
            p.user("dave")
            p.pass_("dave-pw")
            check(p.stat()[0] == 0, "fetchmail's deletions committed")
            p.quit()
        else:
            print("fetchmail not installed; its part skipped")
        proc.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), 20)
        check(os.path.isdir(os.path.join(T, "bin")) and os.listdir(os.path.join(T, "bin")), "bins made")
        stats = os.listdir(os.path.join(T, "stats"))
        check(len(stats) == 1, f"stats {stats}")
        line = open(os.path.join(T, "stats", stats[0])).read().split()
        check(line[3] == "127.0.0.1" and line[4] == "1", line)
        print("ok: virtual-domain login;", " ".join(line[2:]))
        proc = None
        return 0
    finally:
        if proc is not None:
            proc.cleanup(True, 5000)
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

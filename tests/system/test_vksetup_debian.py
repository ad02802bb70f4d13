"""The setup wizard on a Debian-like host, with every answer its default.

The host is laid out as Debian lays it out: init scripts in /etc/init.d with
run-level links in /etc/rcN.d, no /etc/rc.d tree, no inetd.conf, no
submission command in /usr/sbin and no account named admin.  The namespace
and the private system paths are those of test_vksetup.py (wizard_env).

The installed system then runs as a site runs: mail from an outside address
to a user and to postmaster (which must reach the administrator, root, since
the default administrator's address names no user), a refusal for an
unknown name, keskel killed and its alert read by the administrator over
POP3, a message sent by s-nail through drommel naming its sender with -r
(drommel -f ADDR).  The upgrade keeps the stub where it is; a simulated
boot (the run-level link run as init runs it) starts the system; the remove
takes away everything the wizard put outside its own directory.
"""
import os
import poplib
import signal
import shutil
import smtplib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import add_user, alive, check, port_open, read, wait_closed, wait_for, write_file
from smtp_session_server import find_drop, mbox_messages
from wizard_env import HOST, Wizard, distribution, enter_namespace, greets, private_system, reap, sh

enter_namespace(__file__)

T = "/usr/local/varnok"     # the default install directory
DROP = "/var/spool/mail"    # the default drop directory
ROOT_PW, CAROL_PW = "Root-pw-31", "Carol-pw-32"
# What the remove leaves, as the README says: the install directory (programs,
# work files, logs, the alias file) and the drop files.
KEPT = (T, DROP, "/var/mail")
DEFAULTS = [
    ("Check drop files belong to group mail", ""),
    ("Where shall we install the TOLMAR server", ""),
    ("Where shall we install the BRUSK server", ""),
    ("Where shall we install the KESKEL server", ""),
    ("Where should I store the KESKEL/TOLMAR work files", ""),
    ("Directory for MIRREK files", ""),
    ("What is the MAIN (first) email domain on this server going to be", ""),
    ("email address for system administrator", ""),
    ("Another local domain for email", ""),
    ("Path for mail drop files", ""),
    ("Do you want to store these in the same directories as drop files", ""),
    ("What type of hashing should KESKEL use", ""),
    ("What type of authentication should", ""),
    ("Should we use a gateway when sending email to external users", ""),
    ("Wildcard of IP Addresses to accept relay connections from", ""),
    ("Do you want to place limits on user access", ""),
    ("Password for manager control of", ""),
    ("Limit from-address for manager control to", ""),
    ("Do you want to change any of your answers", ""),
    ("Shall I comment out the current", ""),
    ("Shall I start TOLMAR/KESKEL/BRUSK now", ""),
]


def debian_root():
    """the system files as a fresh Debian host has them"""
    write_file("/etc/hosts", f"127.0.0.1\tlocalhost\n127.0.1.1\t{HOST} mail\n")
    shutil.rmtree("/etc/rc.d", ignore_errors=True)
    for lvl in "0123456S":
        os.makedirs(f"/etc/rc{lvl}.d", exist_ok=True)
    os.makedirs("/etc/init.d", exist_ok=True)
    for f in ("/etc/inetd.conf", "/usr/sbin/drommel", "/usr/sbin/drommel_old", "/etc/varnok.conf",
              "/etc/mail_server.id", "/etc/brusk.conf", "/usr/bin/pondet", "/usr/bin/cavrel"):
        if os.path.lexists(f):
            os.unlink(f)
    check("admin:" not in read("/etc/passwd"), "the host has no user admin")
    # root reads its mail by POP3 with its password; carol is a user
    lines = [l for l in read("/etc/shadow").splitlines(True) if not l.startswith("root:")]
    h = subprocess.run(["openssl", "passwd", "-6", "-salt", "rootsalt", ROOT_PW], capture_output=True, text=True,
                       check=True).stdout.strip()
    write_file("/etc/shadow", f"root:{h}:19000:0:99999:7:::\n" + "".join(lines))
    os.makedirs("/tmp/carol", exist_ok=True)
    add_user("carol", CAROL_PW, "/tmp/carol", "carolslt", uid=2032, gid=2032)
    os.chown("/tmp/carol", 2032, 2032)


def listing(top):
    """every path under top, relative to it"""
    out = set()
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(root, n), top))
    return out


def logs():
    text = ""
    for d in (f"{T}/log", f"{T}/mirrek"):
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if n.endswith(".log"):
                text += f"--- {d}/{n}\n" + read(os.path.join(d, n))[-2000:]
    return text


def subjects(user):
    return [m["Subject"] for m in mbox_messages(find_drop(DROP + "/", user))]


def pop_read(user, password):
    """every message of user's mailbox over POP3, deleted after reading"""
    p = poplib.POP3("127.0.0.1", 110, timeout=20)
    p.user(user)
    p.pass_(password)
    got = []
    for i in range(1, p.stat()[0] + 1):
        got.append(b"\n".join(p.retr(i)[1]).decode("latin-1"))
        p.dele(i)
    p.quit()
    return got


def error_lines(path):
    return [l for l in read(path).splitlines() if "Error:" in l or "*** Error" in l]


def main():
    if not private_system():
        print("private /usr and /var need overlay mounts that take writes (real root): skipped")
        return
    debian_root()
    dist = distribution()
    etc_before = listing("/etc")

    w = Wizard(dist, "install", [(" Enter option (1,2,3,4)  [1] ? ", "1")] + DEFAULTS)
    w.run()
    out = w.text
    check("Shall I rename" not in out and "Cant open" not in out and "Error" not in out, out[-3000:])
    check(os.path.isfile("/usr/sbin/drommel") and not os.path.exists("/usr/sbin/drommel_old"),
          "stub installed, nothing renamed")
    check(os.readlink("/etc/rc2.d/S02varnok") == "/etc/init.d/varnok" and
          os.readlink("/etc/rc0.d/K01varnok") == "/etc/init.d/varnok", "enabled in the run levels")
    init = read("/etc/init.d/varnok")
    check("### BEGIN INIT INFO" in init and f"        {T}/mirrek/mirrek\n" in init, init)
    check(sh("sh", "-n", "/etc/init.d/varnok").returncode == 0, "init script parses")
    conf = read("/etc/varnok.conf")
    check(f"sysadmin admin@{HOST}\n" in conf and f"alias_file {T}/aliases\n" in conf, conf[:3000])
    check(read(f"{T}/aliases") == "admin: root\n", "the administrator's address aliased to root")
    check(f'"admin: root" of the alias file {T}/aliases' in out, "the wizard says where its mail goes")
    check(greets(25, timeout=60) and greets(110, timeout=60), "the servers started:\n" + logs())
    check(wait_for(lambda: port_open(7111), 30, 0.2), "the list server listens")
    for log in ("tolmar.log", "keskel.log"):
        check(error_lines(f"{T}/log/{log}") == [], f"{log} at a normal start:\n" + read(f"{T}/log/{log}")[-3000:])

    # From outside: to a user, to postmaster; an unknown name is refused.
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        s.ehlo("outside.example")
        for to, subj in ((f"carol@{HOST}", "to carol"), (f"postmaster@{HOST}", "to postmaster")):
            check(s.sendmail("someone@outside.example", [to], f"Subject: {subj}\r\n\r\nhello\r\n") == {}, to)
        try:
            s.sendmail("someone@outside.example", [f"nosuchuser@{HOST}"], "Subject: lost\r\n\r\nx\r\n")
            check(False, "an unknown name was accepted")
        except smtplib.SMTPRecipientsRefused as e:
            check(list(e.recipients.values())[0][0] == 550, e.recipients)
    check(wait_for(lambda: subjects("carol") == ["to carol"], 30), "carol's mail: " + logs())

    # keskel killed: the watchdog starts it again and tells the administrator.
    pid = int(read(f"{T}/mirrek/keskel.pid").split()[0])
    os.kill(pid, signal.SIGKILL)
    # (the killed server is this namespace's first process's child to reap,
    # or the watchdog would take the zombie for alive)
    check(wait_for(lambda: reap() or len(subjects("root")) >= 2, 120, 0.5), "no alert for root: " + logs())
    check(greets(110, timeout=60), "keskel back")
    root_mail = pop_read("root", ROOT_PW)
    check(any("Subject: to postmaster" in m for m in root_mail), "postmaster's mail read by the administrator")
    check(any("keskel" in m.lower() and "Subject: to postmaster" not in m for m in root_mail),
          "the watchdog's alert read by the administrator:\n" + "\n----\n".join(root_mail))

    # A mail program naming its sender through the stub.
    r = subprocess.run(["s-nail", "-:/", "-S", "mta=/usr/sbin/drommel", "-r", f"carol@{HOST}", "-s", "by s-nail",
                        "carol"], input=b"from a mail program\n", capture_output=True, timeout=60,
                       env=dict(os.environ, HOME="/tmp"))
    check(r.returncode == 0, r.stdout + r.stderr)
    check(wait_for(lambda: "by s-nail" in subjects("carol"), 30), "s-nail's mail: " + logs())
    sent = [m for m in mbox_messages(find_drop(DROP + "/", "carol")) if m["Subject"] == "by s-nail"][0]
    check(sent["Return-Path"] == f"<carol@{HOST}>", sent["Return-Path"])
    got = pop_read("carol", CAROL_PW)
    check(len(got) == 2, got)

    # The upgrade keeps the stub in its place.
    u = Wizard(dist, "upgrade", [(" Enter option (1,2,3,4)  [2] ? ", "2"),
                                 ("Shall I stop mirrek process [yes]", ""),
                                 ("Shall I start TOLMAR/KESKEL/BRUSK now [yes]", "no")])
    u.run()
    reap()
    check("Updating drommel stub" in u.text and "Shall I rename" not in u.text, u.text[-3000:])
    check(not os.path.exists("/usr/sbin/drommel_old") and os.path.isfile("/usr/sbin/drommel"), "stub kept")
    check(wait_closed(25, 60) and wait_closed(110, 60) and wait_closed(7111, 60), "upgrade stopped the servers")
    check(wait_for(lambda: not os.path.exists(f"{T}/mirrek/mirrek.pid"), 30), "watchdog stopped")

    # A boot: init runs the start link of the default run level.
    boot = subprocess.run(["/etc/rc2.d/S02varnok", "start"], capture_output=True, text=True, timeout=60)
    check(boot.returncode == 0, boot.stdout + boot.stderr)
    check(greets(25, timeout=60) and greets(110, timeout=60), "started at boot:\n" + logs())
    check(wait_for(lambda: port_open(7111), 30, 0.2), "the list server listens after boot")
    # and a shutdown: init runs the script's stop, after which nothing is started again
    watchdog = int(read(f"{T}/mirrek/mirrek.pid").split()[0])
    halt = subprocess.run(["/etc/rc0.d/K01varnok", "stop"], capture_output=True, text=True, timeout=120)
    check(halt.returncode == 0, halt.stdout + halt.stderr)
    check(wait_closed(25, 60) and wait_closed(110, 60) and wait_closed(7111, 60), "stopped at shutdown")
    check(wait_for(lambda: reap() or not alive(watchdog), 90, 0.2),
          f"watchdog {watchdog} stopped at shutdown: {halt.stdout} {halt.stderr} {sorted(os.listdir(T + '/mirrek'))}\n"
          + read("/etc/init.d/varnok") + logs())
    boot = subprocess.run(["/etc/rc2.d/S02varnok", "start"], capture_output=True, text=True, timeout=60)
    check(boot.returncode == 0 and greets(25, timeout=60), boot.stdout + boot.stderr + logs())

    r = Wizard(dist, "remove", [(" Enter option (1,2,3,4)  [2] ? ", "3"),
                                ("Do you want to do that before we remove KESKEL [no]", ""),
                                ("Shall I stop mirrek process [yes]", ""),
                                ("Shall I attempt to uncomment the POP3 or SMTP lines [no]", "")])
    r.run()
    reap()
    check("Error" not in r.text and "drommel restored" not in r.text and "/usr/sbin/drommel removed" in r.text,
          r.text[-3000:])
    check(wait_closed(25, 60) and wait_closed(110, 60), "remove stopped the servers")
    # Nothing the wizard put outside what the README names is left.
    check(listing("/etc") == etc_before, f"/etc changed: {listing('/etc') ^ etc_before}")
    left = set()
    for top, upper in (("/usr", "/tmp/ov/usr.u"), ("/var", "/tmp/ov/var.u")):
        for p in listing(upper):
            full = os.path.join(top, p)
            # (a file removed from the lower layer shows as a whiteout here)
            if p.endswith(".vksetup-private") or not os.path.lexists(full) or os.path.isdir(full):
                continue
            if not any(full == k or full.startswith(k + "/") for k in KEPT):
                left.add(full)
    check(not left, f"left behind: {sorted(left)}")
    print("ok")


main()

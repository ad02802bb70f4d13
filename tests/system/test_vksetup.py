"""The setup wizard end to end: install, upgrade and remove a full distribution.

The wizard changes fixed system paths (/etc, /usr/bin, /usr/sbin, /usr/local,
/var, /var/run), so the test first makes every one of them private: inside
the sandbox (private /etc, own network) it enters a pid and mount namespace
of its own, puts a tmpfs on /tmp and /run and overlays on /usr and /var whose
writes land in that tmpfs.  Every server the wizard starts lives in the pid
namespace and ends with the test.  If the overlays cannot be made, the test
is skipped.

The wizard runs from a distribution directory (the build's dist/) and gets
its answers on standard input from a driver that reads each prompt and
answers it from a table; an unknown prompt fails the test.
"""
import os
import pwd
import grp
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import alive, check, port_open, read, wait_closed, wait_for, write_file
from wizard_env import (HOST, Wizard, distribution, enter_namespace, greets, mode_owner, private_system, reap,
                        same_bytes, sh, stored_password_file, system_files)

enter_namespace(__file__)
PASS = "Mgr-pass-123"
T = "/tmp/vk/varnok"        # install directory the answers choose
DROP = "/tmp/vk/drop"
PROGRAMS = {  # program -> directories it is installed into
    "keskel": [T], "tolmar": [T], "cavrel": [T, "/usr/bin"], "brusk": [T + "/brusk"],
    "mirrek": [T + "/mirrek"], "tanvik": [T], "hvauth": [T], "holvet": [T], "rulvo": [T],
    "pondet": [T, "/usr/bin"],
}


def server_logs():
    """the ends of the servers' logs, for a failure message"""
    text = ""
    for d in (f"{T}/log", f"{T}/mirrek", T):
        if os.path.isdir(d):
            for n in sorted(os.listdir(d)):
                if n.endswith(".log"):
                    text += f"--- {d}/{n}\n" + read(os.path.join(d, n))[-1500:]
    return text


def check_install(w, dist, mail_uid, mail_gid):
    out = w.text
    conf = read("/etc/varnok.conf")
    check(conf.startswith("# This file contains the configuration settings for KESKEL, TOLMAR,Brusk and WEMBLE.\n"),
          "configuration header")
    lines = [l for l in conf.splitlines() if l and not l.startswith("#")]
    for want in (f"keskel_path {T}", f"work_path {T}/work", f"log_path {T}/log", f"drop_path {DROP}",
                 "bin_path drop_path", f"mirrek_path {T}/mirrek", "authent_method unix_user",
                 "lowercase_dropfile true", "manager_ip_address 127.0.0.1,*", "hash_spool 2",
                 f"tolmar_path {T}", f"sysadmin admin@{HOST}", f"host_domain {HOST}",
                 "host_domain other.test.example", "forward_from_ip 127.0.0.1,127.0.1.*",
                 f"brusk_path {T}/brusk", "pop_port 110", "smtp_port 25", "brusk_log_level info"):
        check(want in lines, f"configuration line {want!r} missing:\n{conf}")
    check(lines.index(f"host_domain {HOST}") < lines.index("smtp_port 25"), "block before the templates")
    check(PASS not in conf and "manager_password" not in conf, "no password in the configuration")
    check(mode_owner("/etc/varnok.conf") == (0o644, 0, mail_gid), "configuration: root's, the mail group reads it")
    check(PASS not in read(os.path.join(dist, "vksetup.log")), "no password in the log")
    check("Asked (\nPassword for manager control of TOLMAR/KESKEL/BRUSK)" in read(os.path.join(dist, "vksetup.log")),
          "password question logged without its answer")
    check(read(f"{T}/work/vexpass.dat") == stored_password_file(PASS), "manager password stored")
    check(mode_owner(f"{T}/work/vexpass.dat")[0] == 0o600, "password file mode 0600")

    for server, exe in (("keskel", f"{T}/keskel_start.sh"), ("brusk", f"{T}/brusk/br_start.sh"),
                        ("tolmar", f"{T}/vk_start.sh")):
        check(read(f"{T}/mirrek/{server}.wat") ==
              f"exec {exe}\ntime 20\nrest 5\nsysadmin admin@{HOST}\n"
              f"logfile {T}/log/{server}.log\npidf {T}/mirrek/{server}.pid\n", f"{server}.wat")
    check(read(f"{T}/keskel_start.sh") == f"cd {T}\nulimit -c 20000\n{T}/keskel\n", "keskel start script")
    check(read(f"{T}/mirrek/mr_start.sh") == f"cd {T}/mirrek\nulimit -c 20000\n{T}/mirrek/mirrek\n",
          "watchdog start script")
    # what root runs, and the directories it lies in, are not the mail account's to change
    check(mode_owner(f"{T}/keskel_start.sh") == (0o750, 0, mail_gid), "start script mode and owner")
    check(mode_owner(T)[:2] == (0o755, 0), "program directory mode and owner")
    for prog, dirs in PROGRAMS.items():
        for d in dirs:
            p = os.path.join(d, prog)
            check(os.path.isfile(p) and same_bytes(p, os.path.join(dist, prog)), f"{p} installed")
            check(mode_owner(p) == (0o750, 0, mail_gid), f"{p} mode and owner")
    for f in ("ks_conf.tpl", "vk_conf.tpl", "br_conf.tpl"):
        check(os.path.isfile(f"{T}/{f}"), f"{f} copied")
    check(os.path.isfile(f"{T}/brusk/join.tpl") and os.path.isfile(f"{T}/brusk/lists.dat"), "list server files")
    check(os.path.isdir(f"{T}/work/bulletins"), "bulletin directory")

    check(same_bytes("/usr/sbin/drommel", os.path.join(dist, "drommel")), "stub in place")
    check(mode_owner("/usr/sbin/drommel")[0] == 0o755, "stub mode 0755")
    check("the old submission command" in read("/usr/sbin/drommel_old"), "old command kept")
    check(read("/etc/inetd.conf").startswith("#pop3\tstream"), "pop3 line commented out")
    check("ftp\tstream" in read("/etc/inetd.conf") and os.path.exists("/etc/inetd.conf_old"), "inetd backup")
    check(mode_owner("/etc/inetd.conf")[0] == 0o640, "inetd.conf keeps its mode")
    init = read("/etc/rc.d/init.d/varnok.init")
    check(f"        rm -f {T}/mirrek/*.pid\n        {T}/mirrek/mirrek\n" in init, "init script starts mirrek")
    check(sh("sh", "-n", "/etc/rc.d/init.d/varnok.init").returncode == 0, "init script parses")
    check(os.readlink("/etc/rc.d/rc3.d/S80varnok") == "/etc/rc.d/init.d/varnok.init", "run-level link")
    check(os.path.exists("/etc/rc.d/init.d/drommel.init_old"), "old daemon's init script set aside")
    check(read("/etc/rc.d/rc.local") == "#!/bin/sh\ntouch /var/lock/subsys/local\n", "rc.local untouched")
    check(not os.path.exists("/var/run/drommel.pid"), "old daemon's pid file removed")
    check("Spawn (/bin/sh ./fixinetd.sh)" in out, "inetd told to reload")
    check("Spawn (/bin/sh " + f"{T}/mirrek/mr_start.sh)" in out, "watchdog started by its script")


def main():
    if not private_system():
        print("private /usr and /var need overlay mounts that take writes (real root): skipped")
        return
    system_files(DROP)
    dist = distribution()
    mail_uid, mail_gid = pwd.getpwnam("mail").pw_uid, grp.getgrnam("mail").gr_gid
    os.makedirs(os.path.dirname(T), exist_ok=True)
    old_daemon = subprocess.Popen(["sleep", "300"])
    write_file("/var/run/drommel.pid", f"{old_daemon.pid}\n")

    w = Wizard(dist, "install", [
        (" Enter option (1,2,3,4)  [1] ? ", "1"),
        ("Check drop files belong to group mail", "no"),
        ("Where shall we install the TOLMAR server [/usr/local/varnok]", T),
        ("Where shall we install the BRUSK server", ""),
        ("Where shall we install the KESKEL server", ""),
        ("Where should I store the KESKEL/TOLMAR work files", ""),
        ("Directory for MIRREK files", ""),
        (f"What is the MAIN (first) email domain on this server going to be [{HOST}]", ""),
        (f"email address for system administrator [admin@{HOST}]", ""),
        ("Another local domain for email", ["other.test.example", ""]),
        ("Path for mail drop files", DROP),
        ("Do you want to store these in the same directories as drop files [yes]", "yes"),
        ("What type of hashing should KESKEL use [2]", ""),
        ("What type of authentication should TOLMAR/KESKEL/BRUSK use [Unix_User]", ""),
        ("Should we use a gateway when sending email to external users [no]", "no"),
        ("Wildcard of IP Addresses to accept relay connections from [127.0.0.1,127.0.1.*]", ""),
        ("Do you want to place limits on user access to the KESKEL mail server [no]", "no"),
        ("Password for manager control of TOLMAR/KESKEL/BRUSK", PASS),
        ("Limit from-address for manager control to  [*]", ""),
        ("Do you want to change any of your answers [no]", "no"),
        ("Shall I comment out the current POP3 or SMTP entries in inetd.conf [yes]", "yes"),
        ("Shall I rename /usr/sbin/drommel as /usr/sbin/drommel_old and replace it with a stub [yes]", "yes"),
        ("Shall I kill the current drommel process [yes]", "yes"),
        ("Shall I start TOLMAR/KESKEL/BRUSK now [yes]", "yes"),
    ])
    w.run()
    check(wait_for(lambda: old_daemon.poll() is not None, 10), "old daemon got the termination signal")
    check_install(w, dist, mail_uid, mail_gid)
    check(greets(110, "keskel") and greets(25, "tolmar"), "the watchdog started the servers:\n" + server_logs())
    check(wait_for(lambda: port_open(7111), 30, 0.2), "the list server listens")

    # An older installation kept the manager password in the configuration
    # file: the upgrade must move it to the store before it stops the servers.
    os.unlink(f"{T}/work/vexpass.dat")
    with open("/etc/varnok.conf", "a") as f:
        f.write(f"manager_password {PASS}\n")
    write_file("/usr/local/bin/pondet", "old client\n")
    watchdog = int(read(f"{T}/mirrek/mirrek.pid").split()[0])
    u = Wizard(dist, "upgrade", [
        (" Enter option (1,2,3,4)  [2] ? ", "2"),
        ("Shall I stop mirrek process [yes]", "yes"),
        ("New manager password [the old manager_password]", ""),
        ("Shall I start TOLMAR/KESKEL/BRUSK now [yes]", "no"),
    ])
    u.run()
    reap()
    for s in (f"Spawn ({T}/pondet -i /etc/varnok.conf shutdown 10)", f"Spawn ({T}/cavrel shutdown 10)",
              "Commenting out manager_password line from varnok.conf", "Updating drommel stub"):
        check(s in u.text, f"upgrade output lacks {s!r}:\n{u.text[-3000:]}")
    check(PASS not in u.text, "the old password is not shown")
    conf = read("/etc/varnok.conf")
    check("#manager_password\n" in conf and PASS not in conf, "old password line commented out without its value")
    check(read(f"{T}/work/vexpass.dat") == stored_password_file(PASS), "old password moved to the store")
    check("Can't create brusk exit file" not in u.text, "list server's exit file written")
    check(wait_closed(110, 30) and wait_closed(25, 30), "servers stopped by the management clients")
    check(wait_closed(7111, 30), "list server stopped by its exit file")
    check(not os.path.exists(f"{T}/mirrek/mirrek.pid"), "watchdog pid file removed")
    check(wait_for(lambda: not alive(watchdog), 30), "the watchdog got the termination signal")
    check(not os.path.exists("/usr/local/bin/pondet"), "old client location cleared")
    check(same_bytes(f"{T}/keskel", os.path.join(dist, "keskel")), "programs replaced")
    check(read(f"{T}/mirrek/tolmar.wat").startswith(f"exec {T}/vk_start.sh\n"), "watch files rewritten")

    # The wizard's start line in rc.local (an administrator placed it) is
    # commented out by the remove; the file keeps its mode.  A stale pid
    # file of the watchdog names another process: that one is not signalled.
    with open("/etc/rc.d/rc.local", "a") as f:
        f.write(f"{T}/mirrek/mr_start.sh\n")
    bystander = subprocess.Popen(["sleep", "300"])
    write_file(f"{T}/mirrek/mirrek.pid", f"{bystander.pid}\n")
    r = Wizard(dist, "remove", [
        (" Enter option (1,2,3,4)  [2] ? ", "3"),
        ("Do you want to do that before we remove KESKEL [no]", "no"),
        ("Shall I stop mirrek process [yes]", "yes"),
        ("Shall I attempt to uncomment the POP3 or SMTP lines [no]", "yes"),
        ("startup lines from /etc/rc.d/rc.local [yes]", "yes"),
        ("Shall I restore the original copy of drommel [yes]", "yes"),
    ])
    r.run()
    check(bystander.poll() is None and f"names process {bystander.pid}, which is not mirrek" in r.text,
          "a stale watchdog pid file signals nobody")
    check(not os.path.exists(f"{T}/mirrek/mirrek.pid"), "stale pid file removed")
    bystander.kill()
    check(not os.path.exists("/etc/varnok.conf") and "/etc/varnok.conf removed" in r.text, "configuration removed")
    check(not os.path.exists("/etc/rc.d/init.d/varnok.init") and not os.path.lexists("/etc/rc.d/rc0.d/K30varnok"),
          "init script and links removed")
    check(read("/etc/inetd.conf").startswith("pop3\tstream"), "pop3 line restored")
    check("the old submission command" in read("/usr/sbin/drommel") and not os.path.exists("/usr/sbin/drommel_old"),
          "old submission command restored")
    check(os.path.exists("/etc/rc.d/init.d/drommel.init"), "old daemon's init script restored")
    check(read("/etc/rc.d/rc.local").endswith(f"\n# {T}/mirrek/mr_start.sh\n"), "start line commented out")
    check(mode_owner("/etc/rc.d/rc.local")[0] == 0o755, "rc.local keeps its mode")
    check(os.path.isfile(f"{T}/keskel") and os.path.isdir(DROP), "installed directories left in place")
    check(f"     keskel files:    {T}\n" in r.text and "\nRemoval complete\n" in r.text, "closing lines")

    # A second remove finds nothing left and says so for the configuration file.
    r2 = Wizard(dist, "remove2", [(" Enter option (1,2,3,4)  [1] ? ", "3"),
                                  ("Do you want to do that before we remove KESKEL [no]", "no"),
                                  ("Shall I attempt to uncomment the POP3 or SMTP lines [no]", "no"),
                                  ("startup lines from /etc/rc.d/rc.local [yes]", "yes")])
    r2.run()
    check("Error: \nError removing /etc/varnok.conf" in r2.text and "varnok.init removed" not in r2.text,
          "second remove:\n" + r2.text[-2000:])
    print("ok")


main()

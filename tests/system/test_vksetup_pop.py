"""The setup wizard with a POP3-only distribution, then its upgrade to the full suite.

The host has no init-script directory, so the start lines go into rc.local.
The install's dialogue takes a second pass ("change any of your answers"):
what the first pass chose (external authentication, user limits, manager
names) must leave no trace.  Then the full distribution arrives and the
upgrade turns the POP3-only installation into a full one: it runs the whole
install dialogue, comments out the old start line and appends the
watchdog's.  The namespace and the private system paths are those of
test_vksetup.py (wizard_env).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, read
from wizard_env import (HOST, Wizard, distribution, enter_namespace, mode_owner, private_system,
                        stored_password_file, system_files)

enter_namespace(__file__)

T = "/tmp/vk/varnok"
K = T  # the POP3 server stays where the full suite will be
DROP = "/tmp/vk/drop"
BINS = "/tmp/vk/bins"
POP_FILES = ["keskel", "tanvik", "pondet", "hvauth", "holvet", "ks_conf.tpl", "lists.dat", "fixinetd.sh",
             "vksetup", "drommel"]


def settings(path="/etc/varnok.conf"):
    return [l for l in read(path).splitlines() if l and not l.startswith("#")]


def main():
    if not private_system():
        print("private /usr and /var need overlay mounts that take writes (real root): skipped")
        return
    system_files(DROP, init_dir=False)
    os.makedirs("/tmp/vk", exist_ok=True)
    dist = distribution(names=POP_FILES)

    w = Wizard(dist, "install", [
        (" Enter option (1,2,3,4)  [1] ? ", "1"),
        ("Check drop files belong to group mail", "yes"),
        ("Where shall we install the KESKEL server []", ["/tmp/vk/kes kel", K]),
        ("Where shall we install the KESKEL server [" + K + "]", ""),
        ("Where should I store the KESKEL/TOLMAR work files [/var/varnok]", K + "/work"),
        ("Where should I store the KESKEL/TOLMAR work files", ""),
        ("What is the MAIN (first) email domain", ""),
        ("Path for mail drop files", DROP),
        ("Do you want to store these in the same directories as drop files [yes]", "no"),
        ("Path for user bin directories", BINS),
        ("What type of hashing should KESKEL use [2]", ["-1", "0"]),
        ("What type of authentication should KESKEL use", ["External", "Unix_User"]),
        ("Path and name for authentication executable to use [" + K + "/hvauth]", ""),
        ("Do you want to place limits on user access to the KESKEL mail server [no]", ["yes", "no"]),
        ("Wildcard of usernames to accept connections from [*]", ""),
        ("Wildcard of IP numbers to accept connections from  [*]", "10.*"),
        ("Wildcard of IP names to accept connections from [no ip name check]", ""),
        ("Password for manager control of KESKEL", "Pop-pass-1"),
        ("Limit from-address for manager control to  [*]", ["my.domain.*", "*"]),
        ("Do you want to change any of your answers [no]", ["yes", "no"]),
        ("Shall I comment out the current POP3 entries in inetd.conf [yes]", "yes"),
        ("Shall I append startup lines for KESKEL to /etc/rc.d/rc.local [yes]", "yes"),
        ("Shall I start KESKEL now [yes]", "no"),
    ])
    out = w.run()
    check(sum("Where shall we install the KESKEL server" in p for p in w.asked) == 3, "blank path asked again")
    check(sum("What type of hashing" in p for p in w.asked) == 3, "negative hash level asked again")
    got = settings()
    for want in (f"keskel_path {K}", f"work_path {K}/work", f"log_path {K}/work", f"drop_path {DROP}",
                 f"bin_path {BINS}", "authent_method unix_user", "manager_ip_address 127.0.0.1,*",
                 "hash_spool 0", "check_gid mail", "pop_port 110"):
        check(want in got, f"line {want!r} missing: {got}")
    for key in ("authent_process", "authent_domain", "valid_users", "user_ip_address", "manager_ip_name",
                "lookup_names", "tolmar_path", "sysadmin", "host_domain", "gateway", "forward_from_ip",
                "brusk_path", "mirrek_path", "auth_allow"):
        check(not any(l.split()[0] == key for l in got), f"POP3-only, second pass: no {key} line: {got}")
    check(mode_owner(BINS)[0] == 0o770, "bin directory made 0770")
    check(read(f"{K}/work/vexpass.dat") == stored_password_file("Pop-pass-1"), "manager password stored")
    rc = read("/etc/rc.d/rc.local")
    check(rc.endswith(f"#\tStartup the KESKEL mail server\n{K}/keskel_start.sh\n"), f"rc.local start line:\n{rc}")
    check("Cant open /etc/rc.d/init.d/varnok.init" in out and "Remember to place these lines" not in out,
          "rc.local in place of the init script")
    check(read("/etc/inetd.conf").startswith("#pop3\t"), "pop3 line commented out")
    for p in ("keskel", "tanvik", "pondet", "hvauth", "holvet"):
        check(os.path.isfile(f"{K}/{p}"), f"{p} installed")
    check(os.path.isfile("/usr/bin/pondet") and not os.path.exists("/usr/bin/cavrel"), "POP3 clients only")
    check("the old submission command" in read("/usr/sbin/drommel") and not os.path.exists("/usr/sbin/drommel_old"),
          "POP3-only: no stub")
    check(not os.path.exists(f"{K}/keskel.wat") and not os.path.exists("/usr/local/varnok/keskel.wat"),
          "POP3-only: no watch files")

    # The older installation kept its manager password in the file.
    os.unlink(f"{K}/work/vexpass.dat")
    with open("/etc/varnok.conf", "a") as f:
        f.write("manager_password Pop-pass-1\n")
    distribution(dist)  # the full distribution arrives
    u = Wizard(dist, "upgrade", [
        (" Enter option (1,2,3,4)  [2] ? ", "2"),
        ("I presume you want to upgrade from keskel to varnok/keskel/brusk [yes]", "yes"),
        ("Where shall we install the TOLMAR server [/usr/local/varnok]", T),
        ("Where shall we install the BRUSK server", ""),
        ("Where shall we install the KESKEL server", ""),
        ("Where should I store the KESKEL/TOLMAR work files", ""),
        ("Directory for MIRREK files", ""),
        ("What is the MAIN (first) email domain", ""),
        (f"email address for system administrator [admin@{HOST}]", ""),
        ("Another local domain for email", ""),
        ("Path for mail drop files", ""),
        ("Do you want to store these in the same directories as drop files [yes]", "yes"),
        ("What type of hashing should KESKEL use [2]", ""),
        ("What type of authentication should TOLMAR/KESKEL/BRUSK use", "Unix_User"),
        ("Should we use a gateway when sending email to external users [no]", "yes"),
        ("Enter ip number or local name of gateway machine [1.2.3.4]", "10.0.0.1"),
        ("Wildcard of IP Addresses to accept relay connections from", ""),
        ("Do you want to place limits on user access", "no"),
        ("Password for manager control of TOLMAR/KESKEL/BRUSK", "Full-pass-2"),
        ("Limit from-address for manager control to  [*]", ""),
        ("Do you want to change any of your answers [no]", "no"),
        ("Shall I comment out the current POP3 or SMTP entries in inetd.conf [yes]", "yes"),
        ("Shall I rename /usr/sbin/drommel as /usr/sbin/drommel_old and replace it with a stub [yes]", "yes"),
        ("Shall I append startup lines for TOLMAR/KESKEL/BRUSK to /etc/rc.d/rc.local [yes]", "yes"),
        ("Shall I start TOLMAR/KESKEL/BRUSK now [yes]", "no"),
    ])
    out = u.run()
    check("Spawn (" + K + "/pondet -i /etc/varnok.conf shutdown 10)" in out, "the POP3 server told to stop")
    check("TOLMAR/KESKEL already installed" not in out, "no already-installed question")
    got = settings()
    for want in (f"tolmar_path {T}", f"keskel_path {T}", "gateway * 10.0.0.1", f"brusk_path {T}/brusk",
                 f"host_domain {HOST}"):
        check(want in got, f"line {want!r} missing: {got}")
    check(read(f"{T}/work/vexpass.dat") == stored_password_file("Full-pass-2"), "new manager password stored")
    conf = read("/etc/varnok.conf")
    check("Pop-pass-1" not in conf and "Full-pass-2" not in conf, "no password in the configuration")
    rc = read("/etc/rc.d/rc.local")
    check(f"# {K}/keskel_start.sh\n" in rc, f"old start line commented out:\n{rc}")
    check(rc.endswith(f"#\tStartup the MIRREK process\nrm -f {T}/mirrek/*.pid\n{T}/mirrek/mr_start.sh\n"),
          f"watchdog start lines appended:\n{rc}")
    check(mode_owner("/etc/rc.d/rc.local")[0] == 0o755, "rc.local keeps its mode")
    check(read(f"{T}/mirrek/tolmar.wat").startswith(f"exec {T}/vk_start.sh\n"), "watch files written")
    print("ok")


main()

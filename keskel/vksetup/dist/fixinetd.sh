#!/bin/sh
# fixinetd.sh - make the running inetd read /etc/inetd.conf again.
# The setup wizard runs it after changing that file.  inetd is signalled
# through its own pid file; without one, nothing is sent.
for pidfile in /var/run/inetd.pid /run/inetd.pid; do
    if [ -r "$pidfile" ]; then
        pid=$(head -n 1 "$pidfile" | tr -cd '0-9')
        if [ -n "$pid" ] && [ "$pid" -gt 1 ]; then
            kill -HUP "$pid" && echo "inetd (pid $pid) told to reload"
            exit 0
        fi
    fi
done
echo "no inetd pid file found: restart inetd by hand if it runs"
exit 0

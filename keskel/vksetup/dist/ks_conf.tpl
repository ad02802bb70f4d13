# ---------------- POP3 server (keskel) settings ----------------
# The setup wizard writes the paths, access lists and authentication
# settings above; these are the POP3 server's other common settings.

# Port the POP3 server listens on
pop_port 110

# Seconds an idle POP3 connection stays open
pop_timeout 600

# POP3 sessions served at once
max_sessions 200

# Size of the POP3 server's log before it is rotated (bytes)
max_log_size 3000000

# How often the POP3 server writes a status line to its log
log_status 600


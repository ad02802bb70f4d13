# ---------------- SMTP server (tolmar) settings ----------------
# The setup wizard writes the paths, local domains, gateways and relay
# settings above; these are the SMTP server's other common settings.

# Port the SMTP server listens on
smtp_port 25

# Free disk space (megabytes) below which mail is refused for a while
min_space 10


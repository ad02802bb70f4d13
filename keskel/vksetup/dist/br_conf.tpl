# ---------------- List server (brusk) settings ----------------
# The list definitions are in lists.dat in brusk_path.

# Logging level of the list server, one of debug, info or error
brusk_log_level info


"""Password check against a shadow entry of a test user.

Runs inside tests/sandbox, whose /etc is a private copy, so the test may add a
user with useradd/chpasswd; the unit test binary does the check itself.
"""
import os
import subprocess
import sys

build = os.environ.get("VARNOK_BUILD", "")
binary = os.path.join(build, "tests", "store_auth_test")
if not os.path.exists(binary):
    print("store_auth_test not built; nothing to do")
    sys.exit(0)
env = dict(os.environ, VARNOK_STORE_SANDBOX="1")
r = subprocess.run([binary, "--gtest_filter=AuthTest.ShadowEntryOfATestUser"],
                   env=env, capture_output=True, text=True, timeout=120)
print(r.stdout)
print(r.stderr, file=sys.stderr)
sys.exit(r.returncode)

"""Whether the tests run under a user-mode emulator (scripts/test-arm64 sets QORVEX_EMULATED).

    @needs_faketime
    def test_make_demo_...(): ...

faketime preloads libfaketime into the processes it starts; an interpreter that
qemu-user emulates does not take the host's copy, and with the arm64 copy its
sleeps fail (EINVAL), so what runs on faketime's clock is left to native runs.
"""
import os

import pytest

EMULATED = bool(os.environ.get("QORVEX_EMULATED"))

needs_faketime = pytest.mark.skipif(
    EMULATED, reason="faketime (libfaketime) cannot drive an interpreter emulated by qemu-user")

# The emulated interpreter's prefix is its sysroot folder, so the install folders it
# reports lie there, not under the machine's /usr.
needs_native_prefix = pytest.mark.skipif(
    EMULATED, reason="the emulated interpreter's install folders lie in its sysroot, not under /usr")

# Filled in with the certlist dialog's tests.

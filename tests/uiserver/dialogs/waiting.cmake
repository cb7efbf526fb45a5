# Filled in with the waiting dialog's tests.

# Filled in with the changepin dialog's tests.

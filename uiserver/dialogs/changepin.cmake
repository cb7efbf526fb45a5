# Filled in with the changepin dialog.

# Filled in with the certlist dialog.

# Filled in with the waiting dialog.

# The key derivation shared by the token manager and the simulated key: an
# object library, compiled into each of them with its own algorithm functions.
add_library(kqkeyderivation OBJECT ${CMAKE_CURRENT_LIST_DIR}/KeyDerivation.cpp)
kq_sanitize(kqkeyderivation)

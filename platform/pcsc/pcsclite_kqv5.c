/*
 * libpcsclite_kqv5.so: the installation's PC/SC client library, a stand-in
 * that carries no code of its own. It depends on the system's
 * libpcsclite.so.1, so whoever loads it by this name and looks up an SCard
 * function through its handle reaches the system library's.
 */
typedef int kq_pcsclite_stand_in_has_no_code;

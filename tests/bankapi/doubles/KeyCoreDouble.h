// Control names of the token-manager double (libkeycore.so under
// tests/bankapi). A test reaches them in the copy the library under test
// loaded: dlopen(<that path>, RTLD_NOLOAD), then dlsym (KeyCoreDoubleControl).
//
// The double keeps a list of scripted keys, each on a slot id with a serial
// number, the result its external authentication gives and a device type,
// and a journal of the calls that reach it ("NDOpen 2", "KQReadSN 2",
// "NDTransmit 2 80760000 00", ...).
// Every export it does not script answers 0x54.
//
// When the environment names a file in KCD_EVENTS_FILE, the double appends
// "load <path>" when it is loaded and "unload <path>" when it goes, so a test
// sees which copy was opened and closed in which order.
#pragma once

#include <cstddef>

#define KCD_API extern "C" __attribute__((visibility("default")))

/// Forgets keys, forced results and the journal.
KCD_API void kcd_reset();
/// Adds a key; slots are listed in the order they were added.
KCD_API void kcd_add_key(unsigned long slotId, const char* serial, unsigned long externAuthResult,
                         unsigned long devType);
/// The reader name NDGetSlotName gives for @p slotId (default "KQ Double <slot>").
KCD_API void kcd_set_slot_name(unsigned long slotId, const char* name);
/// What every NDTransmit to the key on @p slotId answers: @p data (without
/// the status word) and the status word @p sw. Until set, 0x6D00 and no data.
KCD_API void kcd_set_transmit_answer(unsigned long slotId, const unsigned char* data, size_t length,
                                     unsigned long sw);
/// Makes the named function answer @p result (0: scripted behaviour again).
KCD_API void kcd_force_result(const char* function, unsigned long result);
/// The journal, one call per line ("\n" after each), into @p out.
KCD_API void kcd_journal(char* out, size_t size);
KCD_API void kcd_clear_journal();
/// The language the last KQSetUIAndDevLanguage set on slot @p slotId (0: none).
KCD_API int kcd_language(unsigned long slotId);
/// Handles open now.
KCD_API int kcd_open_handles();

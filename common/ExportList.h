// Views of an export list.
//
// Every plain-C surface (a library's exports, a card-type module's slot
// table, the token manager's callback table) is written once, in a list file
// `<surface>.def` beside the code that implements it. Each entry is one macro
// call with the contract comment above it:
//
//     /// Takes exclusive use of the key (nested calls count), with busy retry.
//     KQ_FUNCTION(unsigned long, KQK_BeginTransaction, (unsigned long hToken))
//
// The list file has no include guard: a reader defines KQ_FUNCTION (and the
// other entry macros the list documents at its top) as the view it needs,
// includes the list, and the list undefines them again at its end. The views
// below are the ones every surface needs:
//
//   public header   KQ_FUNCTION(r, n, a) -> the prototype, with the library's
//                                           visibility macro
//   binder header   KQ_DECLARE_PFN, KQ_DECLARE_POINTER
//   binder unit     KQ_DEFINE_POINTER, KQ_BIND_ENTRY (the name table, in list
//                                           order: the order names resolve in)
//   implementation  KQ_CHECK_EXPORT (the definition's type is the listed one)
//   version script  cmake/version-script.in through kq_exports_from_list()
//
// Arguments travel as one parenthesised group, so types with commas inside
// need no care: KQ_FUNCTION(void, LogA, (const char* tag, int, int, const char*, ...)).
#pragma once

#include <type_traits>

/// `typedef r (*PFN_n) a;` — the binder's pointer type of entry @p n.
#define KQ_DECLARE_PFN(r, n, a) typedef r(*PFN_##n) a;

/// `extern PFN_n n;` — the binder's pointer of entry @p n (hidden, like every
/// binding pointer: the library it binds exports a function of that name).
#define KQ_DECLARE_POINTER(r, n, a) extern PFN_##n n;

/// The pointer's definition, null until bound.
#define KQ_DEFINE_POINTER(r, n, a) PFN_##n n = nullptr;

/// One row of the binder's name table (see LibBinding.h).
#define KQ_BIND_ENTRY(r, n, a) KQ_BOUND_NAME(n),

/// Fails the build when the definition of @p n does not have the listed type
/// (a drifted definition is a second overload, and `&::n` no longer names
/// one function).
#define KQ_CHECK_EXPORT(r, n, a)                                                    \
    static_assert(std::is_same_v<decltype(&::n), r(*) a>,                           \
                  #n ": the definition does not match its export list entry");

/// An entry a view leaves out.
#define KQ_SKIP_ENTRY(...)

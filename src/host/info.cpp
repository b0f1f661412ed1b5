/*
 * Reports the library's version and how it was built to R as one named list. The preprocessor
 * settles the compiler, optimization, assertion and fortify texts when this source is compiled,
 * and dokav_info only copies them into R strings, so each call gives the same answer.
 */
#include <cstdio>

#include "dokav.h"
#include "host/host.h"
#include "host/routines.h"

// Two steps are needed because # does not expand its argument: DK_STR(__GNUC__) becomes a number
// such as "13", where DK_STR2(__GNUC__) would give "__GNUC__".
#define DK_STR2(x) #x
#define DK_STR(x) DK_STR2(x)

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it must be tested first or it would be reported as gcc.
#define DK_COMPILER \
  "clang " DK_STR(__clang_major__) "." DK_STR(__clang_minor__) "." DK_STR(__clang_patchlevel__)
#elif defined(__GNUC__)
#define DK_COMPILER \
  "gcc " DK_STR(__GNUC__) "." DK_STR(__GNUC_MINOR__) "." DK_STR(__GNUC_PATCHLEVEL__)
#else
#define DK_COMPILER "unknown"
#endif

#ifdef __OPTIMIZE__
#define DK_OPTIMIZED "true"
#else
#define DK_OPTIMIZED "false"
#endif

#ifdef NDEBUG
#define DK_NDEBUG "true"
#else
#define DK_NDEBUG "false"
#endif

#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
#define DK_FORTIFY DK_STR(_FORTIFY_SOURCE)
#else
#define DK_FORTIFY "0"
#endif

extern "C" SEXP dokav_info(void) {
  // The empty name ends the list for Rf_mkNamed; the slot numbers below follow this order.
  static const char *names[] = {"version",       "version_major",
                                "version_minor", "version_patch",
                                "dofast",        "endian",
                                "compiler",      "build",
                                ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(DOKAV_VERSION));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(DOKAV_VERSION_MAJOR));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(DOKAV_VERSION_MINOR));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(DOKAV_VERSION_PATCH));
  SET_VECTOR_ELT(out, 4, Rf_mkString(DOKAV_VERSION));
  SET_VECTOR_ELT(out, 5, Rf_mkString("little"));
  SET_VECTOR_ELT(out, 6, Rf_mkString(DK_COMPILER));

  static const char *build_names[] = {"c_standard", "optimized", "ndebug",
                                      "fortify_source", ""};
  SEXP build = Rf_mkNamed(STRSXP, build_names);
  SET_VECTOR_ELT(out, 7, build);  // stored, hence protected, before filling
  char std_text[32];
  // The text is the value of __cplusplus, so a C++17 build gives "201703".
  std::snprintf(std_text, sizeof std_text, "%ld", (long)__cplusplus);
  SET_STRING_ELT(build, 0, Rf_mkChar(std_text));
  SET_STRING_ELT(build, 1, Rf_mkChar(DK_OPTIMIZED));
  SET_STRING_ELT(build, 2, Rf_mkChar(DK_NDEBUG));
  SET_STRING_ELT(build, 3, Rf_mkChar(DK_FORTIFY));
  UNPROTECT(1);
  return out;
}

/*
 * Hands R the table of .Call routines when the library is loaded, then closes the other ways of
 * reaching native symbols.
 */
#include <R_ext/Rdynload.h>

#include "host/host.h"
#include "host/routines.h"

// n must equal the routine's parameter count, because R checks calls against it.
#define DK_ROUTINE(name, n) {#name, (DL_FUNC)&name, n}

// Registration order is part of the interface: working routines first,
// then the probes.
static const R_CallMethodDef dk_call_table[] = {
    DK_ROUTINE(dokav_info, 0),
    DK_ROUTINE(dokav_test_status_string, 1),
    DK_ROUTINE(dokav_test_rw, 3),
    DK_ROUTINE(dokav_test_rw_write, 3),
    DK_ROUTINE(dokav_test_cursor, 2),
    DK_ROUTINE(dokav_test_buf_put, 4),
    DK_ROUTINE(dokav_test_rw_u128, 2),
    DK_ROUTINE(dokav_test_rw_uint, 3),
    DK_ROUTINE(dokav_test_type_info, 1),
    {NULL, NULL, 0}};

extern "C" void R_init_dokav(DllInfo *dll) {
  R_registerRoutines(dll, NULL, dk_call_table, NULL, NULL);
  // Only registered routines can be found, and the next call makes R code name them by symbol
  // object, not by string.
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

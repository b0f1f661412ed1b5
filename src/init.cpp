// The library's entry point: R calls R_init_dokav when it loads the shared
// library. It sits at the top of src/ as R expects of a package's sources.
#include <R_ext/Rdynload.h>

#include "host/host.h"
#include "host/routines.h"

// The table follows routines.def line for line, so its order (the first
// fifty first) is the order written there.
static const R_CallMethodDef dk_call_table[] = {
#define DK_CALL(name, nargs) {#name, (DL_FUNC)&name, nargs},
#include "host/routines.def"
#undef DK_CALL
    {NULL, NULL, 0}};

extern "C" void R_init_dokav(DllInfo *dll) {
  R_registerRoutines(dll, NULL, dk_call_table, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  dk_mmap_init(dll);
}

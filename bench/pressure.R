# Buffers dropped without dk_take(): 200 cycles of create / put 100 MB /
# drop, each run in a fresh child R so that its peak resident memory
# (VmHWM) is its own. Run with `make bench-pressure`; set DOKAV_LIB to a
# library holding another build of dokav to compare with it (DOKAV_THIS
# replaces ./.lib for this one).
cycles <- as.integer(Sys.getenv("CYCLES", "200"))
child <- sprintf('
  library(dokav)
  x <- rep(as.raw(0:255), length.out = 1e8)
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(%d)) {
    b <- dk_buffer()
    dk_put_raw(b, x)
    rm(b)
  }
  el <- proc.time()[["elapsed"]] - t0
  hwm <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  kb <- as.numeric(gsub("[^0-9]", "", hwm))
  cat(sprintf("%%.0f %%.2f\\n", kb / 1024, el))
', cycles)
script <- tempfile(fileext = ".R")
writeLines(child, script)
run <- function(lib) {
  out <- system2(file.path(R.home("bin"), "Rscript"), script,
                 env = paste0("R_LIBS=", lib), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}
libs <- c(this = Sys.getenv("DOKAV_THIS", file.path(getwd(), ".lib")))
if (nzchar(Sys.getenv("DOKAV_LIB"))) libs <- c(libs, other = Sys.getenv("DOKAV_LIB"))
cat(sprintf("%d cycles of create / put 100 MB / drop (load: %s)\n", cycles,
            paste(readLines("/proc/loadavg"), collapse = "")))
for (nm in names(libs)) {
  r <- run(libs[[nm]])
  cat(sprintf("%-6s peak resident %5.0f MB, %6.2f s\n", nm, r[1], r[2]))
}

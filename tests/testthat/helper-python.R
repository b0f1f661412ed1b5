# Python as an independent oracle: struct, zlib, wave and numpy write the
# files the format tests read. Debian's interpreter carries numpy; the one
# first on PATH may not.
py_find <- function(modules = character()) {
  cands <- unique(c(Sys.which(c("python3", "python")), "/usr/bin/python3"))
  cands <- cands[nzchar(cands) & file.exists(cands)]
  probe <- paste(c("import sys", sprintf("import %s", c("struct", modules))), collapse = "; ")
  for (p in cands) {
    ok <- suppressWarnings(system2(p, c("-c", shQuote(probe)), stdout = FALSE, stderr = FALSE))
    if (identical(ok, 0L)) return(unname(p))
  }
  ""
}

skip_without_python <- function(modules = character()) {
  py <- py_find(modules)
  if (!nzchar(py))
    skip(sprintf("no Python interpreter with %s", paste(c("struct", modules), collapse = ", ")))
  py
}

# Runs `code` with the interpreter `py` and the arguments given (paths);
# fails the test with Python's message when it fails.
py_run <- function(py, code, ...) {
  f <- tempfile(fileext = ".py")
  on.exit(unlink(f))
  writeLines(code, f)
  out <- suppressWarnings(system2(py, c(f, vapply(c(...), shQuote, "")), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status"))) stop("python failed:\n", paste(out, collapse = "\n"))
  out
}

read_raw <- function(path) readBin(path, "raw", file.size(path))
read_f64 <- function(path) readBin(path, "double", file.size(path) / 8, size = 8, endian = "little")

# Checks for the scalar arguments of the exported functions: sizes,
# counts, offsets, flags and choices. Every function refuses the same bad
# value with the same error, of class `dokav_error_invalid`, raised with
# the exported function's call. They sit on every small call, so each is a
# handful of primitive tests and nothing more.

# A whole number from `min` to `max`, given as one non-NA integer or
# double (not a string, logical, raw or complex value). Returns it as a
# double. `null` is what NULL stands for (NULL refused when it is NULL
# itself). `call` is the call to report, by default the caller's.
arg_whole <- function(x, name, fn, min = 0, max = 2^53, null = NULL, call = NULL) {
  if (is.null(x) && !is.null(null)) return(null)
  if ((is.double(x) || is.integer(x)) && length(x) == 1L && !is.na(x) &&
      x >= min && x <= max && x == trunc(x) && is.null(attr(x, "class")))
    return(as.double(x))
  arg_refuse(name, fn, "whole", c(min, max, !is.null(null)), call)
}


# TRUE or FALSE, as base R reads a flag: one non-NA logical or number
# (0 is FALSE, anything else TRUE).
arg_flag <- function(x, name, fn, call = NULL) {
  if ((is.logical(x) || is.double(x) || is.integer(x)) && length(x) == 1L && !is.na(x))
    return(x != 0)
  arg_refuse(name, fn, "flag", call = call)
}

# One of `choices`, written in full (the full vector of choices, as a
# missing argument gives it, picks the first). No prefix matching: with
# "integer" taken for "integer64", a choice added later could change what
# a call already written means.
arg_choice <- function(x, choices, name, fn, call = NULL) {
  if (is.character(x) && !anyNA(x)) {
    if (length(x) == 1L) {
      i <- match(x, choices)
      if (!is.na(i)) return(choices[[i]])
    } else if (identical(x, choices)) {
      return(choices[[1L]])
    }
  }
  arg_refuse(name, fn, "choice", choices, call)
}

# `want` and `detail` as dokav_fail_arg takes them: "whole" with c(min,
# max, NULL allowed), "flag", "choice" with the choices, "text" with the
# words; the refusal is worded natively, as the routines' own refusals.
arg_refuse <- function(name, fn, want, detail = NULL, call = NULL) {
  if (is.null(call)) call <- sys.call(-2)
  fail_raise(.Call(dokav_fail_arg, name, want, detail), call = call)
}

# A number as messages and progress bars write it: a whole number in full
# (100000, never 1e+05; 2^63 as 9223372036854775808), any other with the
# fewest digits (15 or 17) that read back as the same double.
fmt_num <- function(v) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || is.infinite(v)) return(format(v))
  v <- as.double(v)
  if (v == trunc(v) && abs(v) < 1e22) return(sprintf("%.0f", v))
  s <- format(v, digits = 15)
  if (as.numeric(s) != v) s <- format(v, digits = 17)
  s
}

# A refused value as a message writes it: text as it is, a number by fmt_num().
fmt_value <- function(v) if (is.character(v)) v else fmt_num(v)

`%||%` <- function(a, b) if (is.null(a)) b else a

# The encodings of sN fields and string puts, in argument order.
string_encodings <- c("UTF-8", "latin1", "bytes", "unchecked")

# The refusal of bytes `x` that are not a raw vector, worded as the
# routines word it: a buffer given in their place is told how to get its
# bytes. `want` is what `x` must be, "a raw vector" by default.
raw_words <- function(x, want = NULL) {
  attr(.Call(dokav_fail_arg, "x", "raw", list(x, want)), "message", exact = TRUE)
}

# The `dokav.hugepages` option as the flag the native routines take: large
# fresh results are prepared for their first write unless it is FALSE.
opt_hugepages <- function() !isFALSE(getOption("dokav.hugepages"))

# Progress bars ----------------------------------------------------------
#
# A bar is drawn by the cli package, when it is installed, for `progress =
# TRUE`; `progress = NULL` (every default) asks progress_default(). Bars go
# to the console only: while knitr knits a document nothing is drawn unless
# the call itself says TRUE, as a bar's redraws would land in the output.

# TRUE, FALSE or NULL for the default below.
arg_progress <- function(x, fn, call = NULL) {
  if (is.null(x)) return(progress_default(fn, call))
  if ((is.logical(x) || is.double(x) || is.integer(x)) && length(x) == 1L && !is.na(x))
    return(x != 0)
  arg_refuse("progress", fn, "text", "TRUE, FALSE or NULL", if (is.null(call)) sys.call(-1) else call)
}

# The default: options(dokav.progress = FALSE) turns bars off and TRUE on
# (outside knitr); unset, they follow whether the session is interactive by
# the rule rlang::is_interactive() applies, without needing rlang: the
# option `rlang_interactive` when set, otherwise not while knitr knits, an
# R Markdown notebook runs in RStudio or testthat runs tests, otherwise
# interactive().
progress_default <- function(fn = "progress", call = NULL) {
  opt <- getOption("dokav.progress")
  if (!is.null(opt) && !(is.logical(opt) && length(opt) == 1L && !is.na(opt)))
    dk_abort("DK_ERR_INVALID", "option `dokav.progress` must be TRUE, FALSE or NULL", call = call)
  if (isFALSE(opt) || isTRUE(getOption("knitr.in.progress"))) return(FALSE)
  if (isTRUE(opt)) return(TRUE)
  session_interactive()
}

session_interactive <- function() {
  opt <- getOption("rlang_interactive")
  if (!is.null(opt)) return(isTRUE(opt))
  if (isTRUE(getOption("rstudio.notebook.executing"))) return(FALSE)
  if (identical(Sys.getenv("TESTTHAT"), "true")) return(FALSE)
  interactive()
}

# A count as a bar writes it: in full, with thousands separated
# (1,000,000 records; cli's own formats would show 1e+06).
fmt_records <- function(v) formatC(as.double(v), format = "f", digits = 0, big.mark = ",")

# Starts a bar counting records out of `total` (NA when unknown: a spinner
# instead) when `show` is TRUE and cli is there; returns its id or NULL.
# `envir` is the frame whose exit ends the bar, or NULL for a bar that
# outlives the call that starts it (a reader pulled chunk by chunk), which
# then ends with progress_done().
records_bar <- function(what, total, envir, show = TRUE) {
  if (!show || !requireNamespace("cli", quietly = TRUE)) return(NULL)
  unknown <- is.na(total) || is.infinite(total)
  fmt <- if (unknown)
    "{cli::pb_spin} {cli::pb_name}{fmt_records(cli::pb_current)} records | {cli::pb_elapsed}"
  else
    "{cli::pb_name}{fmt_records(cli::pb_current)}/{fmt_records(cli::pb_total)} records {cli::pb_bar} {cli::pb_percent} | ETA: {cli::pb_eta}"
  own <- !is.null(envir)
  # the format is evaluated in the bar's frame, which must see fmt_records()
  if (!own) envir <- new.env(parent = environment(records_bar))
  cli::cli_progress_bar(what, total = if (unknown) NA else total, format = fmt,
                        .envir = envir, .auto_close = own, current = own)
}

progress_set <- function(bar, n) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar, set = n, force = FALSE)
  invisible()
}

progress_done <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  invisible()
}

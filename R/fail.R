#' @useDynLib dokav, .registration = TRUE
NULL

# Native routines return a status value (a string of class "dokav_status")
# instead of raising; the wrappers turn it into a classed R error here.

is_status <- function(x) inherits(x, "dokav_status")

# Lower-case kind of a status name: "DK_ERR_RANGE" -> "range",
# "DOKAV_ERR_ENCODING" -> "encoding".
status_kind <- function(name) tolower(sub("^(DK|DOKAV)_ERR_", "", name))

#' Errors raised by dokav
#'
#' Every dokav function signals failures as R errors of class
#' `c("dokav_error_<kind>", "dokav_error", "error", "condition")`, where
#' `<kind>` is one of `invalid`, `eof`, `range`, `memory`, `limit`, `spec`,
#' `na`, `encoding`, `corrupt`, `changed`, `file` or `package` (a suggested
#' package is missing; the condition's `package` names it). Some errors carry
#' a second kind after the first: a serialization stream that ends early is
#' `c("dokav_error_eof", "dokav_error_corrupt", ...)`, and a buffer changed
#' by other code while a call was writing it is
#' `c("dokav_error_changed", "dokav_error_invalid", ...)`. The condition
#' carries the native status name (`status`, e.g. `"DK_ERR_RANGE"`) and,
#' where known, the `index` of the offending element, record or frame
#' and the `field`, the position of the offending field in the layout
#' (padding fields included) or of the part in [dk_bitfield_make()], both
#' counted from 1 as in the message, the field's `field_name`, the
#' `position` (the byte of a layout string where parsing failed, or the
#' element of an `offset` vector that failed, also counted from 1; for a
#' write past the end of a buffer or a failing file read, the byte offset,
#' counted from 0 as `at` and `offset` are given) and the `size` a buffer
#' would have needed.
#'
#' The condition's call is the call written by the user, and the message
#' starts with the fault itself: the call already names the function
#' (`Error in dk_pack(x, lay) : value 300 does not fit ...`). When one
#' dokav function runs another (as [dk_read_chunks()] reads through
#' [dk_chunk_next()], or [dk_write_records()] packs with [dk_pack()]), the
#' call is the outer one, and an error raised in the user's own callback
#' (the `fun` of [dk_read_chunks()]) has the call made there.
#'
#' @seealso [dokav-package] for where to start; [tryCatch()] and
#'   [conditionCall()] for handling conditions.
#' @name dokav_error
#' @examples
#' e <- tryCatch(dk_pack(list(qty = 300), "qty:u8"), dokav_error = function(e) e)
#' class(e)
#' conditionMessage(e)
#' e$index
NULL

# `also` adds kinds after the first, for errors that belong to two. The
# native failure record counts fields from 0, as the layout table does;
# the condition counts them from 1, as its index and the messages do.
dk_abort <- function(status, message, call = NULL, ..., also = NULL,
                     position = attr(status, "position")) {
  name <- as.character(unclass(status))[1]
  kind <- status_kind(name)
  field <- attr(status, "field")
  cnd <- structure(
    class = c(paste0("dokav_error_", c(kind, also)), "dokav_error", "error", "condition"),
    list(message = message, call = call, status = name,
         index = if (!is.null(attr(status, "index"))) attr(status, "index") + 1,
         field = if (!is.null(field)) field + 1L,
         position = position, size = attr(status, "size"), ...))
  dk_raise(cnd)
}

# Every dokav error leaves through here. Exported functions call each
# other (dk_read_chunks() pulls chunks with dk_chunk_next(), writers pack
# with dk_pack()), so the call a routine has at hand may be one the user
# never wrote: the condition gets the user's call instead.
dk_raise <- function(cnd) {
  at <- user_call()
  if (!is.null(at)) cnd$call <- at$call
  stop(cnd)
}

# The innermost call of an exported function made from code outside the
# package (the console, a user's function, a callback such as the `fun`
# of dk_read_chunks()), with the function's name; NULL when there is none.
user_call <- function() {
  ns <- topenv()
  exports <- export_table(ns)
  parents <- sys.parents()
  for (i in rev(seq_along(parents))) {
    f <- sys.function(i)
    if (!identical(environment(f), ns)) next
    k <- match(TRUE, vapply(exports, identical, NA, f))
    if (is.na(k)) next
    caller <- if (parents[i] == 0L) globalenv() else sys.frame(parents[i])
    if (!identical(topenv(caller), ns))
      return(list(call = sys.call(i), name = names(exports)[k]))
  }
  NULL
}

# The exported functions by name, looked up once per session.
export_table <- local({
  table <- NULL
  function(ns) {
    if (is.null(table)) {
      nm <- sort(getNamespaceExports(ns))
      table <<- mget(nm, envir = ns)
    }
    table
  }
})

# Raises a status value as its condition: kinds from `kind`, words from
# `message` and the fields from `cnd_fields`, all filled natively where the
# failure was found; `...` adds fields only R knows (a `path`, the
# `records` read).
fail_raise <- function(res, call = NULL, ...) {
  msg <- attr(res, "message", exact = TRUE)
  f <- attr(res, "cnd_fields", exact = TRUE)
  # A status value made without words (the bare values of the exported C
  # status helpers) still says what it knows.
  if (is.null(msg)) {
    name <- as.character(unclass(res))[1]
    return(dk_abort(res, attr(res, "detail", exact = TRUE) %||% name, call = call, ...))
  }
  cnd <- structure(
    class = c(paste0("dokav_error_", attr(res, "kind")), "dokav_error", "error", "condition"),
    c(list(message = msg, call = call, status = f$status, index = f$index, field = f$field,
           position = f$position, size = f$size),
      if (!is.null(f$field_name)) list(field_name = f$field_name), list(...)))
  dk_raise(cnd)
}

# Returns `res` unless it is a status value, which it raises. The
# functions users call many times on small data (dk_put(), dk_unpack(),
# the buffer functions) test `is.character(res)` inline instead: a call
# of this function costs more than the routine itself there.
dk_check <- function(res, call = NULL, ...) {
  if (!is_status(res)) return(res)
  fail_raise(res, call, ...)
}

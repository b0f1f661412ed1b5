#' Record layouts
#'
#' Parses a layout string into a table of fields. A layout describes one
#' fixed-size binary record as typed fields separated by blanks or commas:
#' `"ts:i64 price:f64 qty:i32 side:u8"`. Each field is an optional
#' `name:`, a type, an optional element count `[n]` and an optional byte
#' order suffix `.le` or `.be`. Types: `u8 i8 u16 i16 u32 i32 u64 i64 u128
#' i128` (unsigned and signed integers), `f16 bf16 f32 f64` (floats), `c64
#' c128` (complex), `bool`, `bN` (N opaque bytes), `sN` (a string in N bytes,
#' zero padded) and `xN` (N bytes of padding). An `sN` field is read as a C
#' string, up to its first zero byte: bytes after it are not returned, so
#' `"x\0y"` reads as `"x"` and packs back as `x` and zeros. A `bN` field gives
#' its bytes exactly (a raw vector per record); use it for fields whose
#' bytes must round-trip. A leading `>` makes every
#' field big-endian, `<` or `=` little-endian. Field names must differ from
#' each other (unnamed fields are called `V1`, `V2`, ... after their
#' position in the layout, and those names count too).
#'
#' Values and fields: integer fields hold a value exactly or refuse it (an
#' error naming the field and record). Floats round to nearest, ties to
#' even; `f16` and `bf16` round in two steps, through f32, as numpy's
#' `float16(float32(x))` does (`1 + 2^-11 + 2^-30` gives 0x3C00). A finite
#' value beyond a float type's range becomes `Inf` or `-Inf`, as IEEE
#' conversion does: "a value that does not fit is an error" holds for
#' integer fields only. Signalling NaNs come back quiet (the quiet bit is
#' set; sign and payload are kept). A `u64` value at or above 2^63 cannot be
#' read as an R value in either `int64` mode of [dk_unpack()]; reading the
#' field as `i64` gives its two's-complement bits.
#'
#' The object holds the parsed field table in native memory, so functions
#' given a layout object use it without parsing again. A layout string is
#' parsed once and kept in a small cache of recently used layouts. A layout
#' object saved with [saveRDS()] and read back is parsed again from its
#' string on first use.
#'
#' A layout object is one thing: every function reads its fields from the
#' parsed table, never from the R-side copies in the object. An object
#' whose parts were changed after `dk_layout()` made it (its `spec`,
#' `fields`, `record_size` or `align` no longer agree with each other) is
#' refused with a `dokav_error_invalid` error; make the layout again
#' instead.
#'
#' @param spec A layout string.
#' @param big Default byte order: `TRUE` for big-endian fields (a prefix in
#'   `spec` overrides it).
#' @param align Place every field at its natural alignment, as a C compiler
#'   would lay out the equivalent struct?
#' @return An object of class `dk_layout`: a list with `spec`, `fields` (a
#'   data frame with one row per field: `name`, `type`, `count`, `size`,
#'   `offset`, `big`), `record_size` and `align`. Layout objects can be
#'   passed wherever a layout string is accepted.
#' @family record functions
#' @export
#' @examples
#' dk_layout("ts:i64 price:f64 qty:i32 side:u8")
#' dk_layout("a:u8 b:u32 c:u16", align = TRUE)
#' dk_layout(">id:u16 xyz:f32[3] name:s8")
dk_layout <- function(spec, big = FALSE, align = FALSE) {
  if (inherits(spec, "dk_layout")) return(spec)
  big <- arg_flag(big, "big", "dk_layout()")
  if (!is.character(spec) || length(spec) != 1L || is.na(spec))
    dk_abort("DK_ERR_INVALID", "`spec` must be a single non-missing string", call = sys.call())
  eff <- if (big && !grepl("^[[:space:]]*[<>=]", spec)) paste0(">", spec) else spec
  # through the cache: a layout made from a string used before is not
  # parsed again, and its handle is the one the string finds
  p <- dk_check(.Call(dokav_layout_new, eff, align))
  align <- align != 0
  fields <- data.frame(name = p$name, type = p$type, count = p$count,
                       size = p$size, offset = p$offset, big = p$big,
                       stringsAsFactors = FALSE, row.names = NULL)
  structure(list(spec = eff, fields = fields, record_size = p$record_size,
                 align = align, ptr = p$ptr),
            class = "dk_layout")
}

#' @export
print.dk_layout <- function(x, ...) {
  cat(sprintf("<dk_layout: %d field%s, %d bytes per record%s>\n", nrow(x$fields),
              if (nrow(x$fields) == 1) "" else "s", x$record_size,
              if (x$align) ", aligned" else ""))
  f <- x$fields
  f$name[is.na(f$name)] <- ""
  f$big <- ifelse(is.na(f$big), "", ifelse(f$big, "big", "little"))
  names(f)[names(f) == "big"] <- "order"
  print(f, row.names = FALSE)
  invisible(x)
}

# The element type table, one element per type in the native table's
# order: name, width, align, the R column it becomes (NA for padding),
# code, byte-order unit, run (b, s, x), integer bits and signedness, the
# missing-value pattern ("int_min", "real" or NA) and the Arrow format of
# one element. Read once, at first use.
dk_types <- function() {
  if (is.null(the$types)) the$types <- .Call(dokav_types)
  the$types
}

# One fact of the types named by `type` (a character vector).
type_fact <- function(type, what) {
  t <- dk_types()
  t[[what]][match(type, t$name)]
}

# Integer types (not bool) of at most `bits` bits, as the native side's
# dk_type_is_int() reads the table.
type_is_int <- function(type, bits) {
  b <- type_fact(type, "bits")
  !is.na(b) & b > 0L & b <= bits & !type_fact(type, "column") %in% "logical"
}

the <- new.env(parent = emptyenv())

# The one resolver of a layout argument, used by every function that
# takes one: a string (parsed through the native cache), a dk_layout
# object or a parsed handle, as the parsed layout: `ptr`, the handle every
# routine takes (so nothing is parsed again), `spec` and `align`, per field
# its name (NA when unnamed), type name, element count, size, offset and
# `big`, and `record_size`. Everything comes from the parsed handle, never
# from an object's R-side copies; an object whose copies no longer agree
# with its handle (changed after dk_layout()) is refused, as is a
# malformed layout, both raised for `fn`.
layout_fields <- function(layout, align, fn, call) {
  # An object carries its own flag; the argument counts for strings only.
  dk_check(.Call(dokav_layout_resolve, layout, if (is.character(layout)) align else FALSE), call)
}

# A field's type as written in a layout: "u8", "s6", "f32[3]".
field_type_label <- function(p, k) {
  tn <- p$type[k]
  if (type_fact(tn, "run")) paste0(tn, p$size[k])
  else if (p$count[k] > 1) sprintf("%s[%d]", tn, p$count[k]) else tn
}

# "`qty` (u8)" for a named field, "2 (u8)" for an unnamed one; k is the
# 0-based field position.
field_label <- function(p, k) {
  nm <- p$name[k + 1]
  tn <- field_type_label(p, k + 1)
  if (is.na(nm)) sprintf("%d (%s)", k + 1, tn) else sprintf("`%s` (%s)", nm, tn)
}

# The names fields go by: a field's own name, or `V<k>` after its
# position for an unnamed one, as dk_unpack() names its columns. The
# layout parser refuses a name that clashes with one of these.
field_names <- function(p) {
  nm <- p$name
  unnamed <- is.na(nm)
  nm[unnamed] <- paste0("V", seq_along(nm))[unnamed]
  nm
}

# The one resolver of a field argument: the 1-based position of the field
# called `name` in the parsed layout `p`, or NA when none is.
field_index <- function(p, name) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) return(NA_integer_)
  match(name, field_names(p))
}

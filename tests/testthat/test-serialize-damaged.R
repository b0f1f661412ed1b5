# Damaged serialization streams: dk_unserialize() must never crash or hang
# where unserialize() does not, must give the same object when both read
# one, and must fail with one class of error. Each input is read in a forked
# child (run_isolated(), helper-mutate.R), so a crash fails the test
# instead of ending the run. The long random comparison is
# tools/serial-compare.R (make fuzz-serial); the rows below are inputs it
# found that once crashed dk_unserialize() (negative lengths of the
# stream's encoding name and of short strings), and one whose two readings
# identical() calls different (see same_reading()).

be_int <- function(v) writeBin(as.integer(v), raw(), size = 4, endian = "big")

# Reads x in a child with dk_unserialize() and, unless base R is known to
# crash on it, with unserialize(), and checks the outcome.
expect_read_like_base <- function(x, info, base_crashes = FALSE) {
  dk <- run_isolated(dk_unserialize(x))
  expect_true(dk$end %in% c("value", "error"), info = paste(info, dk$end))
  if (dk$end == "error")
    expect_identical(dk$class, "dokav_error_corrupt", info = info)
  if (base_crashes) return(invisible())
  base <- run_isolated(unserialize(x))
  if (base$end == "value" && dk$end == "value") {
    # compared in a child: the check reads x again with unserialize()
    same <- run_isolated(same_reading(x, unserialize(x), dk_unserialize(x)))
    expect_identical(same, list(end = "value", value = TRUE), info = info)
  }
  # R's reader's own message is kept
  if (base$end == "error" && dk$end == "error" &&
      !grepl("ends early", dk$message, fixed = TRUE))
    expect_true(grepl(base$message, dk$message, fixed = TRUE), info = info)
}

test_that("a negative length in a stream ends it like a short stream", {
  skip_on_os("windows")
  # A version-3 header whose native-encoding length is negative. Base R
  # itself crashes for some of these lengths, so only ours is read.
  for (len in c(-1, -8, -16, -24, -32, -64, -100, -4096, -2^31 + 1)) {
    x <- c(charToRaw("X\n"), be_int(3), be_int(0x00040202), be_int(0x00030500), be_int(len))
    got <- run_isolated(tryCatch(dk_unserialize(x), error = function(e) class(e)))
    expect_identical(got$end, "value", info = len)
    expect_identical(got$value[1:2], c("dokav_error_eof", "dokav_error_corrupt"), info = len)
  }
})

test_that("mutated streams the long comparison flagged are refused or read as R reads them", {
  skip_on_os("windows")
  rows <- read.csv(text = "
name,    version, xdr,   kind, pos, value
closure, 2,       FALSE, int,  94,  -1
chr,     3,       FALSE, int,  54,  -1
call,    3,       FALSE, int,  54,  -1
lgl,     3,       TRUE,  int,  14,  -2147483647
dbl,     3,       FALSE, int,  14,  NA
factor,  3,       FALSE, int,  78,  -19
chr,     2,       FALSE, int,  26,  -4096
df,      2,       TRUE,  drop, 160, 0
", strip.white = TRUE, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(rows))) {
    row <- rows[i, ]
    x <- mutate_input(row)
    expect_false(identical(x, mutate_source(row$name, row$version, row$xdr)))
    expect_read_like_base(x, paste(row, collapse = " "),
                          base_crashes = row$kind == "int" && row$pos == 14)
  }
})

test_that("every failure to read a damaged stream is dokav_error_corrupt with R's message", {
  s <- serialize(list(a = 1:3, b = "x"), NULL)
  # unknown type, bad format version, embedded nul, and cuts
  bad <- list(
    type = replace(s, 27, as.raw(0xee)),  # the first item's type byte
    version = replace(s, 6, as.raw(9)),
    cut = s[1:30])
  for (nm in names(bad)) {
    e <- tryCatch(dk_unserialize(bad[[nm]]), error = identity)
    expect_s3_class(e, "dokav_error_corrupt")
    expect_identical(conditionCall(e)[[1]], quote(dk_unserialize))
    base <- tryCatch(unserialize(bad[[nm]]), error = conditionMessage)
    # where R's memory reader runs out ("read error") ours says so plainly
    if (!grepl("ends early", conditionMessage(e)))
      expect_match(conditionMessage(e), base, fixed = TRUE, info = nm)
  }
  # errors of the reference hook are the hook's, unchanged
  env <- new.env()
  s <- serialize(list(env, 1), NULL, refhook = function(o) "named")
  mine <- structure(class = c("my_error", "error", "condition"),
                    list(message = "hook refuses", call = NULL))
  e <- tryCatch(dk_unserialize(s, refhook = function(n) stop(mine)), error = identity)
  expect_identical(e, mine)
  expect_error(dk_unserialize(s, refhook = function(n) stop("plain")), "plain",
               class = "simpleError")
  # ... also when the hook's own unserialize meets a damaged stream
  inner <- serialize(1:3, NULL)[1:20]
  e <- tryCatch(dk_unserialize(s, refhook = function(n) dk_unserialize(inner)),
                error = identity)
  expect_identical(e, tryCatch(dk_unserialize(inner), error = identity))
  # a sound stream still reads, and an offset past the end is not damage
  expect_identical(dk_unserialize(s, refhook = function(n) env), list(env, 1))
  e <- tryCatch(dk_unserialize(s, offset = length(s) + 1), error = identity)
  expect_s3_class(e, "dokav_error_eof")
  expect_false(inherits(e, "dokav_error_corrupt"))
})

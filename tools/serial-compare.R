# Reads damaged serialization streams with unserialize() and with
# dk_unserialize() and compares the outcomes. Every input runs in a forked
# child, so a crash or hang is recorded, not suffered.
#
#   Rscript tools/serial-compare.R [inputs] [seed] [out.csv]
#
# Fails (exit status 1) when dk_unserialize() crashes or hangs where
# unserialize() does not, when both return values that are not the same
# (identical(), or for objects identical() cannot compare, the same
# serialization: see same_reading() in tests/testthat/helper-mutate.R),
# or when it fails with an error that is not a dokav_error. The rows of
# such inputs (see tests/testthat/helper-mutate.R) go to out.csv, ready to
# become test cases; so do inputs where the two disagree in a way that is
# allowed (one returns a value, the other refuses), marked as such.
args <- commandArgs(trailingOnly = TRUE)
inputs <- if (length(args) >= 1) as.integer(args[[1]]) else 2000L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
out <- if (length(args) >= 3) args[[3]] else "serial-compare.csv"

suppressPackageStartupMessages(library(dokav))
source(file.path("tests", "testthat", "helper-mutate.R"))

set.seed(seed)
grid <- expand.grid(name = names(mutate_corpus()), version = 2:3,
                    xdr = c(TRUE, FALSE), stringsAsFactors = FALSE)
rows <- do.call(rbind, lapply(seq_len(inputs), function(i) {
  g <- grid[sample.int(nrow(grid), 1), ]
  mutate_draw(g$name, g$version, g$xdr)
}))

outcome <- function(r) {
  if (r$end == "error") paste0("error:", r$class) else r$end
}

# Both readers in one child; only when that child dies is each run alone,
# to tell whose crash it was.
compare_one <- function(row) {
  x <- mutate_input(row)
  both <- run_isolated({
    base <- tryCatch(list(end = "value", value = unserialize(x)),
                     error = function(e) list(end = "error", class = error_kind(e),
                                              message = conditionMessage(e)))
    dk <- tryCatch(list(end = "value", value = dk_unserialize(x)),
                   error = function(e) list(end = "error", class = error_kind(e),
                                            message = conditionMessage(e)))
    list(base = outcome(base), dk = outcome(dk),
         same = base$end != "value" || dk$end != "value" ||
           same_reading(x, base$value, dk$value),
         message = if (dk$end == "error") dk$message else "")
  })
  if (both$end == "value") return(both$value)
  base <- run_isolated(unserialize(x))
  dk <- run_isolated(dk_unserialize(x))
  list(base = outcome(base), dk = outcome(dk), same = TRUE,
       message = if (dk$end == "error") dk$message else "")
}

verdict <- function(r) {
  base_bad <- r$base %in% c("crash", "hang")
  if (r$dk %in% c("crash", "hang") && !base_bad) return("FAULT: dk_unserialize() died")
  if (!r$same) return("FAULT: different values")
  if (startsWith(r$dk, "error:") && r$dk != "error:dokav_error_corrupt")
    return("FAULT: unclassed error")
  if (r$dk == "value" && r$base != "value") return("note: only dk_unserialize() returned a value")
  if (r$base == "value" && r$dk != "value") return("note: only unserialize() returned a value")
  if (base_bad) return("note: unserialize() died")
  "ok"
}

t0 <- Sys.time()
res <- lapply(seq_len(nrow(rows)), function(i) {
  r <- compare_one(rows[i, ])
  v <- verdict(r)
  if (startsWith(v, "FAULT") && !identical(v, "FAULT: unclassed error"))
    message(sprintf("input %d: %s (%s %s %s %s %s %s)", i, v, rows$name[i], rows$version[i],
                    rows$xdr[i], rows$kind[i], rows$pos[i], rows$value[i]))
  if (i %% 250 == 0) message(sprintf("%d of %d", i, nrow(rows)))
  data.frame(rows[i, ], base = r$base, dk = r$dk, same = r$same,
             verdict = v, message = r$message, stringsAsFactors = FALSE)
})
res <- do.call(rbind, res)
cat(sprintf("%d inputs (seed %d) in %.0f s\n", nrow(res), seed,
            as.numeric(Sys.time() - t0, units = "secs")))
print(table(base = res$base, dk = res$dk))
print(table(res$verdict))
flagged <- res[res$verdict != "ok", ]
utils::write.csv(flagged, out, row.names = FALSE)
cat(sprintf("%d flagged rows written to %s\n", nrow(flagged), out))
quit(status = if (any(startsWith(res$verdict, "FAULT"))) 1L else 0L)

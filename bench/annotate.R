# How dk_annotate() and dk_diff_fields() scale: the same request at 2e4
# and 2e5 records. Work in proportion to the input gives a ratio near 10
# for dk_diff_fields() and near 1 for dk_annotate() (which lays out only
# the records its bounded output can reach); a ratio near 100 means the
# work went quadratic again. Runs alone too: Rscript bench/annotate.R
suppressPackageStartupMessages(library(dokav))

median_time <- function(expr, times = 5) {
  e <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(times), function(i) {
    invisible(gc())
    system.time(eval(e, env))[["elapsed"]]
  }, 0))
}

lay <- dk_layout("id:u32 price:f64 qty:i32 side:u8 x3")
sizes <- c(2e4, 2e5)
data <- lapply(sizes, function(n) {
  a <- dk_pack(list(id = seq_len(n), price = seq_len(n) / 7, qty = seq_len(n) %% 1000L,
                    side = seq_len(n) %% 2L), lay)
  b <- a
  # every record changes in its price's lowest byte and in its side
  at <- (seq_len(n) - 1) * lay$record_size
  b[at + 5] <- xor(b[at + 5], as.raw(1))
  b[at + 17] <- xor(b[at + 17], as.raw(1))
  list(n = n, a = a, b = b)
})

report <- function(label, t) {
  cat(sprintf("%-48s %8.1f ms at %s, %8.1f ms at %s: ratio %5.2f\n", label,
              1000 * t[1], format(sizes[1], scientific = FALSE),
              1000 * t[2], format(sizes[2], scientific = FALSE), t[2] / t[1]))
}

t <- vapply(data, function(d) median_time(
  format(dk_annotate(d$a, lay, records = seq_len(d$n)), colour = FALSE)), 0)
report("dk_annotate() of every record, printed", t)
# one run at the larger size first, so R's heap has grown to hold its
# strings before either size is timed
invisible(dk_diff_fields(data[[2]]$a, data[[2]]$b, lay))
t <- vapply(data, function(d) median_time(dk_diff_fields(d$a, d$b, lay), times = 3), 0)
report("dk_diff_fields(), every record changed", t)

# Layout parsing should be linear in the string. Two views: the full
# routine (which also builds the R columns, so R's allocator and collector
# weigh in at 100,000 fields) and the scan alone, timed through a layout
# whose last byte is wrong so that only the field table is allocated.
ns <- asNamespace("dokav")
parse <- function(spec) .Call(ns$dokav_layout_parse, spec, FALSE, TRUE)
# the probe would also check names for repeats, which is quadratic
scan_only <- function(spec) .Call(ns$dokav_layout_parse, spec, FALSE, TRUE)
make_spec <- function(k) {
  types <- c("u8", "i16.be", "f64", "u32[3]", "s12", "bf16", "c64", "x3")[(seq_len(k) - 1) %% 8 + 1]
  paste0(ifelse(types == "x3", "", paste0("field_", seq_len(k), ":")), types,
         collapse = " ")
}
s1k <- make_spec(1000)
s100k <- make_spec(100000)
bad1k <- paste(s1k, ";")
bad100k <- paste(s100k, ";")
stopifnot(length(parse(s100k)$type) == 100000,
          attr(scan_only(bad100k), "position") == nchar(bad100k) - 1)

per_field <- function(expr, k, filter_gc) {
  m <- bench::mark(exprs = list(substitute(expr)), env = parent.frame(),
                   iterations = 30, filter_gc = filter_gc, check = FALSE)
  as.numeric(m$median) * 1e9 / k
}
for (k in c(1000, 100000)) {
  s <- if (k == 1000) s1k else s100k
  bad <- if (k == 1000) bad1k else bad100k
  dk_compare(sprintf("parse %d fields vs strsplit", k), parse(s),
             strsplit(s, " ", fixed = TRUE), peer_name = "strsplit")
  cat(sprintf("  %6d fields, %7d bytes: routine %6.1f ns/field (%6.1f without GC runs), scan %5.1f ns/field\n",
              k, nchar(s), per_field(parse(s), k, FALSE), per_field(parse(s), k, TRUE),
              per_field(scan_only(bad), k, TRUE)))
}
dk_compare("scan 100,000 fields once vs 1,000 fields 100 times", scan_only(bad100k),
           for (i in 1:100) scan_only(bad1k), peer_name = "100 x 1,000 fields",
           target = 0.8)

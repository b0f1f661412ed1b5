# Binary files into engines: a large file of 21-byte records to a Parquet
# dataset (dk_write_parquet()) and into a DuckDB table through the Arrow
# stream (dk_write_adbc()), each against what an R user would otherwise
# run, side by side in this run:
#   - Parquet: the same writer (nanoparquet, same schema and options)
#     writing the same rows from data frames already in memory;
#   - DuckDB: as.data.frame() of each chunk + a DBI write (DBI over ADBC
#     with the adbi package, to the same DuckDB library).
# Peak resident memory growth is read from /proc/self/status.
#   make bench BENCH=engines     (DOKAV_BENCH_GB sets the file's size, default 4;
#   DOKAV_BENCH_PARTS picks among "parquet", "duckdb" and "peers", default all)
lay <- "ts:i64 price:f64 qty:i32 side:u8"
rs <- 21
chunk <- 1e6
gb <- as.numeric(Sys.getenv("DOKAV_BENCH_GB", "4"))
parts <- strsplit(Sys.getenv("DOKAV_BENCH_PARTS", "parquet,duckdb,peers"), ",")[[1]]

for (p in c("nanoparquet", "bit64")) if (!requireNamespace(p, quietly = TRUE))
  stop("bench/engines.R needs the ", p, " package (make test-deps installs it)")

# Elapsed and CPU seconds (user + system, this process and its threads) of
# `expr`. With eight engineers on two cores the elapsed time depends on
# their load from one minute to the next; the CPU time much less so, and
# ratios are given for both.
timed <- function(expr) {
  invisible(gc())
  st <- system.time(force(expr))
  list(time = st[["elapsed"]], cpu = st[["user.self"]] + st[["sys.self"]], sys = st[["sys.self"]])
}
line <- function(label, g, n, extra = "")
  cat(sprintf("  %-50s %7.1f s (cpu %6.1f s) %6.2f M rows/s%s\n", label, g$time, g$cpu,
              n / g$time / 1e6, extra))

cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
cat(sprintf("free space in %s: %.0f GB\n", tempdir(),
            as.numeric(system2("df", c("--output=avail", "-B1G", tempdir()), stdout = TRUE)[2])))

# ---- the file: four distinct chunks of records, repeated ----------------
records <- function(n, seed) {
  set.seed(seed)
  list(ts = as.double(sample.int(1e9, n, TRUE)) * 1e6, price = round(runif(n, 1, 500), 2),
       qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
}
distinct <- lapply(1:4, function(s) dk_pack(records(chunk, s), lay))
reps <- ceiling(gb * 1e9 / (chunk * rs))
big <- tempfile(fileext = ".bin")
con <- file(big, "wb")
for (i in seq_len(reps)) writeBin(distinct[[(i - 1) %% 4 + 1]], con)
close(con)
total <- reps * chunk
cat(sprintf("file: %.2f GB, %s records of %d bytes\n", file.size(big) / 1e9,
            format(total, big.mark = ","), rs))
invisible(dk_read_chunks(big, lay, function(cols) NULL, chunk = chunk, progress = FALSE))

# ---- Parquet dataset -----------------------------------------------------
if ("parquet" %in% parts) {
cat("Parquet dataset (nanoparquet, snappy, one file per 1e6 records)\n")
dir <- tempfile()
g <- peak_growth(res <- dk_write_parquet(big, lay, dir, chunk = chunk, progress = FALSE))
stopifnot(sum(res$records) == total)
out_gb <- sum(file.size(res$file)) / 1e9
line("dk_write_parquet(file)", g, total,
     sprintf("  peak RSS growth %.1f MB (target <= 300: %s)%s; %.2f GB written",
             g$peak, if (g$peak <= 300) "met" else "MISSED",
             if (g$exact) "" else " [peak not resettable]", out_gb))
# second run: the output files replaced, the process's memory reused
g2 <- peak_growth(dk_write_parquet(big, lay, dir, chunk = chunk, overwrite = TRUE, progress = FALSE))
line("dk_write_parquet(file), second run", g2, total,
     sprintf("  peak RSS growth %.1f MB", g2$peak))
unlink(dir, recursive = TRUE)

# The peer: the same writer, schema and options from data frames already
# in memory (the four distinct chunks as dk_write_parquet() hands them over).
plan <- dokav:::parquet_plan(dk_layout(lay), FALSE, "UTF-8", "bench", NULL)
frames <- lapply(distinct, function(b)
  dokav:::parquet_frame(dk_unpack(b, plan$spec, int64 = "integer64", na_ok = TRUE), plan,
                        FALSE, 0, stop))
dir2 <- tempfile()
dir.create(dir2)
peer <- timed(for (i in seq_len(reps))
  dokav:::parquet_write_file(frames[[(i - 1) %% 4 + 1]],
                             file.path(dir2, sprintf("part-%05d.parquet", i - 1)),
                             plan$schema, "snappy"))
unlink(dir2, recursive = TRUE)
line("nanoparquet::write_parquet(data frames in memory)", peer, total)
ratio <- function(a, b, target = NULL)
  sprintf("%.2f%s", a / b, if (is.null(target)) "" else
          sprintf(" (target <= %s: %s)", target, if (a / b <= target) "met" else "MISSED"))
cat(sprintf("  ratio to the in-memory writer: elapsed %s, second run %s; cpu %s, second run %s\n",
            ratio(g$time, peer$time, 1.3), ratio(g2$time, peer$time), ratio(g$cpu, peer$cpu, 1.3),
            ratio(g2$cpu, peer$cpu)))

# Where the time goes: the decode alone (the chunked reader with the
# writer's decode layout), the conversion to the writer's data frames,
# and the writer (the peer above).
dec <- timed(dk_read_chunks(big, plan$spec, function(cols) NULL, chunk = chunk,
                            int64 = "integer64", na_ok = TRUE, progress = FALSE))
cols1 <- dk_unpack(distinct[[1]], plan$spec, int64 = "integer64", na_ok = TRUE)
conv <- timed(for (i in 1:20) dokav:::parquet_frame(cols1, plan, FALSE, 0, stop))
cat(sprintf("  where the time goes (cpu s): read + decode %.1f (of which system %.1f), conversion %.1f, writer %.1f; sum %.1f, measured %.1f\n",
            dec$cpu, dec$sys, conv$cpu / 20 * reps, peer$cpu, dec$cpu + conv$cpu / 20 * reps + peer$cpu, g$cpu))
rm(frames, cols1)
}

# ---- DuckDB table through the Arrow stream -------------------------------
so <- Sys.getenv("DOKAV_DUCKDB_LIB", file.path(".lib", "duckdb", "node_modules", "@duckdb",
                                                "node-bindings-linux-x64", "libduckdb.so"))
if (!"duckdb" %in% parts) {
  NULL
} else if (!file.exists(so) || !requireNamespace("adbcdrivermanager", quietly = TRUE)) {
  cat("DuckDB: skipped (make test-deps fetches libduckdb.so and adbcdrivermanager)\n")
} else {
  cat("DuckDB table (libduckdb.so through ADBC, file-backed database)\n")
  duck <- function() {
    dbfile <- tempfile(fileext = ".duckdb")
    drv <- adbcdrivermanager::adbc_driver(so, entrypoint = "duckdb_adbc_init")
    db <- adbcdrivermanager::adbc_database_init(drv, path = dbfile)
    con <- adbcdrivermanager::adbc_connection_init(db)
    # DuckDB's buffer pool counts in this process's memory: keep it small
    # (at 256MB the process grew by 419 MB over 4 GB of records)
    adbcdrivermanager::execute_adbc(con, "SET memory_limit = '64MB'")
    list(con = con, db = db, file = dbfile)
  }
  close_duck <- function(d) {
    adbcdrivermanager::adbc_connection_release(d$con)
    adbcdrivermanager::adbc_database_release(d$db)
    unlink(c(d$file, paste0(d$file, ".wal")))
  }
  d <- duck()
  g <- peak_growth(dk_write_adbc(big, lay, d$con, "recs", progress = FALSE))
  n_got <- as.data.frame(adbcdrivermanager::read_adbc(d$con, "SELECT count(*)::DOUBLE AS n FROM recs"))$n
  stopifnot(n_got == total)
  line("dk_write_adbc(file) -> DuckDB", g, total,
       sprintf("  peak RSS growth %.1f MB (target <= 300: %s)", g$peak,
               if (g$peak <= 300) "met" else "MISSED"))
  close_duck(d)
  # the decode into Arrow batches alone, the stream read by no engine
  dec <- timed({
    s <- dk_arrow_stream(big, lay)
    while (!is.null(b <- s$get_next())) NULL
  })
  cat(sprintf("  where the time goes (cpu s): read + decode into Arrow %.1f, DuckDB's ingestion %.1f\n",
              dec$cpu, g$cpu - dec$cpu))
  ours <- g
  if ("peers" %in% parts) {
    # The peers: each chunk as a data frame (as.data.frame() of the
    # columns), written by ADBC's own data frame ingestion over the whole
    # file, and by DBI (the adbi package) over the first 2e6 records only:
    # it runs at about 1e4 rows/s here.
    d <- duck()
    first <- TRUE
    g <- peak_growth(dk_read_chunks(big, lay, function(cols) {
      adbcdrivermanager::write_adbc(as.data.frame(cols), d$con, "recs",
                                    mode = if (first) "create" else "append")
      first <<- FALSE
      NULL
    }, chunk = 65536, progress = FALSE))
    line("as.data.frame() + write_adbc(), per chunk", g, total, sprintf("  peak RSS growth %.1f MB", g$peak))
    cat(sprintf("  ratio dk_write_adbc / (as.data.frame + write_adbc): elapsed %.2f, cpu %.2f\n",
                ours$time / g$time, ours$cpu / g$cpu))
    close_duck(d)
    if (requireNamespace("adbi", quietly = TRUE) && requireNamespace("DBI", quietly = TRUE)) {
      dbfile <- tempfile(fileext = ".duckdb")
      dbi <- DBI::dbConnect(adbi::adbi(adbcdrivermanager::adbc_driver(so, entrypoint = "duckdb_adbc_init")),
                            path = dbfile)
      DBI::dbExecute(dbi, "SET memory_limit = '64MB'")
      sub <- 2e6
      first <- TRUE
      g <- peak_growth(dk_read_chunks(big, lay, function(cols) {
        df <- as.data.frame(cols)
        if (first) DBI::dbWriteTable(dbi, "recs", df) else DBI::dbAppendTable(dbi, "recs", df)
        first <<- FALSE
        NULL
      }, chunk = 65536, n = sub, progress = FALSE))
      stopifnot(DBI::dbGetQuery(dbi, "SELECT count(*)::DOUBLE AS n FROM recs")$n == sub)
      line("as.data.frame() + DBI write (adbi), first 2e6 records", g, sub,
           sprintf("  peak RSS growth %.1f MB", g$peak))
      cat(sprintf("  ratio of rows/s, dk_write_adbc to DBI: %.1f\n",
                  (total / ours$time) / (sub / g$time)))
      DBI::dbDisconnect(dbi)
      unlink(c(dbfile, paste0(dbfile, ".wal")))
    } else {
      cat("  as.data.frame() + DBI: skipped (install DBI and adbi)\n")
    }
  }
}
unlink(big)
cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))

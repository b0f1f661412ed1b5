# A PostgreSQL server for the engine tests: started on first use, once per
# test run, in a directory of its own under the temporary directory, on a
# free port of 127.0.0.1 and a unix socket in that directory; stopped when
# the run ends. PostgreSQL refuses to run as root, so under root the
# server runs as the "postgres" user Debian's package creates (or
# "nobody"), which owns its directory.

pg_bin_dir <- function() {
  env <- Sys.getenv("DOKAV_PG_BIN")
  if (nzchar(env)) return(env)
  cfg <- Sys.which("pg_config")
  if (nzchar(cfg)) {
    d <- tryCatch(system2(cfg, "--bindir", stdout = TRUE, stderr = FALSE), error = function(e) "",
                  warning = function(w) "")
    if (length(d) == 1L && file.exists(file.path(d, "initdb"))) return(d)
  }
  # Debian keeps the server's programs off the PATH, one directory per version
  dirs <- Sys.glob("/usr/lib/postgresql/*/bin")
  dirs <- dirs[file.exists(file.path(dirs, "initdb"))]
  if (!length(dirs)) return("")
  ver <- as.numeric(basename(dirname(dirs)))
  dirs[order(ver, decreasing = TRUE)][1]
}

pg_state <- new.env(parent = emptyenv())

# Runs a server program, as the server's user when this is root; TRUE on
# success.
pg_run <- function(prog, args) {
  cmd <- file.path(pg_state$bin, prog)
  if (!is.null(pg_state$user)) {
    args <- c("-u", pg_state$user, "--", cmd, args)
    cmd <- "runuser"
  }
  # without a sanitizer runtime the suite may run preloaded with (initdb
  # never returns under it), and within a bound, so that a server that
  # cannot start skips its tests instead of stopping the run
  args <- c("-u", "LD_PRELOAD", "timeout", "120", cmd, args)
  cmd <- "env"
  status <- suppressWarnings(system2(cmd, args, stdout = FALSE, stderr = FALSE))
  identical(as.integer(status), 0L)
}

pg_start <- function() {
  bin <- pg_bin_dir()
  if (!nzchar(bin)) return("PostgreSQL's server programs are not installed (Debian: apt-get install postgresql)")
  pg_state$bin <- bin
  pg_state$user <- NULL
  base <- tempdir()
  if (Sys.info()[["effective_user"]] == "root") {
    user <- if (length(suppressWarnings(system2("id", "postgres", stdout = TRUE, stderr = FALSE)))) "postgres" else "nobody"
    if (!nzchar(Sys.which("runuser"))) return("runuser is missing, and the server cannot run as root")
    pg_state$user <- user
    # R's temporary directory is root's alone: the server's user could
    # not reach a directory inside it
    base <- "/tmp"
  }
  dir <- tempfile("dokav-pg-", tmpdir = base)
  dir.create(dir, mode = "0700")
  if (!is.null(pg_state$user)) system2("chown", c(pg_state$user, dir))
  pg_state$dir <- dir
  data <- file.path(dir, "data")
  if (!pg_run("initdb", c("-D", data, "-U", "dokav", "--auth=trust", "-E", "UTF8", "--no-locale")))
    return("initdb failed")
  # a port chosen at random, again if the server cannot listen on it
  for (try in 1:5) {
    port <- sample(20000:60000, 1)
    opts <- sprintf("-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off", port, dir)
    if (pg_run("pg_ctl", c("-D", data, "-l", file.path(dir, "log"), "-w", "-t", "30",
                           "-o", shQuote(opts), "start"))) {
      pg_state$port <- port
      pg_state$uri <- sprintf("postgresql://dokav@127.0.0.1:%d/postgres", port)
      return(NULL)
    }
  }
  "the server did not start (see its log)"
}

pg_stop <- function() {
  if (!is.null(pg_state$port))
    pg_run("pg_ctl", c("-D", file.path(pg_state$dir, "data"), "-m", "immediate", "-w", "stop"))
  if (!is.null(pg_state$dir)) unlink(pg_state$dir, recursive = TRUE)
  pg_state$port <- pg_state$dir <- NULL
}

# An ADBC connection to the test server, or a skip saying what is missing.
pg_connection <- function() {
  skip_if_not_installed("nanoarrow")
  skip_if_not_installed("adbcdrivermanager")
  skip_if_not_installed("adbcpostgresql")
  skip_if_not_installed("withr")
  skip_on_os("windows")
  if (is.null(pg_state$why) && is.null(pg_state$port)) {
    pg_state$why <- pg_start()
    if (is.null(pg_state$why)) withr::defer(pg_stop(), testthat::teardown_env())
    else pg_stop()
  }
  if (!is.null(pg_state$why)) skip(pg_state$why)
  db <- adbcdrivermanager::adbc_database_init(adbcpostgresql::adbcpostgresql(), uri = pg_state$uri)
  adbcdrivermanager::adbc_connection_init(db)
}

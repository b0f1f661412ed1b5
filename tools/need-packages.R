# Installs the R packages a make target needs into the project's library,
# never the site library, and says what it installs and from where.
#   Rscript tools/need-packages.R LIB [--optional] pkg[>=version] ...
# Packages come from the user's getOption("repos"); only when none is set
# (or it is the "@CRAN@" placeholder) from the main CRAN repository. A
# required package that cannot be installed fails the target; an optional
# one only says that its tests will skip.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
optional <- "--optional" %in% args
wanted <- setdiff(args[-1], "--optional")

repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
if (!length(repos)) repos <- c(CRAN = "https://cloud.r-project.org")

dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))

name <- sub(">=.*$", "", wanted)
min <- ifelse(grepl(">=", wanted, fixed = TRUE), sub("^.*>=", "", wanted), NA)
have <- vapply(seq_along(name), function(i) {
  v <- tryCatch(packageVersion(name[i], lib.loc = .libPaths()), error = function(e) NULL)
  !is.null(v) && (is.na(min[i]) || v >= min[i])
}, TRUE)
missing <- name[!have]
if (!length(missing)) quit(status = 0)

cat(sprintf("installing R package%s %s from %s into %s\n",
            if (length(missing) > 1) "s" else "", paste(missing, collapse = ", "),
            paste(repos, collapse = ", "), lib))
# Packages with their dependencies (rmarkdown brings fifteen, some with C++
# to compile) install side by side, and each compiles in parallel unless
# MAKEFLAGS says otherwise.
cores <- max(1L, min(4L, parallel::detectCores(), na.rm = TRUE))
if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = paste0("-j", cores))
res <- tryCatch({
  utils::install.packages(missing, lib = lib, repos = repos, quiet = TRUE, Ncpus = cores)
  TRUE
}, error = function(e) {
  message(conditionMessage(e))
  FALSE
})
still <- missing[!vapply(missing, function(p) {
  i <- match(p, name)
  v <- tryCatch(packageVersion(p, lib.loc = .libPaths()), error = function(e) NULL)
  !is.null(v) && (is.na(min[i]) || v >= min[i])
}, TRUE)]
if (length(still)) {
  if (optional) {
    cat(sprintf("could not install %s; the tests that need %s will skip\n",
                paste(still, collapse = ", "), if (length(still) > 1) "them" else "it"))
  } else {
    cat(sprintf("could not install %s from %s\n", paste(still, collapse = ", "),
                paste(repos, collapse = ", ")))
    quit(status = 1)
  }
}

# Set-up and entry points. `make demo` and `make test` each install what is
# missing (system packages via apt-get when run as root), install the
# package into ./.lib, then run.
R_LIB := $(CURDIR)/.lib
RSCRIPT := R_LIBS=$(R_LIB):$(R_LIBS) Rscript

.PHONY: deps test-deps engine-deps install docs demo test test-nohugepages bench check clean valgrind asan asan-install gctorture fuzz-codec fuzz-serial bench-pressure

deps:
	@missing=""; \
	command -v pkg-config >/dev/null 2>&1 || missing="$$missing pkg-config"; \
	dpkg -s libxxhash-dev >/dev/null 2>&1 || pkg-config --exists libxxhash 2>/dev/null || missing="$$missing libxxhash-dev"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) >/dev/null || exit 1; \
	  else \
	    echo "missing system packages:$$missing"; \
	    echo "install them with: sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi
	@Rscript -e 'if (!requireNamespace("testthat", quietly = TRUE)) stop("R package testthat is missing: install.packages(\"testthat\") or apt-get install r-cran-testthat")'

# The oracles some tests compare against (xxd, xxhsum, bit64): installed
# when running as root; elsewhere those tests skip and say why. cli (for
# progress bars) and nanoarrow (for the Arrow functions) come from R's
# package repository when they are missing and the library is writable.
test-deps: engine-deps
	@missing=""; \
	command -v xxd >/dev/null 2>&1 || missing="$$missing xxd"; \
	command -v xxhsum >/dev/null 2>&1 || missing="$$missing xxhash"; \
	Rscript -e 'quit(status = !requireNamespace("bit64", quietly = TRUE))' >/dev/null 2>&1 || missing="$$missing r-cran-bit64"; \
	Rscript -e 'quit(status = !requireNamespace("cli", quietly = TRUE))' >/dev/null 2>&1 || \
	  Rscript -e 'install.packages("cli", repos = "https://cloud.r-project.org", quiet = TRUE); quit(status = !requireNamespace("cli", quietly = TRUE))' >/dev/null 2>&1 || \
	  echo "could not install the R package cli; the progress bar test will skip"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing test oracles:$$missing"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) >/dev/null 2>&1 || echo "could not install$$missing; their tests will skip"; \
	  else \
	    echo "optional test oracles missing:$$missing (sudo apt-get install$$missing); their tests will skip"; \
	  fi; \
	fi
	@Rscript -e 'if (!requireNamespace("nanoarrow", quietly = TRUE)) try(install.packages("nanoarrow", repos = "https://cloud.r-project.org", quiet = TRUE), silent = TRUE); if (!requireNamespace("nanoarrow", quietly = TRUE)) message("R package nanoarrow is not installed; the Arrow tests will skip")'

# engine-deps: what the engine tests (tests/testthat/test-engine.R) read
# and write with, about a minute to fetch. The R packages nanoparquet,
# adbcdrivermanager, adbcsqlite and withr come from R's package repository
# into ./.lib when missing; DuckDB's official shared library (libduckdb.so,
# ~70 MB, from DuckDB's npm package for linux-x64) is fetched with npm
# into ./.lib/duckdb. Whatever cannot be fetched, its tests skip.
DUCKDB_NPM := @duckdb/node-bindings-linux-x64@1.5.6-r.1
DUCKDB_SO := $(R_LIB)/duckdb/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so
engine-deps:
	@mkdir -p $(R_LIB)
	@$(RSCRIPT) -e 'p <- c("nanoparquet", "adbcdrivermanager", "adbcsqlite", "withr"); p <- p[!vapply(p, requireNamespace, NA, quietly = TRUE)]; r <- getOption("repos"); if (is.null(r) || any(r == "@CRAN@")) r <- "https://cloud.r-project.org"; if (length(p)) { message("installing into ./.lib: ", paste(p, collapse = " ")); try(install.packages(p, lib = "$(R_LIB)", repos = r, quiet = TRUE), silent = TRUE) }; p <- p[!vapply(p, requireNamespace, NA, quietly = TRUE)]; if (length(p)) message("could not install ", paste(p, collapse = " "), "; the engine tests that need them will skip")'
	@if [ ! -f "$(DUCKDB_SO)" ]; then \
	  if command -v npm >/dev/null 2>&1; then \
	    echo "fetching DuckDB's shared library ($(DUCKDB_NPM)) into ./.lib/duckdb"; \
	    npm install --prefix "$(R_LIB)/duckdb" --no-save --no-audit --no-fund "$(DUCKDB_NPM)" >/dev/null 2>&1 || \
	      echo "could not fetch DuckDB's shared library; the DuckDB tests will skip"; \
	  else \
	    echo "npm is missing (Debian: apt-get install npm); the DuckDB tests will skip"; \
	  fi; \
	fi

install: deps
	@mkdir -p $(R_LIB)
	@R CMD INSTALL --no-multiarch --preclean -l $(R_LIB) . >$(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }

# docs: help pages and NAMESPACE from the roxygen comments in R/, read
# from the installed package.
docs: install
	@$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "installed")'

demo: install
	@$(RSCRIPT) inst/demo.R

test: install test-deps
	@$(RSCRIPT) tools/run-tests.R

# test-nohugepages: the suite with options(dokav.hugepages = FALSE).
test-nohugepages: install test-deps
	@DOKAV_TEST_HUGEPAGES=off $(RSCRIPT) tools/run-tests.R

bench: install engine-deps
	@Rscript -e 'for (p in c("bench", "digest", "rlang")) if (!requireNamespace(p, quietly = TRUE)) install.packages(p, repos = "https://cloud.r-project.org")'
	@$(RSCRIPT) bench/run.R $(BENCH)

# check: R CMD build, then R CMD check --as-cran on the tarball. The PDF
# manual needs LaTeX (Debian: texlive-latex-recommended, texlive-latex-extra,
# texlive-fonts-extra); without pdflatex the manual is skipped.
check: deps
	@command -v checkbashisms >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && (DEBIAN_FRONTEND=noninteractive apt-get install -y -qq devscripts >/dev/null 2>&1 || true); }
	@rm -rf /tmp/dokav-check && mkdir -p /tmp/dokav-check
	cd /tmp/dokav-check && R CMD build $(CURDIR) && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran \
	  $$(command -v pdflatex >/dev/null 2>&1 || echo --no-manual) dokav_*.tar.gz

clean:
	@./cleanup; rm -rf $(R_LIB)

# Developer checks (not run by CI).
# valgrind: the whole suite under memcheck (about 20 minutes); exit status
# 42 means memcheck errors or definite leaks, 1 failed tests. valgrind runs
# long double arithmetic in double precision, so R's parser reads a few
# decimal literals one unit in the last place off and the three tests that
# compare against such literals fail under it alone.
valgrind: install
	R_LIBS=$(R_LIB):$(R_LIBS) R -d "valgrind --error-exitcode=42 --track-origins=yes --leak-check=full --errors-for-leak-kinds=definite --suppressions=$(CURDIR)/tools/valgrind.supp" --vanilla -f tools/run-tests.R

# asan: a build with AddressSanitizer and UBSan in ./.lib-asan, the suite
# run with the sanitizer runtime preloaded.
ASAN_LIB := $(CURDIR)/.lib-asan
ASAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 R_LIBS=$(ASAN_LIB):$(R_LIBS)
asan: asan-install
	$(ASAN_ENV) Rscript tools/run-tests.R
asan-install: deps
	@mkdir -p $(ASAN_LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/sanitize/Makevars R CMD INSTALL --no-multiarch --no-test-load --preclean -l $(ASAN_LIB) . >$(ASAN_LIB)/install.log 2>&1 || { cat $(ASAN_LIB)/install.log; exit 1; }

# gctorture: every allocating routine under gctorture(TRUE), compared with
# the same call without it.
gctorture: install
	$(RSCRIPT) tools/gctorture.R

# fuzz-codec: random layouts, bytes, sizes and columns through the record
# routines in the sanitizer build, for SECONDS seconds (SEED optional).
SECONDS ?= 600
fuzz-codec: asan-install
	$(ASAN_ENV) Rscript tools/fuzz/codec_fuzz.R $(SECONDS) $(SEED)

# fuzz-serial: INPUTS mutated serialize() streams (SEED optional) read by
# unserialize() and dk_unserialize(), each in a forked child, under a 4 GB
# address-space limit; fails when dk_unserialize() crashes or hangs where
# unserialize() does not, or returns a different object. Flagged rows go to
# serial-compare.csv; the children's crash reports to serial-compare.log.
INPUTS ?= 5000
fuzz-serial: install
	ulimit -v 4000000; $(RSCRIPT) tools/serial-compare.R $(INPUTS) $(or $(SEED),1) serial-compare.csv 2>serial-compare.log; \
	  status=$$?; grep -a '^input\|inputs' serial-compare.log; exit $$status

# bench-pressure: 200 cycles of create / put 100 MB / drop in a child R,
# reporting peak resident memory and time.
bench-pressure: install
	$(RSCRIPT) bench/pressure.R

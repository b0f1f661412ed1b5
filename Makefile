# Set-up and entry points. `make demo` and `make test` each install what is
# missing (system packages via apt-get when run as root; R packages from
# getOption("repos") into ./.lib), install the package into ./.lib when its
# sources changed, then run.
R_LIB := $(CURDIR)/.lib
RSCRIPT := R_LIBS=$(R_LIB):$(R_LIBS) Rscript
NEED := $(RSCRIPT) tools/need-packages.R $(R_LIB)

.PHONY: check-bare-deps deps test-deps engine-deps install docs check-rd demo test test-nohugepages bench check check-bare install-user readme clean valgrind asan asan-install gctorture fuzz-codec fuzz-arrow fuzz-serial bench-pressure site site-check

deps:
	@missing=""; \
	command -v pkg-config >/dev/null 2>&1 || missing="$$missing pkg-config"; \
	dpkg -s libxxhash-dev >/dev/null 2>&1 || pkg-config --exists libxxhash 2>/dev/null || missing="$$missing libxxhash-dev"; \
	dpkg -s zlib1g-dev >/dev/null 2>&1 || pkg-config --exists zlib 2>/dev/null || missing="$$missing zlib1g-dev"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) >/dev/null || exit 1; \
	  else \
	    echo "missing system packages:$$missing"; \
	    echo "install them with: sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi

# The oracles some tests compare against (xxd, xxhsum, Python with numpy):
# installed when running as root; elsewhere those tests skip and say why.
# testthat, and the optional R packages the tests use (bit64, cli,
# nanoarrow, withr), are installed into ./.lib when missing.
test-deps: engine-deps
	@$(NEED) testthat
	@$(NEED) --optional bit64 cli nanoarrow withr
	@missing=""; \
	command -v xxd >/dev/null 2>&1 || missing="$$missing xxd"; \
	command -v xxhsum >/dev/null 2>&1 || missing="$$missing xxhash"; \
	/usr/bin/python3 -c "import numpy" >/dev/null 2>&1 || missing="$$missing python3-numpy"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing test oracles:$$missing"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) >/dev/null 2>&1 || echo "could not install$$missing; their tests will skip"; \
	  else \
	    echo "optional test oracles missing:$$missing (sudo apt-get install$$missing); their tests will skip"; \
	  fi; \
	fi

# engine-deps: what the engine tests (tests/testthat/test-engine.R) read
# and write with, about a minute to fetch. The R packages nanoparquet,
# adbcdrivermanager and adbcsqlite are installed into ./.lib when
# missing; DuckDB's official shared library (libduckdb.so, ~70 MB, from
# DuckDB's npm package for linux-x64) is fetched with npm into
# ./.lib/duckdb. The PostgreSQL tests start a server of their own from
# Debian's postgresql (installed when running as root; libpq-dev builds
# the adbcpostgresql driver). Whatever cannot be fetched, its tests skip.
DUCKDB_NPM := @duckdb/node-bindings-linux-x64@1.5.6-r.1
DUCKDB_SO := $(R_LIB)/duckdb/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so
engine-deps:
	@if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && \
	   ! { dpkg -s postgresql >/dev/null 2>&1 && dpkg -s libpq-dev >/dev/null 2>&1; }; then \
	  echo "installing postgresql and libpq-dev (the PostgreSQL engine tests)"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postgresql libpq-dev) >/dev/null 2>&1 || \
	    echo "could not install postgresql; the PostgreSQL tests will skip"; \
	fi
	@$(NEED) --optional 'nanoparquet>=0.4.0' adbcdrivermanager adbcsqlite
	@if pkg-config --exists libpq 2>/dev/null || command -v pg_config >/dev/null 2>&1; then \
	  $(NEED) --optional adbcpostgresql; \
	else \
	  echo "libpq is missing (Debian: apt-get install libpq-dev); the PostgreSQL tests will skip"; \
	fi
	@if [ ! -f "$(DUCKDB_SO)" ]; then \
	  if command -v npm >/dev/null 2>&1; then \
	    echo "fetching DuckDB's shared library ($(DUCKDB_NPM)) into ./.lib/duckdb"; \
	    npm install --prefix "$(R_LIB)/duckdb" --no-save --no-audit --no-fund "$(DUCKDB_NPM)" >/dev/null 2>&1 || \
	      echo "could not fetch DuckDB's shared library; the DuckDB tests will skip"; \
	  else \
	    echo "npm is missing (Debian: apt-get install npm); the DuckDB tests will skip"; \
	  fi; \
	fi

# install: the package into ./.lib, only when a source changed. Objects
# are kept between builds (a changed .cpp recompiles alone); a changed
# header recompiles everything, as R's rules do not track headers.
INSTALLED := $(R_LIB)/dokav/DESCRIPTION
PKG_SOURCES := DESCRIPTION NAMESPACE configure src/Makevars.in $(wildcard R/*.R man/*.Rd) \
	$(shell find src inst -name '*.cpp' -o -name '*.h' -o -name '*.def' -o -name '*.R' 2>/dev/null)
install: deps $(INSTALLED)
$(INSTALLED): $(PKG_SOURCES)
	@mkdir -p $(R_LIB)
	@if [ ! -f $@ ] || [ -n "$$(find src \( -name '*.h' -o -name '*.def' \) -newer $@)" ]; then ./cleanup; fi
	@echo "building dokav into $(R_LIB)"
	@R CMD INSTALL --no-multiarch -l $(R_LIB) . >$(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; rm -f $@; exit 1; }
	@touch $@

# docs: help pages and NAMESPACE from the roxygen comments in R/, read
# from the installed package, with the roxygen2 version DESCRIPTION names;
# then every page rendered as text must be free of raw markdown.
ROXYGEN_VERSION := $(shell sed -n 's/^Config\/roxygen2\/version: *//p' DESCRIPTION)
docs: install
	@$(NEED) 'roxygen2$(if $(ROXYGEN_VERSION),>=$(ROXYGEN_VERSION))'
	@$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "installed")'
	@$(MAKE) --no-print-directory check-rd

# check-rd: renders every page in man/ with tools::Rd2txt and fails on a
# line that still shows markdown (a table row, a backtick, ** or a link).
check-rd:
	@Rscript tools/check-rd.R man

# site: the pkgdown site in ./site (reference grouped by task, the guide),
# made to work offline: the scripts and stylesheets the template loads from
# CDNs are copied under site/deps/ (from the npm registry, cached in
# ./.lib/site-js, and Debian's libjs-mathjax) and a favicon is drawn.
# site-check: tests the site tools on small made-up sites, then opens the
# index, reference index and guide in headless Chromium, saves screenshots
# to site-shots/, and fails on a console error or a broken internal link.
site: install
	@$(NEED) pkgdown knitr rmarkdown
	@$(RSCRIPT) -e 'options(pkgdown.internet = FALSE); pkgdown::build_site(".", override = list(destination = "site"), install = FALSE, new_process = FALSE, preview = FALSE)'
	@python3 tools/site-offline.py site $(R_LIB)/site-js
site-check: site
	@command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || { echo "site-check needs Chromium: apt-get install chromium"; exit 1; }
	@python3 tools/site-tools-test.py
	@python3 tools/site-check.py site site-shots

demo: install
	@$(RSCRIPT) inst/demo.R

# install-user: the package as users get it, guide included: the tarball
# that R CMD build makes (knitr and rmarkdown from ./.lib, pandoc), then R
# CMD INSTALL into LIB, the user library by default (made when missing;
# R puts it on the library path only once it exists).
LIB ?= $(shell Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
install-user: deps
	@$(NEED) knitr rmarkdown
	@command -v pandoc >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && (DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pandoc >/dev/null 2>&1 || true); }
	@command -v pandoc >/dev/null 2>&1 || { echo "building the guide needs pandoc: sudo apt-get install pandoc"; exit 1; }
	@mkdir -p "$(LIB)"
	@tmp=$$(mktemp -d) && cd $$tmp && \
	  { R_LIBS=$(R_LIB):$(R_LIBS) R CMD build $(CURDIR) >build.log 2>&1 || { cat build.log; rm -rf $$tmp; exit 1; }; } && \
	  { R CMD INSTALL -l "$(LIB)" dokav_*.tar.gz >install.log 2>&1 || { cat install.log; rm -rf $$tmp; exit 1; }; } && \
	  rm -rf $$tmp && echo "dokav installed into $(LIB), with the guide: vignette(\"formats\", package = \"dokav\")"

# readme: README.md knitted from README.Rmd, in a new temporary directory
# (its blocks write the files they read) with the package in ./.lib and
# the optional packages the blocks use; plots go to man/figures/.
readme: install test-deps
	@$(NEED) knitr
	@tmp=$$(mktemp -d) && cp README.Rmd $$tmp/ && \
	  (cd $$tmp && $(RSCRIPT) -e 'knitr::knit("README.Rmd", "README.md", quiet = TRUE)' >/dev/null) && \
	  cp $$tmp/README.md README.md && mkdir -p man/figures && \
	  { ! ls $$tmp/man/figures/README-* >/dev/null 2>&1 || cp $$tmp/man/figures/README-* man/figures/; }; \
	  status=$$?; rm -rf $$tmp; exit $$status

test: test-deps install
	@$(RSCRIPT) tools/run-tests.R

# test-nohugepages: the suite with options(dokav.hugepages = FALSE).
test-nohugepages: install test-deps
	@DOKAV_TEST_HUGEPAGES=off $(RSCRIPT) tools/run-tests.R

bench: install engine-deps
	@$(NEED) bench digest rlang
	@$(RSCRIPT) bench/run.R $(BENCH)

# check: R CMD build (which builds the guide with knitr and rmarkdown),
# then R CMD check --as-cran on the tarball, in a directory of this
# checkout's own. The PDF manual needs LaTeX (Debian:
# texlive-latex-recommended, texlive-latex-extra, texlive-fonts-extra);
# without pdflatex the manual is skipped. The clock check asks a time
# server, which an offline machine cannot reach: it is off.
CHECK_DIR := $(or $(TMPDIR),/tmp)/dokav-check-$(notdir $(CURDIR))
check: deps
	@$(NEED) knitr rmarkdown
	@command -v checkbashisms >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && (DEBIAN_FRONTEND=noninteractive apt-get install -y -qq devscripts >/dev/null 2>&1 || true); }
	@command -v qpdf >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && (DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qpdf >/dev/null 2>&1 || true); }  # sizes of the guide's PDFs
	@rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && R_LIBS=$(R_LIB):$(R_LIBS) R CMD build $(CURDIR) && \
	  R_LIBS=$(R_LIB):$(R_LIBS) _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false R CMD check --as-cran \
	  $$(command -v pdflatex >/dev/null 2>&1 || echo --no-manual) dokav_*.tar.gz

# check-bare: the same build and check --as-cran in a library holding only
# the hard dependencies and what builds the guide (knitr, rmarkdown and
# theirs: tools/bare-library.R), none of the Suggests, so an example, a
# chunk of the guide or a package loaded without asking fails here. The
# suite runs on its own (make test): check runs no tests, nor builds the
# guide again (the build just did, in the same library). A WARNING fails
# the target as an ERROR does; NOTEs are listed. The checks that ask CRAN's
# servers are off, as a mirror or an offline machine need not serve them:
# the remote part of the incoming check by its switch, the one for
# orphaned dependencies (which --as-cran turns on whatever the
# environment says) by R_CRAN_WEB naming a local package table without
# any orphaned package.
BARE_DIR := $(or $(TMPDIR),/tmp)/dokav-check-bare-$(notdir $(CURDIR))
BARE_ENV := R_LIBS=$(BARE_DIR)/lib R_LIBS_USER=$(BARE_DIR)/none R_LIBS_SITE=$(BARE_DIR)/none
# check-bare-deps: what the bare check needs, set apart so that CI installs
# it before the check and the suite run side by side (two apt-get or two
# package installs at once would fight over their locks).
check-bare-deps: deps
	@Rscript -e 'quit(status = !all(c("knitr", "rmarkdown") %in% rownames(installed.packages())))' 2>/dev/null || \
	  { [ "$$(id -u)" != 0 ] || (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq r-cran-knitr r-cran-rmarkdown) >/dev/null 2>&1 || true; }  # Debian's builds: minutes faster than compiling rmarkdown's dependencies
	@$(NEED) knitr rmarkdown
	@for need in pandoc:pandoc checkbashisms:devscripts qpdf:qpdf; do \
	  command -v $${need%%:*} >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && \
	    ({ apt-get install -y -qq --simulate $${need#*:} >/dev/null 2>&1 || apt-get update -qq; } && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $${need#*:} >/dev/null 2>&1 || true); }; \
	  command -v $${need%%:*} >/dev/null 2>&1 || { echo "check-bare needs $${need%%:*}: apt-get install $${need#*:}"; exit 1; }; \
	done  # pandoc builds the guide; check --as-cran wants checkbashisms for ./configure and qpdf for PDF sizes
check-bare: check-bare-deps
	@rm -rf $(BARE_DIR) && mkdir -p $(BARE_DIR)
	@$(RSCRIPT) tools/bare-library.R $(BARE_DIR)/lib knitr rmarkdown
	@mkdir -p $(BARE_DIR)/web/web/packages && Rscript -e 'saveRDS(data.frame(Package = character(), Maintainer = character()), "$(BARE_DIR)/web/web/packages/packages.rds")'
	@cd $(BARE_DIR) && $(BARE_ENV) R CMD build $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }
	@cd $(BARE_DIR) && $(BARE_ENV) _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false R_CRAN_WEB=file://$(BARE_DIR)/web R CMD check --as-cran --no-manual --no-tests --no-build-vignettes \
	  dokav_*.tar.gz >check.log 2>&1; status=$$?; \
	  grep -E '(WARNING|ERROR|NOTE)$$' check.log; grep -A30 -E '(WARNING|ERROR)$$' check.log | head -80; \
	  grep "^Status:" check.log; \
	  if [ $$status -ne 0 ] || grep -qE '^Status:.*(WARNING|ERROR)' check.log; then \
	    echo "R CMD check in the bare library failed: $(BARE_DIR)/check.log"; exit 1; fi

clean:
	@./cleanup; rm -rf $(R_LIB) site site-shots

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
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 R_LIBS=$(ASAN_LIB):$(R_LIB):$(R_LIBS)
asan: asan-install
	$(ASAN_ENV) Rscript tools/run-tests.R
asan-install: deps
	@mkdir -p $(ASAN_LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/sanitize/Makevars R CMD INSTALL --no-multiarch --no-test-load --preclean -l $(ASAN_LIB) . >$(ASAN_LIB)/install.log 2>&1 || { cat $(ASAN_LIB)/install.log; exit 1; }
	@./cleanup  # no sanitizer objects left for the plain build to reuse

# gctorture: every allocating routine under gctorture(TRUE), compared with
# the same call without it.
gctorture: install
	$(RSCRIPT) tools/gctorture.R

# fuzz-codec: random layouts, bytes, sizes and columns through the record
# routines in the sanitizer build, for SECONDS seconds (SEED optional).
SECONDS ?= 600
fuzz-codec: asan-install
	$(ASAN_ENV) Rscript tools/fuzz/codec_fuzz.R $(SECONDS) $(SEED)

# fuzz-arrow: malformed Arrow record batches through dk_arrow_pack() in the
# sanitizer build, for SECONDS seconds (SEED optional).
fuzz-arrow: asan-install
	$(ASAN_ENV) Rscript tools/fuzz/arrow_fuzz.R $(SECONDS) $(SEED)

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

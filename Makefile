# Everything starts from a fresh machine: `make demo` and `make test` install
# what is missing, build the package into ./.lib and run.
R_LIB := $(CURDIR)/.lib
RSCRIPT := R_LIBS=$(R_LIB) Rscript --vanilla
PACKAGE_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) \
	$(wildcard src/Makevars src/*.cpp src/*/*.h src/*/*.cpp)

.PHONY: setup install demo test check clean

setup:
	@bash tools/setup.sh

# Rebuilt from clean whenever a source changed: R's own make rules do not
# know which objects include which header.
$(R_LIB)/plomvex/DESCRIPTION: $(PACKAGE_SOURCES)
	@bash tools/setup.sh
	@mkdir -p $(R_LIB)
	@echo "building plomvex into $(R_LIB)"
	@MAKEFLAGS=-j2 R CMD INSTALL --preclean -l $(R_LIB) . >$(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }

install: setup $(R_LIB)/plomvex/DESCRIPTION

demo: install
	$(RSCRIPT) inst/demo/rolling_portfolios.R

test: install
	$(RSCRIPT) tools/run-tests.R

# R CMD check --as-cran --no-manual on the built tarball, in a temporary
# directory (printed at the end).
check: setup
	@bash tools/check.sh

clean:
	rm -rf $(R_LIB) src/*/*.o src/*.so plomvex.Rcheck plomvex_*.tar.gz

# ---- verification: sanitizers, valgrind, long fuzzing ------------------------
# `sanitize` builds its own instrumented copy outside ./.lib (tools/sanitize.sh);
# `valgrind` and `fuzz` use the normal build. FUZZ_CALLS sets the length of the
# fuzzing pass; PLOMVEX_TEST_FILTER narrows the valgrind run (tools/valgrind.sh).
FUZZ_CALLS ?= 100000

.PHONY: sanitize valgrind fuzz

sanitize: setup
	@bash tools/sanitize.sh

valgrind: install
	@bash tools/valgrind.sh

fuzz: install
	$(RSCRIPT) tools/fuzz.R $(FUZZ_CALLS)

# Everything starts from a fresh machine: `make demo` and `make test` install
# what is missing, build the package into ./.lib and run.
R_LIB := $(CURDIR)/.lib
R_LIB_FULL := $(CURDIR)/.lib-full
RSCRIPT := R_LIBS=$(R_LIB) Rscript --vanilla
PACKAGE_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) \
	$(wildcard src/Makevars src/*.cpp src/*/*.h src/*/*.cpp)

.PHONY: setup install demo test test-core core check clean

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

test: install test-core
	$(RSCRIPT) tools/run-tests.R

# The solver core (src/solver/) built on its own, with no R or Rcpp header on
# the include path: only Armadillo's headers (those RcppArmadillo ships) and
# the system's LAPACK. `core` proves the wall; `test-core` runs the direct
# C++ tests of tests/core/ against it.
ARMA_INCLUDE = $(shell Rscript --vanilla -e 'cat(system.file("include", package = "RcppArmadillo"))' 2>/dev/null)
CORE_DIR := $(CURDIR)/out/core
CORE_SOURCES := $(wildcard src/solver/*.cpp)
CORE_FLAGS = -std=c++14 -O1 -Wall -I src -I "$(ARMA_INCLUDE)"

$(CORE_DIR)/core_tests: $(CORE_SOURCES) $(wildcard src/solver/*.h) tests/core/core_tests.cpp
	@mkdir -p $(CORE_DIR)
	@echo "building the solver core without R into $(CORE_DIR)"
	@$(CXX) $(CORE_FLAGS) tests/core/core_tests.cpp $(CORE_SOURCES) -o $@ -llapack -lblas -lpthread

$(CORE_DIR)/face_search_tests: $(wildcard src/solver/*.h) tests/core/plain_enumeration.h tests/core/face_search_tests.cpp
	@mkdir -p $(CORE_DIR)
	@$(CXX) $(CORE_FLAGS) tests/core/face_search_tests.cpp -o $@ -llapack -lblas

$(CORE_DIR)/nonconvex_search_tests: $(wildcard src/solver/*.h) tests/core/plain_enumeration.h tests/core/nonconvex_search_tests.cpp
	@mkdir -p $(CORE_DIR)
	@$(CXX) $(CORE_FLAGS) tests/core/nonconvex_search_tests.cpp -o $@ -llapack -lblas

core: setup $(CORE_DIR)/core_tests $(CORE_DIR)/face_search_tests $(CORE_DIR)/nonconvex_search_tests

test-core: core
	$(CORE_DIR)/core_tests
	$(CORE_DIR)/face_search_tests
	$(CORE_DIR)/nonconvex_search_tests

# R CMD check --as-cran --no-manual on the built tarball, in a temporary
# directory (printed at the end).
check: setup
	@bash tools/check.sh

clean:
	rm -rf $(R_LIB) $(R_LIB_FULL) src/*/*.o src/*.so plomvex.Rcheck plomvex_*.tar.gz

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

# ---- the full-enumeration build, exactness against it, benchmarks -------------
# `install-full` builds the variant that solves every row by the plain full
# enumeration (PLOMVEX_FULL_ENUMERATION) into ./.lib-full. Both builds compile
# in src/, so this one waits for ./.lib and cleans its objects afterwards.
# `check-exact` runs the corpus (bench/corpus.R) through both builds and
# compares them; N_RANGE, ROWS and EXACT_SEED choose the corpus, e.g.
#   make check-exact N_RANGE=6:7 ROWS=1
# and CORPUS=degenerate narrows it to the rows that real data make degenerate
# or non-convex (cash, short windows, duplicated assets, factor models,
# pairwise and random indefinite covariances), e.g. at large n:
#   make check-exact N_RANGE=11:14 ROWS=1 CORPUS=degenerate
# `bench` prints the speed and memory tables of bench/bench.R and writes
# bench/RESULTS.md; BENCH_ROWS and the other BENCH_* variables at the top of
# bench/bench.R shorten it.
N_RANGE ?= 6:10
ROWS ?= 2
EXACT_SEED ?= 1
CORPUS ?= all
EXACT_DIR := $(CURDIR)/out/check-exact

.PHONY: install-full check-exact bench

$(R_LIB_FULL)/plomvex/DESCRIPTION: $(PACKAGE_SOURCES) | $(R_LIB)/plomvex/DESCRIPTION
	@bash tools/setup.sh
	@mkdir -p $(R_LIB_FULL)
	@echo "building plomvex with full enumeration into $(R_LIB_FULL)"
	@MAKEFLAGS=-j2 PLOMVEX_BUILD_FLAGS=-DPLOMVEX_FULL_ENUMERATION \
		R CMD INSTALL --preclean --clean -l $(R_LIB_FULL) . >$(R_LIB_FULL)/install.log 2>&1 \
		|| { cat $(R_LIB_FULL)/install.log; exit 1; }

install-full: setup $(R_LIB_FULL)/plomvex/DESCRIPTION

check-exact: install install-full
	@mkdir -p $(EXACT_DIR)
	@echo "corpus $(CORPUS), n = $(N_RANGE), $(ROWS) row(s) per case, seed $(EXACT_SEED)"
	R_LIBS=$(R_LIB) Rscript --vanilla bench/run_corpus.R $(EXACT_DIR)/default.rds "$(N_RANGE)" $(ROWS) $(EXACT_SEED) $(CORPUS)
	R_LIBS=$(R_LIB_FULL) Rscript --vanilla bench/run_corpus.R $(EXACT_DIR)/full.rds "$(N_RANGE)" $(ROWS) $(EXACT_SEED) $(CORPUS)
	Rscript --vanilla bench/agreement.R $(EXACT_DIR)/default.rds $(EXACT_DIR)/full.rds

bench: install install-full
	R_LIBS=$(R_LIB) BENCH_LIB=$(R_LIB) BENCH_LIB_FULL=$(R_LIB_FULL) Rscript --vanilla bench/bench.R

# Everything starts from a fresh machine: `make demo` and `make test` install
# what is missing, build the package into ./.lib and run.
R_LIB := $(CURDIR)/.lib
RSCRIPT := R_LIBS=$(R_LIB) Rscript --vanilla
export MAKEFLAGS := -j2

.PHONY: setup install demo test check clean

setup:
	@bash tools/setup.sh

install: setup
	@mkdir -p $(R_LIB)
	R CMD INSTALL -l $(R_LIB) . >$(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }
	@echo "installed plomvex into $(R_LIB)"

demo: install
	$(RSCRIPT) inst/demo/rolling_portfolios.R

test: install
	$(RSCRIPT) tools/run-tests.R

clean:
	rm -rf $(R_LIB) src/*/*.o src/*.so plomvex.Rcheck plomvex_*.tar.gz

# Everything starts from a fresh machine: `make demo` and `make test` install
# what is missing, build the package into ./.lib and run.
R_LIB := $(CURDIR)/.lib
RSCRIPT := R_LIBS=$(R_LIB) Rscript --vanilla
PACKAGE_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) \
	$(wildcard src/Makevars src/*/*.h src/*/*.cpp)
export MAKEFLAGS := -j2

.PHONY: setup install demo test clean

setup:
	@bash tools/setup.sh

# Rebuilt from clean whenever a source changed: R's own make rules do not
# know which objects include which header.
$(R_LIB)/plomvex/DESCRIPTION: $(PACKAGE_SOURCES)
	@bash tools/setup.sh
	@mkdir -p $(R_LIB)
	@echo "building plomvex into $(R_LIB)"
	@R CMD INSTALL --preclean -l $(R_LIB) . >$(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }

install: setup $(R_LIB)/plomvex/DESCRIPTION

demo: install
	$(RSCRIPT) inst/demo/rolling_portfolios.R

test: install
	$(RSCRIPT) tools/run-tests.R

clean:
	rm -rf $(R_LIB) src/*/*.o src/*.so plomvex.Rcheck plomvex_*.tar.gz

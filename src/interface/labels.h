// Labelling of results: the R matrix of weights takes the labels of the
// input it was computed from.
#ifndef PLOMVEX_INTERFACE_LABELS_H
#define PLOMVEX_INTERFACE_LABELS_H

#include <Rcpp.h>

namespace plomvex {

// Gives `result` the names of the second extent of the array `x` as column
// names, and never row names.
template <class Result, class Input>
void min_dimnames(Result& result, const Input& x) {
  SEXP names = Rf_getAttrib(x, R_DimNamesSymbol);
  // Unnamed, nothing to copy; and Rcpp's List of NULL would call R's
  // as.list() first, a tenth of a short call.
  if (Rf_isNull(names)) return;
  Rcpp::List dimnames(names);
  if (dimnames.size() >= 2) {
    Rcpp::List column_only(2);
    column_only[0] = R_NilValue;
    column_only[1] = dimnames[1];
    Rf_setAttrib(result, R_DimNamesSymbol, column_only);
  }
}

// Copies the labelling attributes of the mean matrix `x` onto `result`: its
// dimnames and, for a time-series matrix, its index and class. "class" goes
// last so the object is complete before it becomes a time series. A base R
// "ts" matrix keeps its time base ("tsp"): with the class alone it would be
// a corrupt series.
template <class Result, class Input>
void xts_attr(Result& result, const Input& x) {
  // Symbols live as long as R does, so they are looked up once.
  static const SEXP symbols[] = {
      Rf_install("dimnames"), Rf_install("index"), Rf_install(".indexCLASS"),
      Rf_install(".indexTZ"), Rf_install("tclass"), Rf_install("tzone"),
      Rf_install("tsp"), Rf_install("class")};
  for (SEXP symbol : symbols) {
    Rcpp::Shield<SEXP> value(Rf_getAttrib(x, symbol));
    Rf_setAttrib(result, symbol, value);
  }
}

}  // namespace plomvex

#endif

#include "solver/bordered_system.h"

namespace plomvex {

BorderedTemplates build_templates(int n, double total, double lower,
                                  double upper, bool target_row) {
  const arma::uword size = static_cast<arma::uword>(n);
  const arma::uword order = 3 * size + (target_row ? 2 : 1);
  BorderedTemplates t;
  t.ones_vec.ones(size);
  t.identity.eye(size, size);
  t.lower_vec.set_size(size);
  t.lower_vec.fill(lower);
  t.upper_vec.set_size(size);
  t.upper_vec.fill(upper);
  t.kkt_template.zeros(order, order);
  t.rhs_template.zeros(order);
  if (size == 0) return t;

  const arma::uword budget = size;
  t.kkt_template(arma::span(budget), arma::span(0, size - 1)) = t.ones_vec.t();
  t.kkt_template(arma::span(0, size - 1), arma::span(budget)) = t.ones_vec;
  t.rhs_template(budget) = total;

  // Bound rows follow the budget row (and the target row, when there is one).
  const arma::uword first_lower = size + (target_row ? 2 : 1);
  const arma::uword first_upper = first_lower + size;
  for (const auto& bound : {std::make_pair(first_lower, &t.lower_vec),
                            std::make_pair(first_upper, &t.upper_vec)}) {
    const arma::span rows(bound.first, bound.first + size - 1);
    const arma::span weights(0, size - 1);
    t.kkt_template(rows, weights) = t.identity;
    t.kkt_template(weights, rows) = t.identity;
    t.rhs_template(rows) = *bound.second;
  }
  return t;
}

}  // namespace plomvex

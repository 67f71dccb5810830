/*
 * Solves one system per call: the sizes are checked once, then the number of unknowns picks a
 * direct factorisation or an iterative loop. The caller's work arrays are cleared on entry to
 * either route, so nothing carries over from one system to the next. The convenience wrapper
 * supplies its own arrays and turns a failure into zeros.
 */
#include "helpers/linear_solve.h"

#include <algorithm>
#include <cmath>

#include "platform/cholesky.h"

namespace quorvel {
namespace {

bool dense_cholesky(std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                    std::vector<double>& l, std::vector<double>& y, std::vector<double>& x) {
  l.assign(n * n, 0.0);
  y.assign(n, 0.0);
  x.assign(n, 0.0);
  return dense_cholesky_solve(n, a.data(), b.data(), l.data(), x.data());
}

double dot(const double* u, const double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += u[i] * v[i];
  return s;
}

// Here work holds three vectors of length n end to end: the search direction p, the preconditioned
// residual z and the product q = A p.
bool preconditioned_cg(std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                       std::vector<double>& work, std::vector<double>& r, std::vector<double>& x) {
  work.assign(3 * n, 0.0);
  r.assign(n, 0.0);
  x.assign(n, 0.0);
  double* p = work.data();
  double* z = work.data() + n;
  double* q = work.data() + 2 * n;
  double bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i])) return false;
    r[i] = b[i];
    // Divides by the diagonal of A; the floor keeps a zero diagonal entry from dividing by zero.
    z[i] = b[i] / std::max(std::fabs(a[i * n + i]), 1e-18);
    p[i] = z[i];
    bb += b[i] * b[i];
  }
  double rho = dot(r.data(), z, n);
  if (!std::isfinite(rho)) return false;
  // A right-hand side that is practically zero succeeds with x still all zeros.
  if (std::fabs(rho) <= 1e-30 || bb <= 1e-30) return true;
  for (int iter = 0; iter < 12; ++iter) {
    for (std::size_t i = 0; i < n; ++i) q[i] = dot(&a[i * n], p, n);
    const double pi = dot(p, q, n);
    // p'Ap is positive for a positive-definite A, so anything else ends the solve. The negated
    // test also catches NaN.
    if (!(pi > 1e-30 && std::isfinite(pi))) return false;
    const double step = rho / pi;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += step * p[i];
      r[i] -= step * q[i];
    }
    const double rr = dot(r.data(), r.data(), n);
    if (!std::isfinite(rr)) return false;
    // The tolerance is relative for a large b and absolute for a small one: bb = 100 stops at rr
    // <= 1e-14, bb = 0.01 at 1e-16.
    if (rr <= std::max(bb, 1.0) * 1e-16) return true;
    for (std::size_t i = 0; i < n; ++i) z[i] = r[i] / std::max(std::fabs(a[i * n + i]), 1e-18);
    const double rho_next = dot(r.data(), z, n);
    if (!std::isfinite(rho_next)) return false;
    const double beta = rho_next / std::max(rho, 1e-30);
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rho = rho_next;
  }
  return true;
}

}  // namespace

bool cholesky_solve(std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                    std::vector<double>& work_l, std::vector<double>& work_y, std::vector<double>& x) {
  // Dividing instead of computing n * n avoids overflow, and n == 0 is tested first because of
  // that division. For n = 3, 8 cells fail (8 / 3 = 2) and 9 pass.
  if (n == 0 || b.size() < n || a.size() / n < n) return false;
  if (n <= 64) return dense_cholesky(n, a, b, work_l, work_y, x);
  return preconditioned_cg(n, a, b, work_l, work_y, x);
}

std::vector<double> solve_spd(std::size_t n, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> l, y, x;
  if (!cholesky_solve(n, a, b, l, y, x)) return std::vector<double>(n, 0.0);
  return x;
}

}  // namespace quorvel

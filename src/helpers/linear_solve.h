#pragma once
// Solvers for small symmetric positive-definite systems A x = b (A dense, row-major n x n).
#include <cstddef>
#include <vector>

namespace quorvel {

// Up to 64 unknowns: dense Cholesky on the lower triangle and diagonal of A (a pivot <= 1e-30
// fails, x then all zeros). Above 64: at most 12 Jacobi-preconditioned conjugate-gradient steps
// over whole rows of A; the last iterate is accepted when they do not converge. The work
// arrays are sized here so a caller solving many systems reuses their storage.
// Returns false when A or b is too short, n is 0, or the solve fails.
bool cholesky_solve(std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                    std::vector<double>& work_l, std::vector<double>& work_y, std::vector<double>& x);

// The solution, or n zeros when the solve fails.
std::vector<double> solve_spd(std::size_t n, const std::vector<double>& a, const std::vector<double>& b);

}  // namespace quorvel

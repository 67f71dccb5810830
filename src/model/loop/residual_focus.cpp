/*
 * Scales each row's gradient and hessian by a factor that depends on the gradient's size relative
 * to the median size. residual_focus_settings turns the model's options into a ResidualFocus, and
 * apply_residual_focus uses that to rewrite the two vectors in place, taking the median before it
 * changes anything.
 */
#include "model/loop/residual_focus.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/model_record.h"

namespace quorvel {

ResidualFocus residual_focus_settings(const QuorvelModel& m) {
  ResidualFocus s;
  // Written as a negation so that a NaN alpha also leaves the focus off.
  if (!(m.residual_focus_alpha > 0.0) || (m.task != "regression" && m.task != "binary")) return s;
  s.alpha = m.residual_focus_alpha;
  s.max_scale = std::max(m.residual_focus_max_scale, 1.0);
  s.tau = m.residual_focus_redescend_tau;
  s.hessian_mode = m.residual_focus_hessian_mode;
  const std::string& mode = m.residual_focus_mode;
  s.copies = mode == "split" || mode == "structure" || mode == "split_only" || mode == "structure_only";
  return s;
}

void apply_residual_focus(const ResidualFocus& s, std::span<double> g, std::span<double> h) {
  if (!s.on() || g.size() != h.size() || g.empty()) return;
  std::vector<double> mags;
  mags.reserve(g.size());
  for (const double v : g)
    if (std::isfinite(v)) mags.push_back(std::fabs(v));
  if (mags.empty()) return;
  const std::size_t mid = mags.size() / 2;
  std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(mid), mags.end());
  // The floor avoids dividing by zero when at least half of the gradients are 0.
  const double scale = std::max(mags[mid], 1e-12);
  const double cap = std::max(s.max_scale, 1.0);
  const double a = s.alpha, tau = s.tau;
  const bool hess_one = s.hessian_mode == "raw" || s.hessian_mode == "none" || s.hessian_mode == "gradient_only";
  const bool hess_true = s.hessian_mode == "true" || s.hessian_mode == "curvature";
  for (std::size_t i = 0; i < g.size(); ++i) {
    double l = std::fabs(g[i]) / scale;
    // A NaN gradient gets l = 0 and so a factor of 1, while an infinite one is held at 50 medians.
    l = std::isnan(l) ? 0.0 : std::min(std::max(l, 0.0), 50.0);
    double phi, dphi;
    if (tau > 0.0) {
      const double r = tau / (tau + l);
      // At l = 1 and tau = 4, r is 0.8 and phi falls from 0.5 to 0.4; at l = 50 it is only about
      // 0.07. dphi is the derivative of phi in l.
      phi = std::max((l / (1.0 + l)) * r, 0.0);
      dphi = r / ((1.0 + l) * (1.0 + l)) - (tau / ((tau + l) * (tau + l))) * l / (1.0 + l);
    } else {
      phi = l / (1.0 + l);
      dphi = 1.0 / ((1.0 + l) * (1.0 + l));
    }
    const double t = std::min(std::max(1.0 + a * phi, 1e-6), cap);
    // The hessian is left unscaled, scaled by the derivative of l * (1 + a * phi), or by default
    // given the gradient's own factor, which keeps their ratio unless the final floor applies.
    const double u = hess_one ? 1.0 : (hess_true ? 1.0 + a * (phi + l * dphi) : t);
    g[i] *= t;
    h[i] = std::max(std::min(std::max(u, 1e-6), cap) * h[i], 1e-16);
  }
}

}  // namespace quorvel

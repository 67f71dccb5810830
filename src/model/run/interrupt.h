#pragma once
// How a caller stops a fit between trees: the poll the training stages ask, and what they
// throw when it says stop.
#include <functional>

namespace quorvel {

// Asked between trees whether the caller wants the fit stopped (a pending interrupt); true ends
// it by throwing FitInterrupted. May be empty.
using InterruptPoll = std::function<bool()>;

// Thrown when the interrupt poll asked the fit to stop. Not a failure: the caller's own error
// (set by the poll) explains it.
struct FitInterrupted {};

}  // namespace quorvel

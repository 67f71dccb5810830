#pragma once
// Options whose training behaviour is not built yet. The constructor accepts and stores every
// option, but a fit that sets one of these away from its default would train as if it were not
// set; `fit` and `fit_binned` refuse such a model instead, naming the options. The table in
// unbuilt_options.cpp is the one list of them (the README's list is checked against it); a row
// leaves the table when the behaviour it names is built.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorvel {

struct QuorvelModel;

struct UnbuiltOption {
  std::string_view name;   // the option, as the constructor names it
  std::string_view group;  // the heading the README lists it under
  // For a string option: the values that are refused (others train as they should). Empty: any
  // value other than the default is refused.
  std::span<const std::string_view> refused_values = {};
  // When set, the option is refused only while this other option is away from its default too
  // (the option itself is built, its part in the other option's work is not).
  std::string_view only_with = {};
  // When set, the option is not refused under this task (its behaviour there is built).
  std::string_view unless_task = {};
  // When set, the option is refused only under this task (it matters under no other).
  std::string_view only_task = {};
};

// The rows, grouped as the README lists them.
std::span<const UnbuiltOption> unbuilt_options();

// Whether the model holds the option at its constructor default, as the record constructor
// normalises it (a clamped value that lands on the default counts as the default).
bool option_at_default(const QuorvelModel& model, std::string_view name);

// The options of the table that the model sets, in constructor order: the name, or
// name="value" for a refused value of a string option.
std::vector<std::string> refused_options(const QuorvelModel& model);

// NotImplementedError "not implemented yet: a, b" when the model sets any refused option.
Result<void> check_options_built(const QuorvelModel& model);

}  // namespace quorvel

// Children's histograms: one child from its rows, its sibling as parent minus it.
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/parallel.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

using Make = ChildHistogramJob::Make;

ChildHistogramJob NodeToolkit::child_histogram_job(const GrowNode& node, std::uint64_t mid, bool want_left,
                                                   bool want_right) {
  ChildHistogramJob job;
  job.parent = node.histograms ? &*node.histograms : nullptr;
  job.left_rows = {node.rows.start, mid};
  job.right_rows = {mid, node.rows.end};
  job.want_left = want_left;
  job.want_right = want_right;
  return job;
}

void NodeToolkit::plan(ChildHistogramJob& job) const {
  const std::uint64_t nl = job.left_rows.size(), nr = job.right_rows.size();
  job.make_left = job.make_right = Make::none;
  if (job.parent == nullptr) {
    if (job.want_left) job.make_left = Make::build;
    if (job.want_right) job.make_right = Make::build;
  } else if (job.want_left && job.want_right) {
    (nl <= nr ? job.make_left : job.make_right) = Make::build;
    (nl <= nr ? job.make_right : job.make_left) = Make::derive;
  } else if (job.want_left) {
    job.make_left = nr < nl ? Make::derive : Make::build;
    if (nr < nl) job.make_right = Make::build_then_drop;
  } else if (job.want_right) {
    job.make_right = nl < nr ? Make::derive : Make::build;
    if (nl < nr) job.make_left = Make::build_then_drop;
  }
}

namespace {

bool builds(Make m) { return m == Make::build || m == Make::build_then_drop; }

}  // namespace

void NodeToolkit::take_sets(ChildHistogramJob& job) {
  // Built sets first, then the derived one.
  if (builds(job.make_left)) job.left = take_histograms(s_.pool);
  if (builds(job.make_right)) job.right = take_histograms(s_.pool);
  std::optional<NodeHistograms>& derived = job.make_left == Make::derive ? job.left : job.right;
  if (job.make_left != Make::derive && job.make_right != Make::derive) return;
  if (job.spent_parent != nullptr && job.spent_parent->has_value() && &**job.spent_parent == job.parent) {
    // parent - child entry by entry over the parent's own entries: the same values as into a fresh set.
    derived = std::move(**job.spent_parent);
    job.spent_parent->reset();
    job.parent = &*derived;
  } else {
    derived = take_histograms(s_.pool);
  }
}

// What a build knows of the tree's rows and gradients.
void NodeToolkit::arm(HistogramWorkspace& ws, bool held_out) const {
  ws.rows_checked = held_out ? held_out_checked_ : rows_checked_;
  ws.unit_hess = unit_hess_;
  ws.pairs = pairs_;
}

// Touches nothing but the job's sets and the workspace: jobs may run side by side.
void NodeToolkit::fill(ChildHistogramJob& job, HistogramWorkspace& ws) const {
  const auto rows_of = [&](RowRange r) { return job.held_out ? held_out_rows(r) : rows(r); };
  if (builds(job.make_left))
    build_node_histograms(binned_, grad_, hess_, rows_of(job.left_rows), slotted_, *job.left, ws);
  if (builds(job.make_right))
    build_node_histograms(binned_, grad_, hess_, rows_of(job.right_rows), slotted_, *job.right, ws);
  if (job.make_left == Make::derive) subtract_node_histograms(*job.parent, *job.right, *job.left);
  if (job.make_right == Make::derive) subtract_node_histograms(*job.parent, *job.left, *job.right);
}

void NodeToolkit::place(ChildHistogramJob& job) {
  if (job.make_left == Make::build_then_drop) give_back_histograms(s_.pool, std::move(*job.left)), job.left.reset();
  if (job.make_right == Make::build_then_drop) give_back_histograms(s_.pool, std::move(*job.right)), job.right.reset();
}

std::uint64_t NodeToolkit::built_rows(const ChildHistogramJob& job) const {
  return (builds(job.make_left) ? job.left_rows.size() : 0) + (builds(job.make_right) ? job.right_rows.size() : 0);
}

void NodeToolkit::child_histograms(ChildHistogramJob& job) {
  plan(job);
  take_sets(job);
  arm(s_.root_workspace, job.held_out);
  fill(job, s_.root_workspace);
  place(job);
}

void NodeToolkit::child_histograms_side_by_side(std::span<ChildHistogramJob> jobs) {
  // Sets come from the pool before and go back after, outside the parallel part.
  for (ChildHistogramJob& job : jobs) {
    plan(job);
    take_sets(job);
  }
  std::vector<HistogramWorkspace>& workspaces = s_.workspaces;
  if (workspaces.size() < jobs.size()) workspaces.resize(jobs.size());
  std::size_t total_rows = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_rows(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    by_rows[k] = {built_rows(jobs[k]), k};
    total_rows += by_rows[k].first;
  }
  // The k-th largest build takes workspace k: a workspace keeps the scratch of the largest node
  // it has served, and ranked this way their sum stays near one level's need instead of growing,
  // round after round, towards every workspace holding the largest node's.
  std::sort(by_rows.begin(), by_rows.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::size_t> rank(jobs.size());
  for (std::size_t j = 0; j < by_rows.size(); ++j) rank[by_rows[j].second] = j;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    workspaces[k].side_by_side_rows = total_rows;
    arm(workspaces[k], jobs[k].held_out);
  }
  parallel_for_each_index(jobs.size(), [&](std::size_t k) { fill(jobs[k], workspaces[rank[k]]); });
  for (ChildHistogramJob& job : jobs) place(job);
}


void NodeToolkit::begin_expansions(std::span<NodeExpansion> jobs, bool histograms) {
  // Sets and scratch are handed out before the parallel part: two sets a node (the children
  // of a node without histograms are both built), given back after it when unused.
  std::vector<std::optional<NodeHistograms>>& spare = s_.spare_sets;
  spare.clear();
  if (histograms)
    for (std::size_t k = 0; k < 2 * jobs.size(); ++k) spare.emplace_back(take_histograms(s_.pool));
  if (s_.partitions.size() < jobs.size()) s_.partitions.resize(jobs.size());
  std::vector<HistogramWorkspace>& workspaces = s_.workspaces;
  if (workspaces.size() < jobs.size()) workspaces.resize(jobs.size());
  // About half of each node's rows are built; alone, a node is built as child_histograms() does.
  // The k-th largest node takes workspace k (see child_histograms_side_by_side).
  std::size_t built = 0;
  std::vector<std::size_t>& order = s_.expansion_order;
  order.resize(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    built += jobs[k].node->rows.size() / 2;
    order[k] = k;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::uint64_t na = jobs[a].node->rows.size(), nb = jobs[b].node->rows.size();
    return na != nb ? na > nb : a < b;
  });
  s_.workspace_of.resize(jobs.size());
  for (std::size_t j = 0; j < order.size(); ++j) s_.workspace_of[order[j]] = j;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    workspaces[k].side_by_side_rows = jobs.size() > 1 ? built : 0;
    arm(workspaces[k], false);
  }
}

bool NodeToolkit::split_rows(NodeExpansion& e, std::size_t k) {
  const GrowNode& node = *e.node;
  if (e.keep != nullptr) {
    const std::span<const std::uint32_t> before = rows(node.rows);
    e.keep->assign(before.begin(), before.end());
  }
  e.mid = partition(node.rows, *e.split, s_.partitions[k]);
  if (e.mid == node.rows.start || e.mid == node.rows.end) return false;
  const ChildSums sums = child_sums(node, *e.split, e.mid);
  e.left = child_node(node, {node.rows.start, e.mid}, e.left_id, sums.left, e.split->feature);
  e.right = child_node(node, {e.mid, node.rows.end}, e.right_id, sums.right, e.split->feature);
  return true;
}

void NodeToolkit::expansion_histograms(NodeExpansion& e, std::size_t k) {
  if (!e.can_left && !e.can_right) return;
  ChildHistogramJob job = child_histogram_job(*e.node, e.mid, e.can_left, e.can_right);
  plan(job);
  // This node's two spare sets: the built child takes the first.
  std::optional<NodeHistograms>* sets = s_.spare_sets.data() + 2 * k;
  std::size_t next = 0;
  const auto take = [&](std::optional<NodeHistograms>& into) {
    into = std::move(sets[next]);
    sets[next++].reset();
  };
  if (builds(job.make_left)) take(job.left);
  if (builds(job.make_right)) take(job.right);
  if (job.make_left == Make::derive) take(job.left);
  if (job.make_right == Make::derive) take(job.right);
  fill(job, s_.workspaces[s_.workspace_of[k]]);
  // A child built only to derive its sibling leaves its set for the pool.
  if (job.make_left == Make::build_then_drop) sets[0] = std::move(job.left), job.left.reset();
  if (job.make_right == Make::build_then_drop) sets[0] = std::move(job.right), job.right.reset();
  e.left.histograms = std::move(job.left);
  e.right.histograms = std::move(job.right);
}

void NodeToolkit::end_expansions() {
  for (std::optional<NodeHistograms>& set : s_.spare_sets)
    if (set) give_back_histograms(s_.pool, std::move(*set));
  s_.spare_sets.clear();
}

}  // namespace quorvel

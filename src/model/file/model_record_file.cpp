#include "model/file/model_record_file.h"

#include <array>
#include <string_view>

#include "model/file/file_records.h"
#include "model/model_record.h"

namespace quorvel {

template <>
struct RecordFile<QuorvelModel> {
  static constexpr std::string_view name = "QuorvelModel";
  // Fields a file may leave out (or an array end before); they read as the zero of their kind.
  static constexpr std::array<std::string_view, 38> optional{
      "vertical_init",          "vertical_init_cycles",        "vertical_prior",
      "verbose",                "split_audit_fraction",        "cat_prototype_bins",
      "cat_audit_strength",     "split_contrast_penalty",      "signal_gate",
      "supervised_bins",        "fold_ordered",                "cat_fold_evidence",
      "cfe_folds",              "cfe_max_pairs",               "cfe_max_triples",
      "cfe_max_quads",          "cfe_dual_prior",              "cfe_smooth",
      "cfe_counter",            "cfe_aggmax",                  "cfe_demote_raw",
      "cfe_demote_min_card",    "cfe_tuples",                  "cfe_tables",
      "cfe_prior",              "cfe_residual_rounds",         "cfe_resid_tables",
      "cfe_resid_prior",        "cfe_n_out",                   "main_effect_interval",
      "main_effect_depth",      "multiclass_pair_sequence",    "residual_focus_alpha",
      "residual_focus_max_scale", "residual_focus_mode",       "residual_focus_hessian_mode",
      "residual_focus_redescend_tau", "ordered_ctr_priors"};
  // ... except these two, which read as true.
  static constexpr std::array<std::string_view, 2> absent_true{"cfe_counter", "cfe_aggmax"};
};

static_assert(field_count<QuorvelModel>() == 230, "the model record has 230 serialized fields");

void FileCodec<QuorvelModel>::write(RecordWriter& c, const QuorvelModel& model, Encoding) {
  record_io::write_record(c, model);
}

void FileCodec<QuorvelModel>::read(JsonReader& r, QuorvelModel& model, Encoding) {
  record_io::read_record(r, model);
}

}  // namespace quorvel

#include "model/file/model_record_file.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "model/file/file_records.h"
#include "model/model_record.h"

namespace quorvel {

namespace {

// The names of the fields whose flags hold all of `flag`, in file order.
template <unsigned flag>
constexpr auto flagged_names() {
  std::array<std::string_view, record_field::count_flagged(flag)> names{};
  std::size_t i = 0;
  for (const auto& row : kModelRecordRows)
    if ((row.flags & flag) == flag) names[i++] = row.name;
  return names;
}

}  // namespace

template <>
struct RecordFile<QuorvelModel> {
  static constexpr std::string_view name = "QuorvelModel";
  // Fields a file may leave out (or an array end before); they read as the zero of their kind,
  // those flagged absent_true as true.
  static constexpr auto optional = flagged_names<record_field::absent>();
  static constexpr auto absent_true = flagged_names<record_field::absent_true>();
};

static_assert(field_count<QuorvelModel>() == 230, "the model record has 230 serialized fields");

void FileCodec<QuorvelModel>::write(RecordWriter& c, const QuorvelModel& model, Encoding) {
  record_io::write_record(c, model);
}

bool FileCodec<QuorvelModel>::all_finite(const QuorvelModel& model) { return record_io::all_fields_finite(model); }

void FileCodec<QuorvelModel>::read(JsonReader& r, QuorvelModel& model, Encoding) {
  record_io::read_record(r, model);
}

}  // namespace quorvel

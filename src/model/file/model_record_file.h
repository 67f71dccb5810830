#pragma once
// The model record in the model file: written as one object of its 230 fields, read back from
// that object (fields in any order, 38 of them optional, `binned` none when absent) or from an
// array of the fields in declaration order. The readers are instantiated in one translation unit.
#include "model/file/record_io.h"

namespace quorvel {

struct QuorvelModel;

template <>
struct FileCodec<QuorvelModel> {
  static constexpr bool custom = true;
  static void write(RecordWriter& c, const QuorvelModel& model, Encoding enc);
  static void read(JsonReader& r, QuorvelModel& model, Encoding enc);
  static bool all_finite(const QuorvelModel& model);
};

}  // namespace quorvel

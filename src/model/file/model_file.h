#pragma once
// The model file: one compact JSON document {"format_version":1,"model":{...}} holding the whole
// model record, written in one piece and read back into an equal record.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvel {

struct QuorvelModel;

// The whole document. RuntimeError "serialize model: non-finite value in field `<path>`" when a
// float is NaN or infinite (such a document could not be read back).
Result<std::string> serialize_model(const QuorvelModel& model);

// The path of the first NaN or infinite value in the record, as serialize_model's error names it
// (`trees[2].values[5]`), or none when the record can be written. Formats nothing unless it finds one.
std::optional<std::string> first_non_finite_field(const QuorvelModel& model);

// Reads a document (object or array form of the snapshot, any member order); `path` only names
// the file in messages. RuntimeError "deserialize model '<path>': <message> at line L column C",
// "unsupported model format version V (expected 1)", or "deserialize model '<path>': invalid
// model: <what>" when the record breaks a relation that training always establishes or holds an
// option beyond a ceiling. The options are normalised as the constructor normalises them
// (normalise_loaded_options), which leaves a file the constructor's values went into unchanged.
Result<QuorvelModel> parse_model_document(std::string_view text, std::string_view path);

// RuntimeError "Model not trained yet. Call fit() before save_model()." for a model without
// binned data (one that was never fitted; a fit of zero rounds has no trees but is trained); serialization errors as above; OSError "write model '<path>': <reason>".
// The document goes to a temporary file in the target's folder that then replaces the target, so
// a failed save leaves an existing file as it was.
Result<void> save_model_file(const QuorvelModel& model, const std::string& path);

// OSError "read model '<path>': <reason>" when the file cannot be read; otherwise as
// parse_model_document.
Result<QuorvelModel> load_model_file(const std::string& path);

}  // namespace quorvel

/*
 * Throws the internal failures; the inline helpers at and check call in here only after their test
 * fails, and where passes through unchanged.
 */
#include "platform/failure.h"

#include <string>

namespace quorvel {

void fail(std::string_view message, std::source_location where) {
  throw InternalFailure(std::string(message), where);
}

void fail_index(std::size_t index, std::size_t len, std::source_location where) {
  throw InternalFailure("index out of bounds: the len is " + std::to_string(len) +
                            " but the index is " + std::to_string(index),
                        where);
}

}  // namespace quorvel

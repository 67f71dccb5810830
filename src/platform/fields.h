#pragma once
// Records declare their serialized fields once, in declaration order, as a tuple of
// (name, pointer-to-member) pairs:
//
//   struct CatLookup {
//     std::vector<double> values; double default_value = 0.0;
//     static constexpr auto fields() {
//       return std::make_tuple(QV_FIELD(CatLookup, values), QV_FIELD(CatLookup, default_value));
//     }
//   };
//
// The model-file writer and readers, equality checks in tests and the constructor's option
// list are generated from that tuple, so a field is named in one place only. A field whose
// file encoding differs from its C++ type's natural one carries an encoding tag.
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace quorvel {

// natural: by the C++ type (u64 counts and sizes are named "usize" in reading errors).
// f32:     a double (or vector of doubles) stored in the file at single precision.
// u64:     unsigned 64-bit words that reading errors name "u64" (seeds, bit sets).
enum class Encoding { natural, f32, u64 };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Encoding encoding = Encoding::natural;
  using record_type = T;
  using member_type = M;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Encoding enc = Encoding::natural) {
  return {name, member, enc};
}

#define QV_FIELD(Type, name, ...) ::quorvel::field(#name, &Type::name __VA_OPT__(, ) __VA_ARGS__)

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

// Calls f(field) for every field of T in declaration order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, T::fields());
}

}  // namespace quorvel

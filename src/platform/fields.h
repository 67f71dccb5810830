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
#include <type_traits>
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

// The arguments after the first: a list generated with a comma before every entry, less its first.
#define QV_DROP_FIRST_(first, ...) __VA_ARGS__
#define QV_DROP_FIRST(...) QV_DROP_FIRST_(__VA_ARGS__)

// A flat list of fields for records of many fields: std::tuple nests one base per element, and
// building and indexing one of some two hundred fields cost each file that declares it seconds of
// compile time; the list's slots sit side by side.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Seq, class... Fs>
struct FieldSlots;
template <std::size_t... I, class... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return fn(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
  }
};

template <class... Fs>
struct FieldList : FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr std::size_t size = sizeof...(Fs);
};

template <std::size_t... I, class... Fs>
constexpr FieldList<Fs...> field_list_of(std::index_sequence<I...>, Fs... fs) {
  return FieldList<Fs...>{{FieldSlot<I, Fs>{fs}...}};
}

template <class... Fs>
constexpr FieldList<Fs...> field_list(Fs... fs) {
  return field_list_of(std::index_sequence_for<Fs...>{}, fs...);
}

template <class L>
struct is_field_list : std::false_type {};
template <class... Fs>
struct is_field_list<FieldList<Fs...>> : std::true_type {};

template <std::size_t I, class F>
constexpr const F& field_slot(const FieldSlot<I, F>& s) {
  return s.field;
}

// T::fields() evaluated once.
template <class T>
inline constexpr auto kFieldsOf = T::fields();
// Whether T lists its fields in a FieldList (else a std::tuple).
template <class T>
inline constexpr bool kFlatFields = is_field_list<decltype(T::fields())>::value;

template <class T>
constexpr std::size_t field_count() {
  if constexpr (kFlatFields<T>) return decltype(T::fields())::size;
  else return std::tuple_size_v<decltype(T::fields())>;
}

// Field I of T.
template <class T, std::size_t I>
constexpr const auto& field_at() {
  if constexpr (kFlatFields<T>) return field_slot<I>(kFieldsOf<T>);
  else return std::get<I>(kFieldsOf<T>);
}

// f(fields...) over every field of T in declaration order.
template <class T, class F>
constexpr decltype(auto) apply_fields(F&& f) {
  if constexpr (kFlatFields<T>) return kFieldsOf<T>.apply(f);
  else return std::apply(f, kFieldsOf<T>);
}

// Calls f(field) for every field of T in declaration order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  apply_fields<T>([&](const auto&... fs) { (f(fs), ...); });
}

}  // namespace quorvel

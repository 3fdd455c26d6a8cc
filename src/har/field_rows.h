// Private to the field tables (field_tables.cpp): how one row of a table is
// made from a member pointer, and how a finished table is derived.  Nothing
// here is edited to add or change a field; the tables are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "har/archive.h"
#include "har/fields.h"

namespace velmic::har::internal {

// The table of record type T; one specialisation per record, in
// field_tables.cpp.
template <class T>
const RecordDesc& Desc();

// Marks the fields whose key another field shares, folds the keys and builds
// the lookup of the finished table.  `name` is the record's name.
RecordDesc Derive(const char* name, std::vector<FieldDesc> fields);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
struct ListOpsFor {
  // Scratch lists, one per open list of this element type (the records do
  // not nest, so that is one, but nothing depends on it).  Filling a scratch
  // list and copying it out exactly sized spares the allocations of growing
  // every small list (a header list per request and response) by doubling.
  struct Pool {
    std::vector<std::unique_ptr<std::vector<T>>> lists;
    size_t open = 0;
  };
  static constexpr size_t kBig = size_t{1} << 20;
  static constexpr size_t kMaxGrowth = size_t{1} << 30;  // bytes added at once, at most
  static Pool& pool() {
    thread_local Pool p;
    return p;
  }
  static void Clear(void* list) { static_cast<std::vector<T>*>(list)->clear(); }
  static void* Begin() {
    Pool& p = pool();
    if (p.open == p.lists.size()) p.lists.push_back(std::make_unique<std::vector<T>>());
    return p.lists[p.open++].get();
  }
  static void* Append(void* scratch) {
    auto* s = static_cast<std::vector<T>*>(scratch);
    if (s->size() == s->capacity() && s->capacity() * sizeof(T) >= kBig) {
      // A big list (the entries) grows fourfold: every growth moves all its
      // elements into fresh memory, and the part of the new room not yet
      // used is not yet touched, so costs no memory.
      size_t more = std::min(3 * s->capacity(), kMaxGrowth / sizeof(T));
      s->reserve(s->capacity() + more);
    }
    return &s->emplace_back();
  }
  static void Commit(void* scratch, void* list) {
    auto* s = static_cast<std::vector<T>*>(scratch);
    auto* l = static_cast<std::vector<T>*>(list);
    if (s->size() * sizeof(T) > kBig) {
      // A big list is handed over whole: its unused tail was never touched
      // and costs no memory, and the scratch list must not keep it.
      *l = std::move(*s);
      *s = std::vector<T>();
    } else {
      l->assign(std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
      s->clear();
      if (s->capacity() * sizeof(T) > kBig) *s = std::vector<T>();
    }
    --pool().open;
  }
  static constexpr ListOps kOps{&Clear, &Begin, &Append, &Commit};
};

// One row of a table: the field's kind, record and list operations follow
// from the member's type.
template <class C, class M>
FieldDesc Row(const char* name, std::string_view key, M C::*member, void* (*get)(void*)) {
  (void)member;
  FieldDesc f{name, key, FieldKind::kText, get, nullptr, nullptr, true, {}};
  if constexpr (std::is_same_v<M, Text>) {
    f.kind = FieldKind::kText;
  } else if constexpr (std::is_same_v<M, LooseText>) {
    f.kind = FieldKind::kLooseText;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    f.kind = FieldKind::kInt;
  } else if constexpr (std::is_same_v<M, float>) {
    f.kind = FieldKind::kFloat;
  } else if constexpr (std::is_same_v<M, bool>) {
    f.kind = FieldKind::kBool;
  } else if constexpr (IsVector<M>::value) {
    using E = typename IsVector<M>::Element;
    f.kind = FieldKind::kList;
    f.record = &Desc<E>();
    f.list = &ListOpsFor<E>::kOps;
  } else {
    f.kind = FieldKind::kRecord;
    f.record = &Desc<M>();
  }
  return f;
}

template <auto Member, class C>
void* Get(void* record) {
  return &(static_cast<C*>(record)->*Member);
}

template <class C, class M, M C::*Member>
struct Field {
  static FieldDesc Make(const char* name, std::string_view key) {
    return Row(name, key, Member, &Get<Member, C>);
  }
};

}  // namespace velmic::har::internal

// FIELD(Response, Status, "status"): the row of Response's table for its
// member Status, filled from the JSON key "status".
#define FIELD(C, M, KEY) \
  ::velmic::har::internal::Field<C, decltype(C::M), &C::M>::Make(#M, KEY)

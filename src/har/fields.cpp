#include "har/fields.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include "har/archive.h"

namespace velmic::har {

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
const RecordDesc& Desc();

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
FieldDesc Row(const char* name, const char* key, M C::*member, void* (*get)(void*)) {
  (void)member;
  FieldDesc f{name, key, FieldKind::kText, get, nullptr, nullptr, true, {}};
  if constexpr (std::is_same_v<M, Text>) {
    f.kind = FieldKind::kText;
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
  static FieldDesc Make(const char* name, const char* key) {
    return Row(name, key, Member, &Get<Member, C>);
  }
};

// FIELD(Response, Status, "status"): a row of Response's table.
#define FIELD(C, M, KEY) \
  Field<C, decltype(C::M), &C::M>::Make(#M, KEY)

// Marks the fields whose key another field shares and folds the keys.
RecordDesc Derive(const char* name, std::vector<FieldDesc> fields) {
  for (auto& f : fields) {
    for (const auto& g : fields) {
      if (&f != &g && f.key == g.key) f.fillable = false;
    }
    if (!FoldKey(f.key, &f.folded)) f.fillable = false;
  }
  static std::atomic<size_t> records{0};
  size_t index = records++;
  if (index >= kMaxRecords) std::abort();  // raise the bound
  RecordDesc d{name, std::move(fields), index, 0, {}, false};
  for (auto& s : d.slots) s = -1;
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    if (!f.fillable || f.key.empty()) continue;
    if (f.key.size() < 64) d.lengths |= uint64_t{1} << f.key.size();
    int8_t& slot = d.slots[RecordDesc::Slot(f.key)];
    if (slot >= 0) d.linear = true;
    slot = static_cast<int8_t>(i);
  }
  return d;
}

// The tables.  "omitempty" stands as the key of fields written with that
// word as their JSON key; where several fields of a record share it, none of
// them is ever filled.
template <>
const RecordDesc& Desc<Creator>() {
  static const RecordDesc d = Derive("Creator", {
      FIELD(Creator, Name, "name"),
      FIELD(Creator, Version, "version"),
      FIELD(Creator, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Browser>() {
  static const RecordDesc d = Derive("Browser", {
      FIELD(Browser, Name, "name"),
      FIELD(Browser, Version, "version"),
      FIELD(Browser, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<PageTiming>() {
  static const RecordDesc d = Derive("PageTiming", {
      FIELD(PageTiming, OnContentLoad, "onContentLoad"),
      FIELD(PageTiming, OnLoad, "onLoad"),
      FIELD(PageTiming, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Page>() {
  static const RecordDesc d = Derive("Page", {
      FIELD(Page, StartedDateTime, "startedDateTime"),
      FIELD(Page, ID, "id"),
      FIELD(Page, Title, "title"),
      FIELD(Page, PageTiming, "pageTiming"),
      FIELD(Page, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Cookie>() {
  static const RecordDesc d = Derive("Cookie", {
      FIELD(Cookie, Name, "name"),
      FIELD(Cookie, Value, "value"),
      FIELD(Cookie, Path, "omitempty"),
      FIELD(Cookie, Domain, "omitempty"),
      FIELD(Cookie, Expires, "omitempty"),
      FIELD(Cookie, HTTPOnly, "omitempty"),
      FIELD(Cookie, Secure, "omitempty"),
      FIELD(Cookie, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<NVP>() {
  static const RecordDesc d = Derive("NVP", {
      FIELD(NVP, Name, "name"),
      FIELD(NVP, Value, "value"),
      FIELD(NVP, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<PostParam>() {
  static const RecordDesc d = Derive("PostParam", {
      FIELD(PostParam, Name, "name"),
      FIELD(PostParam, Value, "omitempty"),
      FIELD(PostParam, FileName, "omitempty"),
      FIELD(PostParam, ContentType, "omitempty"),
      FIELD(PostParam, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<PostData>() {
  static const RecordDesc d = Derive("PostData", {
      FIELD(PostData, MimeType, "mimeType"),
      FIELD(PostData, Params, "params"),
      FIELD(PostData, Text, "text"),
      FIELD(PostData, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Request>() {
  static const RecordDesc d = Derive("Request", {
      FIELD(Request, Method, "method"),
      FIELD(Request, URL, "url"),
      FIELD(Request, HTTPVersion, "httpVersion"),
      FIELD(Request, Cookies, "cookies"),
      FIELD(Request, Headers, "headers"),
      FIELD(Request, QueryString, "queryString"),
      FIELD(Request, PostData, "postData"),
      FIELD(Request, HeaderSize, "headerSize"),
      FIELD(Request, BodySize, "bodySize"),
      FIELD(Request, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Content>() {
  static const RecordDesc d = Derive("Content", {
      FIELD(Content, Size, "size"),
      FIELD(Content, Compression, "omitempty"),
      FIELD(Content, MimeType, "mimeType"),
      FIELD(Content, Text, "omitempty"),
      FIELD(Content, Encoding, "omitempty"),
      FIELD(Content, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Response>() {
  static const RecordDesc d = Derive("Response", {
      FIELD(Response, Status, "status"),
      FIELD(Response, StatusText, "statusText"),
      FIELD(Response, HTTPVersion, "httpVersion"),
      FIELD(Response, Cookies, "cookies"),
      FIELD(Response, Headers, "headers"),
      FIELD(Response, Content, "content"),
      FIELD(Response, RedirectURL, "redirectURL"),
      FIELD(Response, HeadersSize, "headersSize"),
      FIELD(Response, BodySize, "bodySize"),
      FIELD(Response, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<CacheObject>() {
  static const RecordDesc d = Derive("CacheObject", {
      FIELD(CacheObject, Expires, "omitempty"),
      FIELD(CacheObject, LastAccess, "lastAccess"),
      FIELD(CacheObject, ETag, "eTag"),
      FIELD(CacheObject, HitCount, "hitCount"),
      FIELD(CacheObject, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Cache>() {
  static const RecordDesc d = Derive("Cache", {
      FIELD(Cache, BeforeRequest, "omitempty"),
      FIELD(Cache, AfterRequest, "omitempty"),
      FIELD(Cache, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<PageTimings>() {
  static const RecordDesc d = Derive("PageTimings", {
      FIELD(PageTimings, Blocked, "omitempty"),
      FIELD(PageTimings, DNS, "omitempty"),
      FIELD(PageTimings, Connect, "omitempty"),
      FIELD(PageTimings, Send, "send"),
      FIELD(PageTimings, Wait, "wait"),
      FIELD(PageTimings, Receive, "receive"),
      FIELD(PageTimings, Ssl, "omitempty"),
      FIELD(PageTimings, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Entry>() {
  static const RecordDesc d = Derive("Entry", {
      FIELD(Entry, Pageref, "omitempty"),
      FIELD(Entry, StartedDateTime, "startedDateTime"),
      FIELD(Entry, Time, "time"),
      FIELD(Entry, Request, "request"),
      FIELD(Entry, Response, "response"),
      FIELD(Entry, Cache, "cache"),
      FIELD(Entry, PageTimings, "pageTimings"),
      FIELD(Entry, ServerIPAddress, "omitempty"),
      FIELD(Entry, Connection, "omitempty"),
      FIELD(Entry, Comment, "omitempty"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Log>() {
  static const RecordDesc d = Derive("Log", {
      FIELD(Log, Version, "version"),
      FIELD(Log, Creator, "creator"),
      FIELD(Log, Browser, "browser"),
      FIELD(Log, Pages, "omitempty"),
      FIELD(Log, Entries, "entries"),
      FIELD(Log, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Har>() {
  static const RecordDesc d = Derive("Har", {
      FIELD(Har, Log, "log"),
  });
  return d;
}

#undef FIELD

}  // namespace

namespace {

// Whether two ASCII strings are equal but for the case of their letters.
bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

}  // namespace

const FieldDesc* RecordDesc::Find(std::string_view key) const {
  if (key.size() < 64 && (lengths >> key.size() & 1)) {
    if (!linear) {
      int slot = slots[Slot(key)];
      if (slot >= 0 && EqualAsciiFold(fields[static_cast<size_t>(slot)].key, key)) {
        return &fields[static_cast<size_t>(slot)];
      }
    } else {
      for (const auto& f : fields) {
        if (f.fillable && f.key == key) return &f;
      }
      for (const auto& f : fields) {
        if (f.fillable && EqualAsciiFold(f.key, key)) return &f;
      }
    }
  }
  // Folding keeps an ASCII key as long as it is, so an ASCII key is done
  // with.  Of the others only those with the two non-ASCII runes that fold to
  // ASCII letters can match.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    high |= w;
  }
  for (; i < key.size(); ++i) high |= static_cast<unsigned char>(key[i]);
  if (!(high & 0x8080808080808080ull)) return nullptr;
  thread_local std::string folded;
  if (!FoldKey(key, &folded)) return nullptr;
  for (const auto& f : fields) {
    if (f.fillable && f.folded == folded) return &f;
  }
  return nullptr;
}

bool FoldKey(std::string_view key, std::string* out) {
  out->clear();
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    std::string_view rest = key.substr(i);
    if (rest.substr(0, 2) == "\xC5\xBF") {  // U+017F
      out->push_back('S');
      i += 2;
    } else if (rest.substr(0, 3) == "\xE2\x84\xAA") {  // U+212A
      out->push_back('K');
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string TypeName(FieldKind kind, const RecordDesc* record) {
  switch (kind) {
    case FieldKind::kText: return "string";
    case FieldKind::kInt: return "int64";
    case FieldKind::kFloat: return "float32";
    case FieldKind::kBool: return "bool";
    case FieldKind::kRecord: return std::string("har.") + record->name;
    case FieldKind::kList: return std::string("[]har.") + record->name;
  }
  return "";
}

const RecordDesc& HarDesc() { return Desc<Har>(); }

std::vector<const RecordDesc*> AllRecordDescs() {
  return {&Desc<Har>(),      &Desc<Log>(),       &Desc<Creator>(),    &Desc<Browser>(),
          &Desc<Page>(),     &Desc<PageTiming>(), &Desc<Entry>(),     &Desc<Request>(),
          &Desc<Response>(), &Desc<Cookie>(),    &Desc<NVP>(),        &Desc<PostData>(),
          &Desc<PostParam>(), &Desc<Content>(),  &Desc<Cache>(),      &Desc<CacheObject>(),
          &Desc<PageTimings>()};
}

}  // namespace velmic::har

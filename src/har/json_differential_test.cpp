// Our JSON reader against RapidJSON: over valid and broken documents both
// must accept and reject the same ones and find the same end of the first
// value.  Only syntax is compared, not what the records take.
//
// RapidJSON is set up as a strict RFC 8259 reader of one value: no comments,
// NaN or trailing commas (its defaults), iterative (any depth), stopping after
// the first value, numbers kept as text.  Two of its refusals are not syntax
// errors and are taken out of the comparison: an unpaired surrogate escape
// (the grammar allows it; we store U+FFFD) is rewritten to \u0041 of the same
// length and the document read again, and a number too big for a double
// (which we read and report by type) makes the document count as not
// comparable.
#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "har/decode.h"
#include "har/json_reader.h"
#include "base/io.h"

namespace velmic::har {
namespace {

struct Verdict {
  bool accepted = false;
  int64_t end = 0;  // offset just past the value, when accepted
};

// nullopt-like: `comparable` false when RapidJSON cannot judge the document.
struct RapidVerdict {
  Verdict v;
  bool comparable = true;
  std::string why;
};

RapidVerdict Rapid(std::string doc) {
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    rapidjson::MemoryStream ms(doc.data(), doc.size());
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::ParseResult r = reader.Parse<kFlags>(ms, handler);
    if (!r) {
      if (r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
        size_t at = r.Offset();  // the backslash of the offending escape
        if (at + 6 <= doc.size() && doc[at] == '\\' && doc[at + 1] == 'u') {
          doc.replace(at, 6, "\\u0041");
          continue;
        }
      }
      if (r.Code() == rapidjson::kParseErrorNumberTooBig) {
        return {{}, false, "number too big"};
      }
      return {{false, 0}, true, rapidjson::GetParseError_En(r.Code())};
    }
    return {{true, static_cast<int64_t>(ms.Tell())}, true, ""};
  }
  return {{}, false, "too many surrogates"};
}

// Our reader twice: syntax alone (SkipValue) and the full reading into a Har
// (DecodeValue), each through small, uneven reads.
void Ours(const std::string& doc, size_t chunk, Verdict* skip, Verdict* decode) {
  {
    MemoryReader r(doc, chunk);
    JsonReader in(r, 64);
    bool ok = in.PeekTop() != JsonReader::Token::kError && in.SkipValue();
    *skip = {ok, ok ? in.Offset() : 0};
  }
  {
    MemoryReader r(doc, chunk);
    JsonReader in(r, 64);
    auto [har, err] = DecodeValue(in);
    bool ok = err.kind() != ErrorKind::kSyntax && err.kind() != ErrorKind::kOther;
    *decode = {ok, ok ? in.Offset() : 0};
  }
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds = {
      R"({"log":{"version":"1.2","creator":{"name":"x","version":"1"},"entries":[
         {"startedDateTime":"2026-01-01T00:00:00Z","time":12.5,
          "request":{"method":"GET","url":"http://a/?q=1","headers":[{"name":"A","value":"b"}],
                     "cookies":[{"name":"c","value":"d","httpOnly":true}],"bodySize":-1},
          "response":{"status":200,"headers":[],"content":{"size":0,"text":"\u00e9\n\"x\""}}}]}})",
      R"([1,-2,3.5,-0.0e+7,1E-3,0,10,true,false,null,"",{},[],[[[]]],{"a":{"b":[{}]}}])",
      R"("escapes \" \\ \/ \b \f \n \r \t \u0000 \uD83D\uDE0A \ud800 \udc00 end")",
      R"(  {"a" : 1 , "b" :[ 1 , 2 ] ,"c":{ } }  trailing)",
      "-12.5e+3x",
      "0.5",
      "true false",
      "null",
      "\t\r\n [ ]",
      R"({"k\u00e9y":"v\u20ac","":""})",
      "{\"raw\":\"\xC3\xA9\xFF\xED\xA0\x80\"}",
  };
  // The fuzzer's seeds and whatever it kept that is checked in.
  for (const char* dir : {"/fuzz/corpus/json_reader", "/tests/data/json-corpus"}) {
    std::filesystem::path p = std::string(VELMIC_SOURCE_DIR) + dir;
    if (!std::filesystem::is_directory(p)) continue;
    for (const auto& f : std::filesystem::directory_iterator(p)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      seeds.push_back(s.str());
    }
  }
  return seeds;
}

// Deterministic mutants of a seed: bytes replaced, inserted and deleted from
// an alphabet rich in JSON's own characters, and cuts.
std::vector<std::string> Mutants(const std::string& seed, uint64_t& state, int count) {
  static const std::string kAlphabet =
      std::string("{}[]\":,0123456789-+.eE \n\t\\/utrfalsnbx") + '\0' + "\x7f\xff\xc3\x01";
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string m = seed;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      size_t at = next() % m.size();
      char c = kAlphabet[next() % kAlphabet.size()];
      switch (next() % 5) {
        case 0: m[at] = c; break;
        case 1: m.insert(m.begin() + static_cast<long>(at), c); break;
        case 2: m.erase(at, 1); break;
        case 3: m.resize(at); break;
        default: m.insert(at, m.substr(next() % m.size(), next() % 8)); break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(JsonDifferential, SameVerdictsAsRapidJson) {
  std::vector<std::string> docs = {
      "", " ", "{", "}", "[", "]", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\" 1}",
      "{1:2}", "{'a':1}", "01", "-", "-01", "1.", ".5", "1e", "1e+", "+1", "0x10", "NaN",
      "Infinity", "tru", "nul", "True", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\x01\"",
      "\"tab\there\"", "\"unterminated", "[\"a\" \"b\"]", "{\"a\":1 \"b\":2}", "[1 2]",
      std::string("[\0]", 3), std::string("{\"a\":1}\0", 8), "1e400", "[1e400]",
      std::string(50000, '[') + std::string(50000, ']'), std::string(50000, '['),
  };
  for (const auto& seed : Seeds()) {
    docs.push_back(seed);
  }
  uint64_t state = 42;
  for (const auto& seed : Seeds()) {
    for (auto& m : Mutants(seed, state, 400)) docs.push_back(std::move(m));
  }

  int compared = 0, skipped = 0, accepted = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string& doc = docs[i];
    RapidVerdict want = Rapid(doc);
    Verdict skip, decode;
    Ours(doc, 1 + i % 13, &skip, &decode);
    EXPECT_EQ(skip.accepted, decode.accepted) << "doc " << i << ": " << doc.substr(0, 200);
    EXPECT_EQ(skip.end, decode.end) << "doc " << i << ": " << doc.substr(0, 200);
    if (!want.comparable) {
      ++skipped;
      continue;
    }
    ++compared;
    accepted += want.v.accepted;
    EXPECT_EQ(skip.accepted, want.v.accepted)
        << "doc " << i << " (RapidJSON: " << want.why << "): " << doc.substr(0, 200);
    if (skip.accepted && want.v.accepted) {
      EXPECT_EQ(skip.end, want.v.end) << "doc " << i << ": " << doc.substr(0, 200);
    }
  }
  // The corpus must test both sides, and RapidJSON must judge nearly all.
  EXPECT_GT(accepted, compared / 10);
  EXPECT_LT(accepted, compared * 9 / 10);
  EXPECT_LT(skipped, compared / 50);
}

}  // namespace
}  // namespace velmic::har

/*
 * Exercises Text in its two forms, a block of its own and a view into a TextStore, and checks that
 * both read back the same bytes. The first tests cover ownership, length encoding and comparison;
 * the later ones compare data() addresses to tell a shared view from a copy, and then let a
 * decoded archive go out of scope while its copies are still read.
 */
#include "har/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "har/decode.h"

namespace velmic::har {
namespace {

TEST(Text, AssignedTextsOwnTheirBytes) {
  Text t;
  {
    std::string s = "a text longer than any small-string buffer";
    t = s;
    // Overwriting the source in place would show up in t if t had kept a view of the string.
    s.assign(s.size(), 'x');
  }
  EXPECT_EQ(t, "a text longer than any small-string buffer");
  Text copy = t;
  EXPECT_NE(copy.data(), t.data());
  t = "other";
  EXPECT_EQ(copy, "a text longer than any small-string buffer");
  copy = copy;  // NOLINT: self-assignment keeps the text
  EXPECT_EQ(copy, "a text longer than any small-string buffer");
  Text moved = std::move(copy);
  EXPECT_EQ(moved.size(), 42u);
  EXPECT_TRUE(copy.empty());  // NOLINT: moved-from texts are empty
  EXPECT_EQ(Text(""), "");
  EXPECT_EQ(Text().data()[0], '\0');
}

TEST(Text, LengthsOfEveryEncodedSize) {
  TextStore store;
  // The lengths sit on both sides of the steps of the length prefix: 127 takes one byte, 128 and
  // 16383 two, 16384 three and 2097152 four. In the store, 65537 and above also pass the
  // quarter-block limit of 65536 bytes.
  for (size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{16383}, size_t{16384},
                   size_t{65537}, size_t{2097152}}) {
    std::string s(n, 'x');
    s.front() = 'a';
    s.back() = 'z';
    Text owned = s;
    Text kept = store.Keep(s);
    EXPECT_EQ(owned.size(), n);
    EXPECT_EQ(kept.size(), n);
    EXPECT_TRUE(owned == s) << n;
    EXPECT_TRUE(kept == s) << n;
  }
}

TEST(Text, ComparesAndConvertsLikeItsBytes) {
  Text t = "GET";
  std::string s = "GET";
  EXPECT_TRUE(t == "GET");
  EXPECT_TRUE("GET" == t);
  EXPECT_TRUE(t == s);
  EXPECT_TRUE(s == t);
  EXPECT_TRUE(t == Text("GET"));
  EXPECT_FALSE(t == "GE");
  EXPECT_TRUE(t < "POST");
  EXPECT_TRUE(Text(std::string_view("a\0b", 3)) == std::string_view("a\0b", 3));
  std::string joined = "x" + t + "y";
  EXPECT_EQ(joined, "xGETy");
  std::string converted = t;
  EXPECT_EQ(converted, "GET");
}

TEST(Text, StoredTextsAreViewsSharedByCopies) {
  TextStore store;
  std::vector<Text> texts;
  std::vector<std::string> expected;
  // Short texts fill blocks; long ones get blocks of their own in between.
  for (int i = 0; i < 3000; ++i) {
    // The six long texts (i = 7, 507, and so on) must leave the open shared block usable for the
    // short texts that follow.
    std::string s = i % 500 == 7 ? std::string(100000 + i, static_cast<char>('a' + i % 26))
                                 : "text " + std::to_string(i) + std::string(i % 97, '.');
    texts.push_back(store.Keep(s));
    expected.push_back(s);
  }
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], expected[i]) << i;
  Text copy = texts[5];
  EXPECT_EQ(copy.data(), texts[5].data());
  EXPECT_TRUE(store.Keep("").empty());
}

TEST(Text, DecodedTextsLiveAsLongAsAnyCopyOfTheArchive) {
  Har copy;
  Entry entry_copy;
  {
    MemoryReader r(
        R"({"log":{"version":"1.2","entries":[{"request":{"url":"http://127.0.0.1/a/long/path?q=1",)"
        R"("headers":[{"name":"X-Name","value":"a value longer than sixteen bytes"}]}}]}})");
    auto [har, err] = DecodeQuiet(r);
    ASSERT_FALSE(err) << err.message();
    copy = har;
    entry_copy = har.Log.Entries[0];  // a view into the store both Hars hold
    Har moved = std::move(har);
    EXPECT_EQ(moved.Log.Version, "1.2");
  }
  EXPECT_EQ(copy.Log.Version, "1.2");
  ASSERT_EQ(copy.Log.Entries.size(), 1u);
  EXPECT_EQ(copy.Log.Entries[0].Request.URL, "http://127.0.0.1/a/long/path?q=1");
  EXPECT_EQ(copy.Log.Entries[0].Request.Headers[0].Value, "a value longer than sixteen bytes");
  // Equal addresses show that the copied entry views the same stored bytes.
  EXPECT_EQ(entry_copy.Request.URL.data(), copy.Log.Entries[0].Request.URL.data());
}

}  // namespace
}  // namespace velmic::har

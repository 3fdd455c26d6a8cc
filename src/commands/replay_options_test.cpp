#include "commands/replay_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/har_builder.h"

namespace velmic::commands {
namespace {

TEST(GlobMatch, StarsAndQuestionMarksOverTheWholeText) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"https://shop.example/*", "https://shop.example/api/cart", true},
      {"https://shop.example/*", "https://shop.example", false},
      {"*.png", "http://h/img/logo.png", true},
      {"*.png", "http://h/img/logo.png?v=2", false},
      {"*.png*", "http://h/img/logo.png?v=2", true},
      {"http://h/?", "http://h/a", true},
      {"http://h/?", "http://h/", false},
      {"http://h/?", "http://h/ab", false},
      {"*a*b*c", "xxaxxbxxcxxc", true},
      {"*a*b*c", "xxaxxbxxcxxd", false},
      {"HTTP://*", "http://h/", false},
      {"*/api/*", "https://h/v1/api/x", true},
      {"??", "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
  }
}

TEST(SelectAndRetarget, IncludesExcludesThenRetargets) {
  auto entries = [] {
    std::vector<har::Entry> out;
    for (std::string url : {"https://shop.example/", "https://shop.example/a.png",
                            "https://cdn.example/f.js", "https://shop.example/api/cart"}) {
      out.push_back(testing::MakeEntry("GET", url));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> include, exclude, targets;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing given", {}, {}, {}, {"https://shop.example/", "https://shop.example/a.png",
                                     "https://cdn.example/f.js", "https://shop.example/api/cart"}},
      {"one include", {"https://shop.example/*"}, {}, {},
       {"https://shop.example/", "https://shop.example/a.png", "https://shop.example/api/cart"}},
      {"any include, then the excludes", {"*/api/*", "*.js", "*.png"}, {"*cdn*"}, {},
       {"https://shop.example/a.png", "https://shop.example/api/cart"}},
      {"matched before retargeting", {"https://shop.example/*"}, {"*.png"},
       {"https://shop.example=http://127.0.0.1:1"},
       {"http://127.0.0.1:1/", "http://127.0.0.1:1/api/cart"}},
      {"none left", {"*nothing*"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    ReplayOptions o;
    o.include = c.include;
    o.exclude = c.exclude;
    for (const std::string& t : c.targets) o.targets.push_back(net::ParseRetarget(t).value);
    std::vector<har::Entry> list = entries();
    SelectAndRetarget(o, list);
    std::vector<std::string> got;
    for (const har::Entry& e : list) got.push_back(e.Request.URL.str());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmic::commands

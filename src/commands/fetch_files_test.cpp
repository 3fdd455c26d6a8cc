#include "commands/fetch_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace velmic::commands {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempDir;
using testing::ReadFile;
using testing::WriteFile;

TEST(ObjectFileName, LastSegmentWithControlBytesEscaped) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"plain", "/a/b.css", "b.css"},
      {"trailing slashes", "/a/b//", "b"},
      {"root", "/", "index.html"},
      {"empty", "", "index.html"},
      {"no slash at all", "x", "x"},
      {"NUL", std::string("/a\0b", 4), "a%00b"},
      {"line feed and escape", "/x\ny\x1b[31m", "x%0Ay%1B[31m"},
      {"tab, unit separator and DEL", "/\t\x1f\x7f", "%09%1F%7F"},
      {"blank, percent and tilde stay", "/a b%~", "a b%~"},
      {"bytes above DEL stay", "/caf\xC3\xA9\x80", "caf\xC3\xA9\x80"},
      {"control byte in an earlier segment plays no part", "/a\n/b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectFileName(c.path), c.want) << c.name;
}

TEST(RunNames, NameTakenBeforeGetsTheFirstFreeNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> claims;
    std::vector<std::string> want;
  } cases[] = {
      {"distinct names stay", {"a", "b"}, {"a", "b"}},
      {"repeats are numbered from 1",
       {"index.html", "index.html", "index.html"},
       {"index.html", "index.html.1", "index.html.2"}},
      {"an object named like a numbered form pushes the number on",
       {"a", "a.1", "a"},
       {"a", "a.1", "a.2"}},
      {"a numbered form taken by a later object is numbered in turn",
       {"a", "a", "a.1"},
       {"a", "a.1", "a.1.1"}},
  };
  for (const auto& c : cases) {
    RunNames names;
    std::vector<std::string> got;
    for (const auto& n : c.claims) got.push_back(names.Claim(n));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RunNames, TempNameIsNoObjectsName) {
  RunNames names;
  EXPECT_EQ(names.TempName(), ".velmic-partial");
  EXPECT_EQ(names.Claim("x"), "x");
  EXPECT_EQ(names.TempName(), ".velmic-partial") << "not taken by asking";
  EXPECT_EQ(names.Claim(".velmic-partial"), ".velmic-partial") << "an object may have it";
  EXPECT_EQ(names.TempName(), ".velmic-partial.1");
  EXPECT_EQ(names.Claim(".velmic-partial.1"), ".velmic-partial.1");
  EXPECT_EQ(names.TempName(), ".velmic-partial.2");
}

TEST(MakeRunDirectory, ExistingNameOfAnyKindGivesTheNextSuffix) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs, files, links;  // present before
    std::string want;
  } cases[] = {
      {"free", {}, {}, {}, "d"},
      {"directory exists", {"d"}, {}, {}, "d-2"},
      {"several exist", {"d", "d-2", "d-3"}, {}, {}, "d-4"},
      {"a file holds the name", {"d"}, {"d-2"}, {}, "d-3"},
      {"a dangling link holds the name", {}, {}, {"d"}, "d-2"},
      {"the first free suffix, a gap included", {"d", "d-3"}, {}, {}, "d-2"},
  };
  for (const auto& c : cases) {
    std::string root = MakeTempDir();
    for (const auto& d : c.dirs) fs::create_directory(root + "/" + d);
    for (const auto& f : c.files) WriteFile(root, f, "x");
    for (const auto& l : c.links) fs::create_symlink(root + "/nowhere", root + "/" + l);
    Result<std::string> made = MakeRunDirectory(root + "/d");
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error.message();
    EXPECT_EQ(made.value, root + "/" + c.want) << c.name;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(made.value))) << c.name;
    EXPECT_FALSE(fs::exists(root + "/nowhere")) << c.name << ": the link was followed";
  }
}

TEST(MakeRunDirectory, OtherFailuresEndTheSearch) {
  std::string root = MakeTempDir();
  Result<std::string> made = MakeRunDirectory(root + "/missing/d");
  EXPECT_FALSE(made.ok());
  EXPECT_EQ(made.error.message(), "mkdir " + root + "/missing/d: no such file or directory");
}

TEST(RunDirectory, NeverWritesThroughOrOverWhatExists) {
  // What may already hold a name: a file, a link to a file outside, a
  // dangling link, a directory.
  struct Case {
    const char* name;
    void (*plant)(const std::string& dir, const std::string& outside);
  } cases[] = {
      {"file", [](const std::string& d, const std::string&) { WriteFile(d, "n", "mine"); }},
      {"link to a file outside",
       [](const std::string& d, const std::string& o) { fs::create_symlink(o + "/victim", d + "/n"); }},
      {"dangling link",
       [](const std::string& d, const std::string& o) { fs::create_symlink(o + "/none", d + "/n"); }},
      {"directory", [](const std::string& d, const std::string&) { fs::create_directory(d + "/n"); }},
  };
  for (const auto& c : cases) {
    std::string outside = MakeTempDir();
    WriteFile(outside, "victim", "untouched");
    std::string path = MakeTempDir();
    Result<RunDirectory> dir = RunDirectory::Open(path);
    ASSERT_TRUE(dir.ok()) << c.name;
    c.plant(path, outside);
    auto planted = fs::symlink_status(path + "/n").type();

    Result<UniqueFd> created = dir.value.CreateNew("n");
    EXPECT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error.message(), "open " + path + "/n: file exists") << c.name;

    Result<UniqueFd> temp = dir.value.CreateNew(".t");
    ASSERT_TRUE(temp.ok()) << c.name << ": " << temp.error.message();
    ASSERT_EQ(::write(temp.value.fd(), "new", 3), 3);
    Error published = dir.value.Publish(".t", "n");
    EXPECT_EQ(published.message(), "rename " + path + "/.t " + path + "/n: file exists") << c.name;

    EXPECT_EQ(ReadFile(outside + "/victim"), "untouched") << c.name;
    EXPECT_FALSE(fs::exists(outside + "/none")) << c.name;
    EXPECT_EQ(fs::symlink_status(path + "/n").type(), planted) << c.name;
    EXPECT_EQ(ReadFile(path + "/.t"), "new") << c.name << ": the unpublished file stays";
  }
}

TEST(RunDirectory, PublishedFileKeepsItsBytesAndTheTempNameGoes) {
  std::string path = MakeTempDir();
  Result<RunDirectory> dir = RunDirectory::Open(path);
  ASSERT_TRUE(dir.ok());
  Result<UniqueFd> temp = dir.value.CreateNew(".t");
  ASSERT_TRUE(temp.ok());
  ASSERT_EQ(::write(temp.value.fd(), "body", 4), 4);
  EXPECT_FALSE(dir.value.Publish(".t", "obj"));
  EXPECT_EQ(ReadFile(path + "/obj"), "body");
  EXPECT_FALSE(fs::exists(path + "/.t"));
  // Operations stay in the directory opened, whatever its name becomes.
  fs::rename(path, path + "-moved");
  fs::create_directory(path);
  EXPECT_FALSE(dir.value.Remove("obj"));
  EXPECT_FALSE(fs::exists(path + "-moved/obj"));
}

TEST(RunDirectory, CheckNameRefusesDirectoriesAndOverlongNames) {
  std::string path = MakeTempDir();
  Result<RunDirectory> dir = RunDirectory::Open(path);
  ASSERT_TRUE(dir.ok());
  long max = ::pathconf(path.c_str(), _PC_NAME_MAX);
  ASSERT_GT(max, 0);
  struct Case {
    std::string name;
    std::string error;  // "" when accepted
  } cases[] = {
      {".", "open " + path + "/.: is a directory"},
      {"..", "open " + path + "/..: is a directory"},
      {"...", ""},
      {std::string(static_cast<size_t>(max), 'n'), ""},
      {std::string(static_cast<size_t>(max) + 1, 'n'),
       "open " + path + "/" + std::string(static_cast<size_t>(max) + 1, 'n') + ": file name too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dir.value.CheckName(c.name).message(), c.error) << c.name.substr(0, 20);
  }
}

TEST(RunDirectory, OpenRefusesALinkToADirectory) {
  std::string root = MakeTempDir();
  fs::create_directory(root + "/real");
  fs::create_directory_symlink(root + "/real", root + "/link");
  Result<RunDirectory> dir = RunDirectory::Open(root + "/link");
  EXPECT_FALSE(dir.ok());
}

}  // namespace
}  // namespace velmic::commands

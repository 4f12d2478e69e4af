// Whole-file replacement and reads, and the random identifiers.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "qorvex/native/files.hpp"
#include "qorvex/native/random.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qorvex-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Files, ReplaceWritesAndReadsBack) {
  TempDir d;
  std::string file = (d.path / "w.json").string();
  ASSERT_FALSE(qorvex::native::replace_file_atomically(file, "first"));
  ASSERT_FALSE(qorvex::native::replace_file_atomically(file, std::string("sec\0nd", 6)));
  std::string got;
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, std::string("sec\0nd", 6));
  // Only the file itself remains: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(Files, FailuresLeaveTheOldFileAndNoLeftovers) {
  TempDir d;
  std::string file = (d.path / "w.json").string();
  ASSERT_FALSE(qorvex::native::replace_file_atomically(file, "old"));
  // A directory where the file should be cannot be replaced by a file.
  std::string blocked = (d.path / "sub").string();
  fs::create_directory(blocked);
  fs::create_directory(d.path / "sub" / "keep");
  auto err = qorvex::native::replace_file_atomically(blocked, "new");
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 2);
  auto missing = qorvex::native::replace_file_atomically((d.path / "nope" / "w.json").string(), "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_number, ENOENT);
  std::string got;
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, "old");
}

TEST(Files, ReplaceRemovesTemporariesLeftByKilledWriters) {
  TempDir d;
  std::string file = (d.path / "w.json").string();
  auto make = [&](const char* name) {
    std::FILE* f = std::fopen((d.path / name).c_str(), "w");
    std::fputs("partial", f);
    std::fclose(f);
  };
  make(".w.json.0123456789ab.tmp");  // its writer was killed
  make(".w.json.a1b2c3d4e5f6.tmp");  // its writer is still at work: it holds the lock
  int live = ::open((d.path / ".w.json.a1b2c3d4e5f6.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Not temporaries of this file.
  for (const char* name : {".w.json.0123456789AB.tmp", ".w.json.0123.tmp", ".v.json.0123456789ab.tmp",
                           "w.json.0123456789ab.tmp", ".w.json.0123456789ab.tmp.x"}) {
    make(name);
  }
  fs::create_directory(d.path / ".w.json.fedcba987654.tmp");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d.path)) out.insert(e.path().filename().string());
    return out;
  };
  std::set<std::string> others = names();
  others.erase(".w.json.0123456789ab.tmp");

  ASSERT_FALSE(qorvex::native::replace_file_atomically(file, "new"));
  others.insert("w.json");
  EXPECT_EQ(names(), others);
  // Once its writer is gone, the next replacement removes it too.
  ::close(live);
  ASSERT_FALSE(qorvex::native::replace_file_atomically(file, "newer"));
  others.erase(".w.json.a1b2c3d4e5f6.tmp");
  EXPECT_EQ(names(), others);
  std::string got;
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, "newer");
}

TEST(Files, ErrorTextIsTheHostsOsErrorText) {
  for (int e : {ENOENT, EACCES, EISDIR}) {
    qorvex::native::FileError err{e, "/tmp/a b/it's.json"};
    py::object os_error = py::module_::import("builtins").attr("OSError")(e, std::strerror(e), err.filename);
    EXPECT_EQ(err.text(), py::str(os_error).cast<std::string>());
  }
  std::string out;
  auto dir = qorvex::native::read_whole_file("/tmp", out);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->error_number, EISDIR);
}

TEST(Files, AppendAddsWholeRecordsAndCreatesTheFile) {
  TempDir d;
  std::string file = (d.path / "r.jsonl").string();
  ASSERT_FALSE(qorvex::native::append_to_file(file, "one\n"));
  ASSERT_FALSE(qorvex::native::append_to_file(file, "two\n"));
  std::string got;
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, "one\ntwo\n");
  auto missing = qorvex::native::append_to_file((d.path / "nope" / "r.jsonl").string(), "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_number, ENOENT);
  auto dir = qorvex::native::append_to_file(d.path.string(), "x");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->error_number, EISDIR);
}

TEST(Files, AppendCutShortLeavesTheFileAsItWas) {
  TempDir d;
  std::string file = (d.path / "r.csv").string();
  ASSERT_FALSE(qorvex::native::append_to_file(file, "one\r\n"));
  // A file size limit lets the kernel take 3 bytes of the record, then refuses
  // the rest (EFBIG; the signal it would send is ignored meanwhile).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 5 + 3;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto err = qorvex::native::append_to_file(file, "two,three\r\n");
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error_number, EFBIG);
  EXPECT_EQ(err->filename, file);
  std::string got;
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, "one\r\n");
  ASSERT_FALSE(qorvex::native::append_to_file(file, "four\r\n"));
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, "one\r\nfour\r\n");
}

TEST(Files, CreateIfMissingLeavesAnyExistingEntry) {
  TempDir d;
  std::string file = (d.path / "s.csv").string();
  bool created = false;
  ASSERT_FALSE(qorvex::native::create_file_if_missing(file, "head\r\n", created));
  EXPECT_TRUE(created);
  ASSERT_FALSE(qorvex::native::create_file_if_missing(file, "other\r\n", created));
  EXPECT_FALSE(created);
  std::string got;
  ASSERT_FALSE(qorvex::native::read_whole_file(file, got));
  EXPECT_EQ(got, "head\r\n");
  // An empty file, a folder and a dangling link all count as existing.
  std::string empty = (d.path / "empty.csv").string();
  { std::FILE* f = std::fopen(empty.c_str(), "w"); std::fclose(f); }
  ASSERT_FALSE(qorvex::native::create_file_if_missing(empty, "head", created));
  EXPECT_FALSE(created);
  EXPECT_EQ(fs::file_size(empty), 0u);
  fs::create_directory(d.path / "dir.csv");
  ASSERT_FALSE(qorvex::native::create_file_if_missing((d.path / "dir.csv").string(), "head", created));
  EXPECT_FALSE(created);
  fs::create_symlink(d.path / "nowhere", d.path / "link.csv");
  ASSERT_FALSE(qorvex::native::create_file_if_missing((d.path / "link.csv").string(), "head", created));
  EXPECT_FALSE(created);
  EXPECT_FALSE(fs::exists(d.path / "nowhere"));
  auto missing = qorvex::native::create_file_if_missing((d.path / "nope" / "s.csv").string(), "x", created);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_number, ENOENT);
}

TEST(Files, MakeDirectoriesAsPathMkdirWithParents) {
  TempDir d;
  std::string deep = (d.path / "a" / "b" / "c").string();
  ASSERT_FALSE(qorvex::native::make_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_FALSE(qorvex::native::make_directories(deep + "/"));  // existing: no error
  { std::FILE* f = std::fopen((d.path / "a" / "file").c_str(), "w"); std::fclose(f); }
  auto blocked = qorvex::native::make_directories((d.path / "a" / "file" / "x").string());
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->error_number, ENOTDIR);
  auto is_file = qorvex::native::make_directories((d.path / "a" / "file").string());
  ASSERT_TRUE(is_file);
  EXPECT_EQ(is_file->error_number, EEXIST);
  EXPECT_EQ(is_file->filename, (d.path / "a" / "file").string());
}

TEST(Random, Uuid4Texts) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    std::string u = qorvex::native::uuid4_text();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    // The host reads it as the same version-4 UUID.
    py::object parsed = py::module_::import("uuid").attr("UUID")(u);
    ASSERT_EQ(parsed.attr("version").cast<int>(), 4);
    ASSERT_EQ(py::str(parsed).cast<std::string>(), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

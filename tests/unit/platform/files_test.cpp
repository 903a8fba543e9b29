// Files, the safe write and temporary directories, on a directory of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/secure.h"
#include "platform/file.h"
#include "platform/safewrite.h"
#include "platform/tempdir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace ferroglyph::platform {
namespace {

namespace fs = std::filesystem;

// ".fg-" then twelve lower-case hexadecimal digits then the extension, the temporary names'
// form. (Written out: std::regex trips a false maybe-uninitialized warning of GCC 12 under the
// sanitizers.)
bool isTempName(const std::string& name, const std::string& ext) {
  const std::string prefix = ".fg-";
  if (name.size() != prefix.size() + 12 + ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(prefix.size() + 12, ext.size(), ext) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 12; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool onWindows() { return std::string_view(PathSeparators).find('\\') != std::string_view::npos; }

// Everything a test makes lives under its own temporary directory.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Make("fg-platform-test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir_.emplace(std::move(*d));
  }
  std::string at(const std::string& name) const {
    return Utf8FromPath(PathFromUtf8(dir_->Path()) / PathFromUtf8(name));
  }
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(PathFromUtf8(at(name)), std::ios::binary) << text;
  }
  std::string get(const std::string& name) const {
    std::ifstream f(PathFromUtf8(at(name)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // False (and the row is skipped) where the system will not make a symbolic link.
  bool symlink(const std::string& target, const std::string& name) const {
    std::error_code ec;
    fs::create_symlink(PathFromUtf8(target), PathFromUtf8(at(name)), ec);
    return !ec;
  }
  // A FIFO or a device node, inside the test's directory.
  bool fifo(const std::string& name) const {
#ifdef _WIN32
    (void)name;
    return false;
#else
    return ::mkfifo(at(name).c_str(), 0600) == 0;
#endif
  }
  // A character device with the numbers of the system's null device (minor 3) or of its full
  // device (minor 7: every write fails with ENOSPC).
  bool charDevice(const std::string& name, unsigned minor) const {
#ifdef _WIN32
    (void)name;
    (void)minor;
    return false;
#else
    return ::mknod(at(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
#endif
  }
  bool nullDevice(const std::string& name) const { return charDevice(name, 3); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(PathFromUtf8(dir_->Path()))) {
      std::string n = Utf8FromPath(e.path().filename());
      if (n.starts_with(".fg-")) out.push_back(n);
    }
    return out;
  }
  fs::perms perms(const std::string& name) const {
    return fs::symlink_status(PathFromUtf8(at(name))).permissions() & fs::perms::mask;
  }

  std::optional<TempDir> dir_;
};

TEST_F(Files, StatAndLstatNameEachKind) {
  struct Case {
    const char* name;
    std::function<bool()> make;           // false: Windows cannot make it, the row is skipped
    std::optional<FileKind> stat, lstat;  // nullopt: ErrNotExist
  } cases[] = {
      {"regular file", [&] { put("f", "hello"); return true; }, FileKind::Regular, FileKind::Regular},
      {"directory", [&] { return fs::create_directory(PathFromUtf8(at("d"))); },
       FileKind::Directory, FileKind::Directory},
      {"symbolic link to a file", [&] { return symlink("f", "l"); }, FileKind::Regular,
       FileKind::Symlink},
      {"dangling symbolic link", [&] { return symlink("gone", "dl"); }, std::nullopt,
       FileKind::Symlink},
      {"FIFO", [&] { return fifo("p"); }, FileKind::Fifo, FileKind::Fifo},
      {"character device", [&] { return nullDevice("c"); }, FileKind::CharDevice,
       FileKind::CharDevice},
      {"missing", [] { return true; }, std::nullopt, std::nullopt},
  };
  const char* names[] = {"f", "d", "l", "dl", "p", "c", "missing"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.make()) {
      // Windows makes no FIFOs or device nodes, and links only with a privilege; anywhere else a
      // row that cannot be set up fails rather than passing unchecked.
      EXPECT_TRUE(onWindows()) << "could not make " << names[i];
      continue;
    }
    auto s = Stat(at(names[i]));
    auto l = Lstat(at(names[i]));
    if (c.stat) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Kind, *c.stat);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrNotExist)) << s.error().Message();
    }
    if (c.lstat) {
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_EQ(l->Kind, *c.lstat);
    } else {
      ASSERT_FALSE(l);
      EXPECT_TRUE(l.error().Is(ErrNotExist));
    }
  }
  auto f = Stat(at("f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size, 5);
  ASSERT_TRUE(SetFileTimes(at("f"), 1700000000, 0));
  EXPECT_EQ(Stat(at("f"))->ModSeconds, 1700000000);
}

TEST_F(Files, ReadingNeverAsksForTheSize) {
  // A FIFO has no size; its bytes come to their end in pieces.
  if (!fifo("p")) GTEST_SKIP() << "this system makes no FIFOs inside a directory";
  std::string sent(300000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] { std::ofstream(PathFromUtf8(at("p")), std::ios::binary) << sent; });
  auto f = File::OpenRead(at("p"));
  ASSERT_TRUE(f) << f.error().Message();
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = f->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);

  // A directory opens on POSIX and fails at the first read; on Windows it fails to open.
  ASSERT_TRUE(fs::create_directory(PathFromUtf8(at("d"))));
  auto d = File::OpenRead(at("d"));
  std::string why;
  if (!d) {
    why = d.error().Message();
  } else if (auto n = d->Read(buf); !n) {
    why = n.error().Message();
  }
  EXPECT_EQ(why, "read " + at("d") + ": Is a directory");
}

TEST_F(Files, WriteFileSafelyFollowsOneRule) {
  const std::string bytes = "new contents\n";
  struct Case {
    const char* name;
    std::function<bool()> make;  // what is at "out" before the write
    bool force;
    std::optional<WriteKind> want;  // nullopt: refused with wantErr
    std::string wantErr;
  } cases[] = {
      {"nothing there", [] { return true; }, false, WriteKind::Create, ""},
      {"nothing there, force", [] { return true; }, true, WriteKind::Create, ""},
      {"a file, no force", [&] { put("out", "old"); return true; }, false, std::nullopt,
       "{out} already exists; pass -force to overwrite it"},
      {"a file, force", [&] { put("out", "old"); return true; }, true, WriteKind::Replace, ""},
      {"a link, no force", [&] { put("victim", "keep"); return symlink("victim", "out"); }, false,
       std::nullopt, "{out} already exists; pass -force to overwrite it"},
      {"a link, force", [&] { put("victim", "keep"); return symlink("victim", "out"); }, true,
       WriteKind::Replace, ""},
      {"a dangling link, no force", [&] { return symlink("victim", "out"); }, false, std::nullopt,
       "{out} already exists; pass -force to overwrite it"},
      {"a directory, force", [&] { return fs::create_directory(PathFromUtf8(at("out"))); }, true,
       std::nullopt, "{out} is a directory"},
      {"a device, no force", [&] { return nullDevice("out"); }, false, std::nullopt,
       "{out} already exists; pass -force to overwrite it"},
      {"a device, force", [&] { return nullDevice("out"); }, true, WriteKind::WriteThrough, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(PathFromUtf8(at("out")), ec);
    fs::remove(PathFromUtf8(at("victim")), ec);
    if (!c.make()) {
      // Windows makes no device nodes, and links only with a privilege; anywhere else a row that
      // cannot be set up fails rather than passing unchecked.
      EXPECT_TRUE(onWindows()) << "could not make what is at out";
      continue;
    }
    auto before = Lstat(at("out"));
    auto got = WriteFileSafely(at("out"), AsBytes(bytes), c.force);
    if (!c.want) {
      ASSERT_FALSE(got);
      std::string want = c.wantErr;
      want.replace(want.find("{out}"), 5, at("out"));
      EXPECT_EQ(got.error().Message(), want);
      // What was there is still there, as it was.
      auto after = Lstat(at("out"));
      ASSERT_EQ(before.has_value(), after.has_value());
      if (after) {
        EXPECT_EQ(after->Kind, before->Kind);
      }
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      auto after = Lstat(at("out"));
      ASSERT_TRUE(after);
      if (*c.want == WriteKind::WriteThrough) {
        EXPECT_EQ(after->Kind, FileKind::CharDevice);
      } else {
        // A new regular file in place of whatever was there, readable by its owner alone.
        EXPECT_EQ(after->Kind, FileKind::Regular);
        EXPECT_EQ(get("out"), bytes);
        if (!onWindows()) {
          EXPECT_EQ(perms("out"), fs::perms::owner_read | fs::perms::owner_write);
        }
      }
    }
    if (Stat(at("victim"))) {
      EXPECT_EQ(get("victim"), "keep");  // a link's target is never written
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(Files, WritingThroughAFifo) {
  if (!fifo("out")) GTEST_SKIP() << "this system makes no FIFOs inside a directory";
  std::string got;
  std::thread reader([&] {
    std::ifstream f(PathFromUtf8(at("out")), std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(f), {});
  });
  auto kind = WriteFileSafely(at("out"), AsBytes("through the pipe"), true);
  reader.join();
  ASSERT_TRUE(kind) << kind.error().Message();
  EXPECT_EQ(*kind, WriteKind::WriteThrough);
  EXPECT_EQ(got, "through the pipe");
  EXPECT_EQ(Lstat(at("out"))->Kind, FileKind::Fifo);
}

// What CopyInto carries may be a plaintext: its buffer is wiped whether the copy ends well or
// fails half-way.
TEST_F(Files, CopyIntoWipesItsBufferOnEveryWayOut) {
  const std::string body(200000, 'p');
  put("from", body);
  struct Case {
    const char* out;
    bool full;
  };
  for (const Case& c : {Case{"copy", false}, Case{"full", true}}) {
    SCOPED_TRACE(c.out);
    if (c.full && !charDevice(c.out, 7)) GTEST_SKIP() << "this system makes no device nodes";
    auto out = c.full ? File::OpenWriteExisting(at(c.out)) : File::CreateNew(at(c.out));
    ASSERT_TRUE(out) << out.error().Message();
    const uint64_t before = wipedBytesReleased.load();
    auto st = CopyInto(at("from"), *out);
    EXPECT_GE(wipedBytesReleased.load() - before, uint64_t{1} << 16);
    if (c.full) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find("No space left"), std::string::npos)
          << st.error().Message();
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(out->Close());
      EXPECT_EQ(get(c.out), body);
    }
  }
}

TEST_F(Files, TemporaryNamesAreShortAndCommitsNeverReplaceANewcomer) {
  // A name at the usual 255-byte limit: the temporary name beside it stays short.
  std::string longName(250, 'n');
  auto tmp = CreateTempBeside(at(longName));
  ASSERT_TRUE(tmp) << tmp.error().Message();
  std::string tmpName = Utf8FromPath(PathFromUtf8(tmp->Path()).filename());
  EXPECT_TRUE(isTempName(tmpName, ".tmp")) << tmpName;
  EXPECT_EQ(DirOf(tmp->Path()), dir_->Path());
  ASSERT_TRUE(tmp->Write(AsBytes("mine")));
  ASSERT_TRUE(tmp->Close());
  if (!onWindows()) {
    EXPECT_EQ(perms(tmpName), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Someone else takes the name between the plan and the commit: their file stays.
  put(longName, "theirs");
  Status st = CommitTemp(tmp->Path(), at(longName), WriteKind::Create);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrExists));
  EXPECT_EQ(st.error().Message(), at(longName) + " already exists; pass -force to overwrite it");
  EXPECT_EQ(get(longName), "theirs");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  auto video = CreateTempBeside(at("clip.mkv"), ".mkv");
  ASSERT_TRUE(video);
  std::string videoName = Utf8FromPath(PathFromUtf8(video->Path()).filename());
  EXPECT_TRUE(isTempName(videoName, ".mkv")) << videoName;
}

TEST_F(Files, DirectoriesAreMadeOwnerOnlyAndTemporaryOnesRemoved) {
  std::string nested = at("a/b/c");
  auto made = MakeDirsOwnerOnly(nested);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(*made);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Stat(at(d))->Kind, FileKind::Directory);
    if (!onWindows()) {
      EXPECT_EQ(perms(d), fs::perms::owner_all);
    }
  }
  auto again = MakeDirsOwnerOnly(nested);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  put("file", "x");
  EXPECT_FALSE(MakeDirsOwnerOnly(at("file")));

  std::string kept;
  {
    auto t = TempDir::Make("fg-inner-");
    ASSERT_TRUE(t) << t.error().Message();
    kept = t->Path();
    EXPECT_EQ(Stat(kept)->Kind, FileKind::Directory);
    if (!onWindows()) {
      EXPECT_EQ(fs::status(PathFromUtf8(kept)).permissions() & fs::perms::mask,
                fs::perms::owner_all);
    }
    std::ofstream(PathFromUtf8(kept) / "inside") << "x";
  }
  EXPECT_TRUE(Stat(kept).error().Is(ErrNotExist));
}

TEST(DirOf, SplitsAtTheLastSeparator) {
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {"name", "."}, {"/name", "/"}, {"a/b", "a"}, {"/a/b/c", "/a/b"}, {"a/", "a"},
  };
  if (onWindows()) {
    cases.insert(cases.end(), {{"C:\\name", "C:\\"}, {"C:\\a\\b", "C:\\a"}, {"a\\b", "a"}});
  } else {
    cases.push_back({"a\\b", "."});  // a backslash is an ordinary character here
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirOf(c.path), c.want);
  }
}

TEST(Utf8Paths, RoundTripThroughTheLibraryPathType) {
  // On Windows a plain std::string would be read in the local code page and mangle these.
  for (std::string s : {"plain", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(s)), s);
    EXPECT_EQ(PathFromUtf8(s).u8string().size(), s.size());
  }
}

}  // namespace
}  // namespace ferroglyph::platform

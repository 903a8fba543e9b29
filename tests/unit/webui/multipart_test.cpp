/*
 * Checks the form readers of the web interface against hand-built bodies and headers. Small
 * helpers write the wire text, parse pushes it through a MultipartParser in reads of a chosen
 * size, and the tests then look at the resulting Form or at the error. Tests that need files on
 * disk use a fixture with its own directory, where an upload over the memory budget is spooled for
 * as long as its Form lives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "webui/multipart.h"

namespace ferroglyph::webui {
namespace {

namespace fs = std::filesystem;

const std::string kBoundary = "XyZ--b0undary";

// The CRLF after the value belongs to the next delimiter and is not part of the value, so a body
// is complete only once closing() follows.
std::string part(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

std::string filePart(const std::string& name, const std::string& filename,
                     const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n";
}

std::string closing() { return "--" + kBoundary + "--\r\n"; }

// Feeds body in pieces of `step` bytes (0: all at once).
Result<Form> parse(const std::string& body, size_t step, MultipartLimits lim = {}) {
  MultipartParser p(kBoundary, lim);
  // One more than the size keeps the step above zero for an empty body too; the loop then makes no
  // Feed call and Finish alone reports the missing end.
  if (step == 0) step = body.size() + 1;
  for (size_t i = 0; i < body.size(); i += step) {
    size_t n = std::min(step, body.size() - i);
    auto st = p.Feed(ByteView(reinterpret_cast<const uint8_t*>(body.data()) + i, n));
    if (!st) return Fail(st.error());
  }
  if (auto st = p.Finish(); !st) return Fail(st.error());
  return p.Take();
}

std::string content(FilePart& f) {
  auto b = Form::ReadAll(f);
  EXPECT_TRUE(b) << (b ? "" : b.error().Message());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Gives each test a fresh directory, with a random number in its name to keep concurrent runs
// apart, and removes it with whatever is left inside.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("fg-multipart-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  fs::path dir;
};

// Every way of cutting the body into reads gives the same form: boundaries, CRLFs and
// near-boundaries split anywhere.
TEST(Multipart, SameFormWhateverTheReads) {
  // Content that nearly ends the part: a delimiter short of its last letter, a whole one followed
  // by x, and a final CR that touches the CRLF of the real delimiter. The NUL is built as a
  // one-character string because a literal would end at it.
  std::string tricky = "line\r\n--XyZ--b0undar not quite\r\n\r\n--" + kBoundary + "x\r" +
                       std::string(1, '\0') + "\n\r";
  std::string body = "preamble to skip\r\n" + part("passphrase", "p\r\nq") +
                     filePart("file", "dir/a.bin", tricky) + part("empty", "") +
                     part("noCompress", "1") + closing() + "epilogue";
  // The full delimiter is 17 bytes: CRLF, two dashes and the 13 characters of kBoundary. Reads of
  // 16 and 17 sit right at that length, and reads of 1 split it at every place.
  for (size_t step : {0, 1, 2, 3, 7, 16, 17, 64}) {
    SCOPED_TRACE(step);
    auto f = parse(body, step);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Value("passphrase"), "p\r\nq");
    EXPECT_TRUE(f->Has("empty"));
    EXPECT_EQ(f->Value("empty"), "");
    EXPECT_EQ(f->Value("noCompress"), "1");
    EXPECT_EQ(f->Value("absent"), "");
    ASSERT_NE(f->File("file"), nullptr);
    EXPECT_EQ(f->File("file")->FileName, "dir/a.bin");
    EXPECT_EQ(f->File("file")->Size, static_cast<int64_t>(tricky.size()));
    EXPECT_EQ(content(*f->File("file")), tricky);
  }
}

// Every body here must parse. A skipped part is no error, it just leaves the value of v empty, and
// odd lines in the preamble do not hide the real part after them.
TEST(Multipart, PartKinds) {
  struct Case {
    const char* name;
    std::string body;
    std::string value;  // of field "v"
    bool hasFile;
  } cases[] = {
      {"first value wins", part("v", "1") + part("v", "2") + closing(), "1", false},
      {"quoted name with escapes",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"v\"; x=\"a\\\"b\"\r\n\r\nok\r\n" +
           closing(),
       "ok", false},
      {"header names in any case",
       "--" + kBoundary + "\r\ncontent-disposition: form-data; name=v\r\n\r\nok\r\n" + closing(),
       "ok", false},
      {"empty filename is a value", filePart("v", "", "x") + closing(), "x", false},
      {"part without a name is skipped",
       "--" + kBoundary + "\r\nContent-Disposition: form-data\r\n\r\nlost\r\n" + closing(), "",
       false},
      {"part without headers is skipped", "--" + kBoundary + "\r\n\r\nlost\r\n" + closing(), "",
       false},
      {"padding after the boundary", "--" + kBoundary + " \t\r\nContent-Disposition: form-data; name=v\r\n\r\nok\r\n" + closing(), "ok", false},
      {"file part", filePart("file", "f", "x") + closing(), "", true},
      {"only the closing boundary", closing(), "", false},
      {"boundary-like lines in the preamble are skipped",
       "--" + kBoundary + "zz\r\n--" + kBoundary + " x\r\n" + part("v", "ok") + closing(), "ok",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse(c.body, 0);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Value("v"), c.value);
    EXPECT_EQ(f->File("file") != nullptr, c.hasFile);
  }
}

TEST(Multipart, MalformedBodies) {
  // Each limit is tripped by one case: two values of 6 bytes make 12 against 10, a third part
  // exceeds 2, and a header line of 108 characters exceeds 64. The 40-character header that part()
  // writes still fits, so the other two cases reach their own limit.
  MultipartLimits small;
  small.MaxMemory = 10;
  small.MaxParts = 2;
  small.MaxHeaderBytes = 64;
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits lim;
    std::string message;
  } cases[] = {
      {"empty body", "", {}, "multipart: unexpected end of the body"},
      {"no closing boundary", part("v", "1"), {}, "multipart: unexpected end of the body"},
      {"cut inside a value", part("v", "1").substr(0, 60), {}, "multipart: unexpected end of the body"},
      {"header line without a colon",
       "--" + kBoundary + "\r\nno colon here\r\n\r\nx\r\n" + closing(), {},
       "multipart: malformed part header \"no colon here\""},
      {"header block too large",
       "--" + kBoundary + "\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\nx\r\n" + closing(),
       small, "multipart: part header too large"},
      {"values over the memory budget", part("a", "123456") + part("b", "123456") + closing(),
       small, "multipart: message too large"},
      {"too many parts", part("a", "1") + part("b", "2") + part("c", "3") + closing(), small,
       "multipart: too many parts"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {0, 1}) {
      auto f = parse(c.body, step, c.lim);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), c.message);
    }
  }
}

TEST_F(TempDirTest, LargeFilesSpoolAndAreRemoved) {
  MultipartLimits lim;
  lim.MaxMemory = 100;
  lim.SpoolDir = dir.string();
  // With v this makes 45 bytes of the 100 allowed, so it stays in memory; the 1000 bytes of big
  // cannot. The lone CR in big could start a delimiter and must survive the spooling.
  std::string small(40, 's');
  std::string big(1000, 'b');
  big[500] = '\r';
  std::string body = part("v", "12345") + filePart("small", "s", small) +
                     filePart("file", "b", big) + closing();
  {
    auto f = parse(body, 13, lim);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->File("small")->Spool.Path().empty()) << "fits the memory budget";
    ASSERT_FALSE(f->File("file")->Spool.Path().empty());
    EXPECT_EQ(fs::path(f->File("file")->Spool.Path()).parent_path(), dir);
    EXPECT_EQ(entries(), 1u);
#ifndef _WIN32
    EXPECT_EQ(fs::status(f->File("file")->Spool.Path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(content(*f->File("small")), small);
    EXPECT_EQ(content(*f->File("file")), big);
  }
  EXPECT_EQ(entries(), 0u) << "the spool file goes with the form";
}

TEST_F(TempDirTest, FileSizeCap) {
  MultipartLimits lim;
  // Below both 64 and 65, so those files outgrow memory before the cap decides: exactly 64 bytes
  // pass, one more is refused, and no spool file may outlive either outcome.
  lim.MaxMemory = 16;
  lim.MaxFileSize = 64;
  lim.SpoolDir = dir.string();
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{64, true}, {65, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    {
      auto f = parse(filePart("file", "f", std::string(c.size, 'x')) + closing(), 5, lim);
      EXPECT_EQ(f.has_value(), c.ok);
      if (!f) {
        EXPECT_TRUE(f.error().Is(ErrFileTooLarge));
      }
    }
    EXPECT_EQ(entries(), 0u) << "a refused part leaves no spool file";
  }
}

// An upload is plaintext, and it grows as it arrives: each storage it grows out of, and the
// last one, are zeroed when given back, as are the parser's own buffers.
TEST(Multipart, UploadedBytesGoThroughTheWipingAllocator) {
  const size_t kFile = 1 << 20;
  const std::string body = part("passphrase", "correct horse battery") +
                           filePart("file", "secret.bin", std::string(kFile, 's')) + closing();
  // The counter is not reset between tests, so only its growth counts. It is read again after the
  // form is destroyed, to include the last storage.
  const uint64_t before = wipedBytesReleased.load();
  {
    auto form = parse(body, 4096);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(form->Files.at(0).Size, static_cast<int64_t>(kFile));
  }
  // That is 1572864 bytes for a file of 1048576: wiping a single buffer of the file's size would
  // not reach it, so buffers outgrown on the way must count as well.
  EXPECT_GE(wipedBytesReleased.load() - before, kFile * 3 / 2);
}

TEST(Multipart, Boundary) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string want;  // empty: refused
  } cases[] = {
      {"plain", "multipart/form-data; boundary=abc", "abc"},
      {"quoted, type in capitals", "Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"other parameters", "multipart/form-data; charset=utf-8; boundary=z", "z"},
      {"not multipart", "application/x-www-form-urlencoded", ""},
      {"mixed", "multipart/mixed; boundary=abc", ""},
      {"no boundary", "multipart/form-data", ""},
      {"empty boundary", "multipart/form-data; boundary=\"\"", ""},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'a'), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = multipartBoundary(c.contentType);
    // An empty want can stand for refusal because an empty boundary is itself refused. The 71
    // letters are one over the 70 that MIME allows.
    EXPECT_EQ(b.has_value(), !c.want.empty());
    if (b) {
      EXPECT_EQ(*b, c.want);
    }
  }
}

TEST(URLEncoded, Fields) {
  // Order and repeats are kept, so a appears twice. The pair with the bad escape is dropped whole,
  // c without an equals sign gets an empty value, and %e2%82%ac becomes the three UTF-8 bytes of
  // the euro sign.
  auto f = parseURLEncoded("a=1&b=x+y%21&bad=%zz&c&=e&a=2&d=%e2%82%ac");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "e"}, {"a", "2"}, {"d", "\xe2\x82\xac"}};
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace ferroglyph::webui

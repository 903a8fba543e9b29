#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/tempdir.h"
#include "standin.h"

namespace ferroglyph::fetch {
namespace {

namespace fs = std::filesystem;
using platform::CancelToken;

Bytes ip(const std::string& literal) {
  auto r = literalResolve(literal);
  EXPECT_TRUE(r && r->size() == 1) << literal;
  return r && !r->empty() ? r->front() : Bytes{};
}

// Address literals only: the system resolver answers them without the network.
TEST(CheckURL, Table) {
  struct Case {
    std::string in;
    std::string want;  // the canonical address, or the error message
    bool ok;
  } cases[] = {
      {"  https://93.184.216.34/watch?v=abc \n", "https://93.184.216.34/watch?v=abc", true},
      {"HTTPS://93.184.216.34", "https://93.184.216.34", true},
      {"https://100.128.0.1/", "https://100.128.0.1/", true},
      {"https://[2001:db8::1]:8443/v#t=3", "https://[2001:db8::1]:8443/v#t=3", true},
      {"https://93.184.216.34/a b/\xc3\xa9?q=a b", "https://93.184.216.34/a%20b/%C3%A9?q=a%20b",
       true},
      {"https://me:s3cret@93.184.216.34/v",
       "the address contains a user name or password (before an @); give the address without "
       "them",
       false},
      {"https://s3cret@example.com",
       "the address contains a user name or password (before an @); give the address without "
       "them",
       false},
      {"https://93.184.216.34/user@example.com?to=a@b#c@d", "https://93.184.216.34/user@example.com?to=a@b#c@d", true},
      {"", "no address given", false},
      {" \t ", "no address given", false},
      {"-https://93.184.216.34/", "an address cannot begin with a dash", false},
      {" --exec=x", "an address cannot begin with a dash", false},
      {"https://93.184.216.34/\nx", "the address contains a control character", false},
      {std::string("https://93.184.216.34/\0", 23), "the address contains a control character",
       false},
      {"https://93.184.216.34/a\tb",
       "that is not an address: parse \"https://93.184.216.34/a\\tb\": invalid control character "
       "in URL",
       false},
      {":x", "that is not an address: parse \":x\": missing protocol scheme", false},
      {"https://[::1/", "that is not an address: parse \"https://[::1/\": missing ']' in host",
       false},
      {"https://1.2.3.4:80a/",
       "that is not an address: parse \"https://1.2.3.4:80a/\": invalid port \":80a\" after host",
       false},
      {"https://exa mple.com/",
       "that is not an address: parse \"https://exa mple.com/\": invalid character \" \" in host "
       "name",
       false},
      {"https://127.0.0.1\\@93.184.216.34/",
       "the address contains a user name or password (before an @); give the address without "
       "them",
       false},
      {"https://93.184.216.34/%zz",
       "that is not an address: parse \"https://93.184.216.34/%zz\": invalid URL escape \"%zz\"",
       false},
      {"http://93.184.216.34/", "only https addresses are accepted, this one is \"http\"", false},
      {"93.184.216.34/watch", "only https addresses are accepted, this one is \"\"", false},
      {"file:///etc/passwd", "only https addresses are accepted, this one is \"file\"", false},
      {"https:///watch", "the address has no host", false},
      {"https:watch", "the address has no host", false},
      {"https://[::1]/", "\"::1\" resolves to ::1, which is not a public address", false},
      {"https://127.0.0.1:443/",
       "\"127.0.0.1\" resolves to 127.0.0.1, which is not a public address", false},
      {"https://10.1.2.3/", "\"10.1.2.3\" resolves to 10.1.2.3, which is not a public address",
       false},
      {"https://100.64.0.1/",
       "\"100.64.0.1\" resolves to 100.64.0.1, which is not a public address", false},
      {"https://[::ffff:192.168.1.1]/",
       "\"::ffff:192.168.1.1\" resolves to 192.168.1.1, which is not a public address", false},
      {"https://93.184.216.34@127.0.0.1/",
       "the address contains a user name or password (before an @); give the address without "
       "them",
       false},
      {"https://[64:ff9b::7f00:1]/",
       "\"64:ff9b::7f00:1\" resolves to 64:ff9b::7f00:1, which is not a public address", false},
      {"https://0x7f.1/", "\"0x7f.1\" resolves to 127.0.0.1, which is not a public address", false},
  };
  for (const auto& c : cases) {
    auto r = CheckURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(CheckURL, EveryAddressOfANameMustBePublic) {
  Resolver mixed = [](const std::string& host) -> Result<std::vector<Bytes>> {
    if (host == "mixed.example") return std::vector<Bytes>{ip("93.184.216.34"), ip("10.0.0.7")};
    if (host == "public.example")
      return std::vector<Bytes>{ip("2606:2800:220:1::1"), ip("8.8.8.8")};
    if (host == "empty.example") return std::vector<Bytes>{};
    return Fail(Errorf("no such host"));
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://mixed.example/v",
       "\"mixed.example\" resolves to 10.0.0.7, which is not a public address"},
      {"https://public.example/v", ""},
      {"https://empty.example/v", "\"empty.example\" resolves to nothing"},
      {"https://gone.example/v", "cannot resolve \"gone.example\": no such host"},
  };
  for (const auto& c : cases) {
    auto r = CheckURL(c.in, mixed);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->Hostname(), "public.example");
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(IsPublic, Table) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.0.1", false},
      {"192.169.0.1", true},
      {"0.0.0.0", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"255.255.255.255", true},
      {"8.8.8.8", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"ff12::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      // IPv6 forms that carry an IPv4 address count as that address.
      {"::2", false},
      {"::8.8.8.8", true},
      {"::10.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"64:ff9c::7f00:1", true},
      {"2002:7f00:1::", false},
      {"2002:c0a8:101:1::1", false},
      {"2002:808:808::1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"1.0.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublic(ip(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(isPublic(Bytes{8, 8, 8}));
}

TEST(IsPublic, AddressText) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"fe80::", "fe80::"},
      {"::ffff:192.168.1.1", "192.168.1.1"},
      {"10.0.0.7", "10.0.0.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipString(ip(c.addr)), c.want) << c.addr;
}

// A stand-in yt-dlp placed first on PATH, in a temporary directory.
class GetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::Make("fg-fetch-");
    ASSERT_TRUE(made) << made.error().Message();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->Path();
    fs::create_directories(platform::PathFromUtf8(bin()));
    fs::create_directories(platform::PathFromUtf8(dl()));
    savedPath_ = platform::GetEnv("PATH");
    // The list separator is the system's: ';' where '\\' separates path elements.
    const char listSep = platform::PathSeparators[0] == '\\' ? ';' : ':';
    ASSERT_TRUE(platform::SetEnv("PATH", bin() + listSep + savedPath_.value_or("")));
  }
  void TearDown() override {
    if (savedPath_) {
      EXPECT_TRUE(platform::SetEnv("PATH", *savedPath_));
    } else {
      EXPECT_TRUE(platform::UnsetEnv("PATH"));
    }
    tmp_.reset();
  }

  // The stand-in records its arguments, its working directory and the PATH it was given, then
  // runs the script lines `body`, where {--paths} is the download directory it was given.
  std::string ytdlp(const std::string& body) {
    std::string p = standin::Place(
        bin(), "yt-dlp",
        "args " + at("args") + "\ncwd " + at("pwd") + "\nenv PATH " + at("path") + "\n" + body);
    auto found = Find();
    EXPECT_TRUE(found);
    EXPECT_EQ(found.value_or(""), p);
    return p;
  }
  std::string at(const std::string& name) const {
    return platform::Utf8FromPath(platform::PathFromUtf8(root_) / name);
  }
  std::string bin() const { return at("bin"); }
  std::string dl() const { return at("dl"); }
  std::string inDl(const std::string& name) const {
    return platform::Utf8FromPath(platform::PathFromUtf8(dl()) / name);
  }
  std::string trace(const std::string& name) const {
    std::ifstream in(platform::PathFromUtf8(at(name)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::optional<platform::TempDir> tmp_;
  std::string root_;
  std::optional<std::string> savedPath_;
};

const char* kAddress = " https://93.184.216.34/watch?v=abc&list=x ";

TEST_F(GetTest, ReturnsTheLargestDownloadAndPassesTheArguments) {
  std::string tool = ytdlp(
      "file {--paths}/download.mp4 1000 \\0\n"
      "file {--paths}/download.webm 3000 \\0");
  CancelToken never;
  auto r = Get(never, tool, kAddress, dl(), 8589934592);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, inDl("download.webm"));
  // The tool runs with the environment set here.
  EXPECT_EQ(trace("path"), *platform::GetEnv("PATH") + "\n");
  // What keeps the tool to this one download: no configuration file of the user's, files only in
  // the download directory and no larger than the limit, and the address after "--", trimmed, so
  // that it is never read as an option. The format choices are the tool's business.
  std::vector<std::string> args;
  std::stringstream traced(trace("args"));
  for (std::string l; std::getline(traced, l);) args.push_back(l);
  const auto valueOf = [&](const std::string& flag) -> std::string {
    auto at = std::find(args.begin(), args.end(), flag);
    return at == args.end() || at + 1 == args.end() ? "(absent)" : *(at + 1);
  };
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-config"), args.end()) << trace("args");
  EXPECT_EQ(valueOf("--paths"), dl());
  EXPECT_EQ(valueOf("--max-filesize"), "8589934592");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--", "https://93.184.216.34/watch?v=abc&list=x"}));
  EXPECT_EQ(trace("pwd"), dl() + "\n");
}

TEST_F(GetTest, OutcomesByWhatTheToolLeaves) {
  struct Case {
    std::string body;
    int64_t limit;
    std::string want;  // a file name under the directory, or an error message
    bool ok;
  } cases[] = {
      {"file {--paths}/download.webm 2000 \\0\nfile {--paths}/download.mp4 2000 \\0", 0,
       "download.mp4", true},
      {"file {--paths}/download.mkv 100 \\0", 100, "download.mkv", true},
      {"file {--paths}/download.mkv 101 \\0", 100,
       "the downloaded video is 101 bytes, over the 100 byte limit", false},
      {"file {--paths}/download.mp4 0", 0, "the downloaded file is empty", false},
      {"stderr 1   WARNING: nothing to do \\n\nfile {--paths}/other.mp4 0", 0,
       "yt-dlp downloaded nothing: WARNING: nothing to do", false},
      {"stderr 1 ERROR: Unsupported URL\\n\nexit 1", 0,
       "yt-dlp failed: exit status 1: ERROR: Unsupported URL", false},
  };
  CancelToken never;
  for (const auto& c : cases) {
    fs::remove_all(platform::PathFromUtf8(dl()));
    fs::create_directories(platform::PathFromUtf8(dl()));
    std::string tool = ytdlp(c.body);
    auto r = Get(never, tool, kAddress, dl(), c.limit);
    if (c.ok) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_EQ(*r, inDl(c.want));
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(trace("args").find("--max-filesize") != std::string::npos, c.limit > 0) << c.body;
  }
}

TEST_F(GetTest, LongErrorOutputIsCutToItsLast500Bytes) {
  // 1500 bytes of 'a' and 500 of 'b', one line.
  std::string tool = ytdlp("stderr 1500 a\nstderr 500 b\nstderr 1 \\n\nexit 2");
  CancelToken never;
  auto r = Get(never, tool, kAddress, dl(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yt-dlp failed: exit status 2: ..." + std::string(500, 'b'));
  EXPECT_EQ(errorTail(std::string(500, 'x') + "\n"), std::string(500, 'x'));
  EXPECT_EQ(errorTail("  " + std::string(501, 'x')), "..." + std::string(500, 'x'));
}

TEST(ParseProgress, Table) {
  struct Case {
    const char* line;
    std::optional<Progress> want;
  } cases[] = {
      {"ferroglyph-progress 1024 4096 NA", Progress{1024, 4096}},
      {"ferroglyph-progress 1024 NA 5000.5", Progress{1024, 5000}},
      {"ferroglyph-progress 0 NA NA", Progress{0, 0}},
      {"ferroglyph-progress 10 0 300", Progress{10, 300}},
      {"ferroglyph-progress NA 4096 NA", std::nullopt},
      {"ferroglyph-progress -5 4096 NA", std::nullopt},
      {"ferroglyph-progress 1e300 NA NA", std::nullopt},
      {"ferroglyph-progress 10 20", std::nullopt},
      {"ferroglyph-progress 10 20 30 40", std::nullopt},
      {"ferroglyph-progress  10 20 30", std::nullopt},
      {"[download]  12.5% of 10.00MiB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseProgress(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->Done, c.want->Done) << c.line;
      EXPECT_EQ(got->Total, c.want->Total) << c.line;
    }
  }
}

TEST_F(GetTest, ProgressReportsComeFromTheToolsOutput) {
  // Reports among other lines, one after an overlong line it must not be taken from, and
  // output beyond any pipe's buffer, which must be read for the tool to finish.
  std::string tool = ytdlp(
      "stdout 1 [info] abc: Downloading 1 format(s)\\n\n"
      "stdout 1 ferroglyph-progress 100 NA 400.0\\n\n"
      "stdout 1 ferroglyph-progress 5 5 5\n"
      "stdout 5000 x\n"
      "stdout 1 \\n\n"
      "stdout 200000 \\n\n"
      "stdout 1 ferroglyph-progress 400 400 NA\\r\\n\n"
      "file {--paths}/download.mp4 400 \\0");
  CancelToken never;
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto r = Get(never, tool, kAddress, dl(), 0, {},
               [&](const Progress& p) { seen.emplace_back(p.Done, p.Total); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, inDl("download.mp4"));
  std::vector<std::pair<int64_t, int64_t>> want = {{100, 400}, {400, 400}};
  EXPECT_EQ(seen, want);
  EXPECT_NE(trace("args").find("--newline\n--progress-template\ndownload:ferroglyph-progress "
                               "%(progress.downloaded_bytes)s %(progress.total_bytes)s "
                               "%(progress.total_bytes_estimate)s\n--\n"),
            std::string::npos)
      << trace("args");
}

TEST_F(GetTest, RefusedAddressRunsNothing) {
  std::string tool = ytdlp("file " + at("ran") + " 0");
  CancelToken never;
  auto r = Get(never, tool, "https://192.168.1.1/x", dl(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "\"192.168.1.1\" resolves to 192.168.1.1, which is not a public address");
  EXPECT_FALSE(fs::exists(platform::PathFromUtf8(at("ran"))));
  EXPECT_FALSE(fs::exists(platform::PathFromUtf8(at("args"))));
}

TEST_F(GetTest, CancelKillsTheDownloadAndReturnsTheCancellation) {
  std::string tool = ytdlp("sleep 30000");
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  auto r = Get(cancel, tool, kAddress, dl(), 0);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrCancelled));
  EXPECT_EQ(r.error().Message(), "operation cancelled");
}

}  // namespace
}  // namespace ferroglyph::fetch

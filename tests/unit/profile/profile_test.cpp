/*
 * Pins the numbers and messages of the built-in video profiles: grid, error-correction layout,
 * capacity, cost estimates and validation errors. Expected values are written out as literals, so
 * a change to a profile or to a formula shows up as a mismatch. Tests that need an unusual profile
 * take the one Lookup returns, change its fields and ask it again, which relies on the figures
 * being computed from the fields at each call.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

namespace ferroglyph::profile {
namespace {

// One row of expected figures. Sizes are in bytes and use whole-number division, so remainders are
// dropped: a 34x62 grid at 1 bit per cell has 2108 bits, which gives 263 raw bytes.
struct Derived {
  const char* name;
  int cols, rows, bits;
  int64_t raw, intraData, intraParity, intraShard, shard, blockPayload, framesPerBlock, perFrame;
  int64_t redundancy;  // first five decimals
  int64_t perSecond;   // at 30 fps, each picture held for the profile's Hold
};

TEST(Profile, BuiltInProfilesDeriveTheirFigures) {
  // The columns depend on one another. For "social", 168 + 56 intra shards of 1 byte plus the 39
  // byte header fill the 263 byte frame. A block payload of 3936 bytes over 32 frames is 123 per
  // frame, and 123 * 30 fps / 3 frames of hold is 1230 per second. A changed layout therefore
  // usually alters several columns of its row.
  const Derived table[] = {
      {"archive", 472, 262, 2, 30916, 72, 5, 401, 28868, 1847552, 70, 26393, 17134, 791790},
      {"social", 34, 62, 1, 263, 168, 56, 1, 164, 3936, 32, 123, 113821, 1230},
      {"social-hd", 68, 124, 1, 1054, 152, 51, 5, 756, 18144, 32, 567, 85890, 2835},
  };
  for (const Derived& d : table) {
    SCOPED_TRACE(d.name);
    auto p = Lookup(d.name);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(p->Validate());
    EXPECT_EQ(p->Grid(), std::make_pair(d.cols, d.rows));
    EXPECT_EQ(p->BitsPerCell(), d.bits);
    EXPECT_EQ(p->RawBytesPerFrame(), d.raw);
    auto l = p->Layout();
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->FrameBytes, d.raw);
    EXPECT_EQ(l->IntraData, d.intraData);
    EXPECT_EQ(l->IntraParity, d.intraParity);
    EXPECT_EQ(l->IntraShardSize(), d.intraShard);
    EXPECT_EQ(l->ShardSize(), d.shard);
    EXPECT_EQ(l->BlockPayload(), d.blockPayload);
    EXPECT_EQ(l->FramesPerBlock(), d.framesPerBlock);
    EXPECT_EQ(p->PayloadBytesPerFrame(), d.perFrame);
    // The cast truncates instead of rounding. For "archive", 30916 * 70 / 1847552 - 1 is
    // 0.171345..., which becomes 17134. Dividing by the already truncated 26393 bytes per frame
    // would give 17137, so the ratio has to come from the whole block.
    EXPECT_EQ(static_cast<int64_t>(p->Redundancy() * 1e5), d.redundancy);
    EXPECT_EQ(p->Estimate(1, 1).BytesPerSecond, static_cast<double>(d.perSecond));
  }
}

TEST(Profile, RegistryIsSortedAndHandsOutCopies) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"archive", "social", "social-hd"}));
  auto all = All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Width, 1920);
  EXPECT_EQ(all[0].Evidence, EvidenceLocal);
  EXPECT_EQ(all[2].EvidenceNote, "YouTube, 10 renditions");
  // Writing to the returned list must not reach the registry, or one caller could change the
  // profile every later Lookup sees.
  all[0].Width = 1;
  EXPECT_EQ(Lookup("archive")->Width, 1920);
}

// Case and surrounding white space are ignored, but the rest must match in full: "hd" does not
// find "social-hd". The error quotes the name as it was given, spaces and capitals included.
TEST(Profile, LookupNormalisesTheName) {
  EXPECT_EQ(Lookup("SOCIAL-HD")->Name, "social-hd");
  EXPECT_EQ(Lookup(" archive")->Name, "archive");
  EXPECT_EQ(Lookup("\tSocial \n")->Name, "social");
  auto miss = Lookup("hd");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "unknown profile \"hd\", available: archive, social, social-hd");
  EXPECT_EQ(Lookup(" Hd ").error().Message(),
            "unknown profile \" Hd \", available: archive, social, social-hd");
}

// A command's -profile: left out means every profile, given means that one or Lookup's error.
TEST(Profile, NamedOrAll) {
  auto names = [](const std::vector<Profile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Name);
    return out;
  };
  EXPECT_EQ(names(*NamedOrAll("")), Names());
  EXPECT_EQ(names(*NamedOrAll(" Social ")), std::vector<std::string>{"social"});
  auto miss = NamedOrAll("hd");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(),
            "unknown profile \"hd\", available: archive, social, social-hd");
}

TEST(Profile, EvidenceText) {
  EXPECT_EQ(String(EvidenceUnmeasured), "unmeasured");
  EXPECT_EQ(String(EvidenceLocal), "local");
  EXPECT_EQ(String(EvidencePlatform), "platform");
  // A value outside the enumerators falls back to the weakest claim.
  EXPECT_EQ(String(static_cast<Evidence>(7)), "unmeasured");
  EXPECT_EQ(fmt::format("{}", EvidencePlatform), "platform");
}

TEST(Profile, Estimate) {
  const Profile p = *Lookup("archive");
  VideoCost c = p.Estimate(0, 0);
  EXPECT_EQ(c.Frames, 70);  // an empty container still needs a whole block
  EXPECT_DOUBLE_EQ(c.Seconds, 70.0 / 30);
  EXPECT_EQ(c.Ratio, 0);
  EXPECT_EQ(c.Profile.Name, "archive");

  // One byte more than the 1847552 a block holds needs a second block, so 2 * 70 = 140 frames. The
  // ratio is sealed bytes over input bytes, 1847553 / 1000. The rate per second stays that of the
  // profile, however full the last block is.
  c = p.Estimate(1000, 1847553);
  EXPECT_EQ(c.InputBytes, 1000);
  EXPECT_EQ(c.SealedBytes, 1847553);
  EXPECT_EQ(c.Frames, 140);
  EXPECT_DOUBLE_EQ(c.Ratio, 1847.553);
  EXPECT_DOUBLE_EQ(c.BytesPerSecond, 791790);

  // Held pictures and a lead-in: the frames of video grow, the rate per second falls.
  struct Held {
    int hold;
    bool leadIn;
    int64_t sealed, frames;
    double perSecond;
  };
  // Frames are (blocks + 1 for a lead-in) * 32 * hold: the third row is (1 + 1) * 32 * 3 = 192,
  // the last (2 + 1) * 32 * 2 = 192. The rate is 123 * 30 / hold and leaves the lead-in out, so
  // rows two and three agree on 1230.
  const Held held[] = {
      {1, false, 3936, 32, 3690},
      {3, false, 3936, 96, 1230},
      {3, true, 3936, 192, 1230},
      {2, true, 3937, 192, 1845},  // two blocks and the lead-in
  };
  for (const Held& h : held) {
    SCOPED_TRACE(testing::Message() << "hold " << h.hold << ", lead-in " << h.leadIn);
    Profile s = *Lookup("social");
    s.Hold = h.hold;
    s.LeadIn = h.leadIn;
    c = s.Estimate(10, h.sealed);
    EXPECT_EQ(c.Frames, h.frames);
    EXPECT_DOUBLE_EQ(c.Seconds, static_cast<double>(h.frames) / 30);
    EXPECT_DOUBLE_EQ(c.BytesPerSecond, h.perSecond);
    EXPECT_EQ(s.PayloadBytesPerFrame(), 123);  // per picture, whatever its hold
  }

  Profile broken = p;
  broken.InterParity = 0;  // no layout: no capacity, no cost
  c = broken.Estimate(10, 20);
  EXPECT_EQ(c.Frames, 0);
  EXPECT_EQ(c.Seconds, 0);
  EXPECT_EQ(c.Ratio, 0);
  EXPECT_EQ(c.BytesPerSecond, 0);
  // The sizes passed in are still echoed when no cost can be computed. The ratio stays 0 although
  // both sizes are known.
  EXPECT_EQ(c.SealedBytes, 20);
  EXPECT_EQ(broken.PayloadBytesPerFrame(), 0);
  EXPECT_EQ(broken.Redundancy(), 0);
}

// Validate stops at its first fault, so the order of its checks is part of what is tested. The
// first two cases break several fields at once and expect only the earliest message: levels come
// before cell size, and cell size before frame rate.
TEST(Profile, ValidateReportsTheFirstFault) {
  const Profile base = *Lookup("social");
  struct Case {
    const char* what;
    void (*change)(Profile&);
    const char* message;
  };
  const Case cases[] = {
      {"levels before everything",
       [](Profile& p) {
         p.Levels = 3;
         p.CellSize = 0;
         p.FPS = 0;
       },
       "profile \"social\": 3 amplitude levels, expected 2, 4 or 16"},
      {"cell size",
       [](Profile& p) {
         p.CellSize = 0;
         p.FPS = 0;
       },
       "profile \"social\": cell size must be positive"},
      {"margins", [](Profile& p) { p.Margin = 540; },
       "profile \"social\": margins leave no room for cells in 1080x1920"},
      {"frame rate", [](Profile& p) { p.FPS = 0; },
       "profile \"social\": frame rate must be positive"},
      {"layout", [](Profile& p) { p.IntraParityRatio = 1; },
       "profile \"social\": fec: invalid layout: intra parity ratio 1.000 is outside (0, 1)"},
      {"tiny frame", [](Profile& p) { p.CellSize = 200; },
       "profile \"social\": fec: invalid layout: 5 frame bytes leave nothing after the 39 byte "
       "header"},
      {"no capacity",
       [](Profile& p) {
         p.Width = 392, p.Height = 1, p.Margin = 0, p.CellSize = 1;  // 49 frame bytes
         // One data and ten parity frames make the block of 11, and 3 / 11 is 0 in whole numbers.
         // The layout itself is accepted here, so the separate capacity check has to catch it.
         p.InterData = 1, p.InterParity = 10;  // 3 bytes per block of 11 frames
       },
       "profile \"social\": no payload capacity left after parity"},
      {"no hold", [](Profile& p) { p.Hold = 0; },
       "profile \"social\": each picture must be held for 1 to 8 frames, not 0"},
      {"hold too long", [](Profile& p) { p.Hold = 9; },
       "profile \"social\": each picture must be held for 1 to 8 frames, not 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so one case's fault cannot hide the next one's.
    Profile p = base;
    c.change(p);
    auto st = p.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
  Profile p = base;
  p.InterParity = 300;
  auto st = p.Validate();
  ASSERT_FALSE(st);
  // The error kind from the fec layer must survive being prefixed with the profile name, so that
  // callers can test for it without reading the text.
  EXPECT_TRUE(st.error().Is(fec::ErrInvalidLayout));
}

}  // namespace
}  // namespace ferroglyph::profile

/*
 * Exercises ProfileFinder, which takes pictures one at a time and works out which profile's layout
 * they were rendered with. The tests render pictures with a known codec, hand them to Add until it
 * returns true, and then check Scores, which holds one count per candidate in candidate order, and
 * Found, which gives a profile or an error. The cases cover a clear winner, a video too short to
 * settle, pictures that read under no profile, a tie, and a candidate that has no codec.
 */
#include "codec/find_profile.h"
#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ferroglyph::codec {
namespace {

ProfileFinder mustFinder(const std::vector<profile::Profile>& candidates = profile::All()) {
  auto f = ProfileFinder::New(candidates);
  EXPECT_TRUE(f.has_value()) << f.error().Message();
  return std::move(*f);
}

// Feeds pictures until the finder says more would change nothing, or they run out.
void feed(ProfileFinder& f, const std::vector<GreyFrame>& pictures) {
  for (const GreyFrame& p : pictures) {
    if (f.Add(p)) return;
  }
}

TEST(ProfileFinder, PicksTheProfileThatMadeThePictures) {
  struct Case {
    std::string name;  // the profile that renders
    int w, h;          // rescaled to this size and back when not 0, as a platform would
  };
  for (const Case& k : {Case{"archive", 0, 0}, Case{"social", 0, 0}, Case{"social-hd", 0, 0},
                        Case{"social-hd", 240, 426}}) {
    SCOPED_TRACE(k.name + " " + std::to_string(k.h));
    const auto c = mustCodec(k.name);
    std::vector<GreyFrame> pictures;
    encodeEach(*c, randomBytes(c->Layout().BlockPayload(), 7), [&](int i, GreyFrame& p) {
      if (i >= 8) return;
      // Shrinking and enlarging again loses fine detail but restores the picture's own dimensions,
      // so the finder is tested against blur and not against a change of size.
      pictures.push_back(k.w == 0 ? std::move(p)
                                  : resizeArea(resizeArea(p, k.w, k.h), p.Width, p.Height));
    });
    ProfileFinder f = mustFinder();
    feed(f, pictures);
    // Settled as soon as the one profile read enough pictures, and the others read none.
    EXPECT_EQ(f.Seen(), ProfileFinder::kSettled);
    // Built in the order of profile::All(), because Scores lists its counts in the order the
    // candidates were given.
    std::vector<int64_t> want;
    for (const auto& p : profile::All())
      want.push_back(p.Name == k.name ? ProfileFinder::kSettled : 0);
    EXPECT_EQ(f.Scores(), want);
    auto found = f.Found();
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(found->Name, k.name);
  }
}

TEST(ProfileFinder, AVideoShorterThanTheSettlingCountStillNamesItsProfile) {
  const auto c = mustCodec("social");
  ProfileFinder f = mustFinder();
  // Starts as true so that EXPECT_FALSE below also fails if no picture is ever rendered.
  bool done = true;
  encodeEach(*c, randomBytes(10, 3), [&](int i, GreyFrame& p) {
    if (i == 0) done = f.Add(p);
  });
  EXPECT_FALSE(done);
  auto found = f.Found();
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->Name, "social");
}

TEST(ProfileFinder, PicturesNoProfileReadsGiveTheErrorAfterTheLimit) {
  std::mt19937 rng(5);
  GreyFrame noise(1080, 1920);
  for (auto& v : noise.Pix) v = static_cast<uint8_t>(rng());
  const GreyFrame blank = flat(1920, 1080, 128);
  // A picture of one profile that lost its header rows: located, sampled, and no header.
  const auto c = mustCodec("social-hd");
  GreyFrame headless;
  encodeEach(*c, randomBytes(10, 4), [&](int i, GreyFrame& p) {
    if (i == 0) headless = std::move(p);
  });
  // The header's bits divided by the bits one cell carries give its cells. The division by the
  // columns rounds up so that a part-filled last row is painted over too: 100 cells in 64 columns
  // give (100 + 63) / 64 = 2 rows.
  const int64_t headerCells = fec::kHeaderSize * 8 / c->Profile().BitsPerCell();
  const int64_t headerRows = (headerCells + c->Cols() - 1) / c->Cols();
  paint(headless,
        Rect{cellRect(*c, 0).X0, cellRect(*c, 0).Y0, cellRect(*c, c->Cols() - 1).X1,
             cellRect(*c, (headerRows - 1) * c->Cols()).Y1},
        255);
  struct Case {
    std::string name;
    const GreyFrame* picture;
  };
  for (const Case& k :
       {Case{"noise", &noise}, Case{"blank", &blank}, Case{"headless", &headless}}) {
    SCOPED_TRACE(k.name);
    ProfileFinder f = mustFinder();
    int64_t added = 0;
    // The bound of twice the limit ends the loop even if Add never returns true; the count then
    // differs from kMaxPictures and the check below reports it.
    while (added < 2 * ProfileFinder::kMaxPictures) {
      ++added;
      if (f.Add(*k.picture)) break;
    }
    EXPECT_EQ(added, ProfileFinder::kMaxPictures);
    EXPECT_EQ(f.Scores(), (std::vector<int64_t>{0, 0, 0}));
    auto found = f.Found();
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().Is(ErrNoProfileFound));
    EXPECT_EQ(found.error().Message(),
              "codec: no profile's layout reads the first 45 pictures of this video (tried "
              "archive, social, social-hd)");
  }
}

TEST(ProfileFinder, TwoCandidatesWithOneLayoutAreATie) {
  auto social = profile::Lookup("social");
  ASSERT_TRUE(social.has_value());
  profile::Profile twin = *social;
  twin.Name = "social-twin";
  // The twin differs in name alone, so a picture that reads under one reads under both. Two
  // pictures give each a score of 2, and Found reports an error instead of picking the first.
  ProfileFinder f = mustFinder({*social, twin});
  const auto c = mustCodec("social");
  encodeEach(*c, randomBytes(10, 6), [&](int i, GreyFrame& p) {
    if (i < 2) f.Add(p);
  });
  EXPECT_EQ(f.Scores(), (std::vector<int64_t>{2, 2}));
  auto found = f.Found();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Is(ErrNoProfileFound));
  EXPECT_EQ(found.error().Message(),
            "codec: the first 2 pictures of this video read under more than one profile's layout "
            "(social, social-twin)");
}

TEST(ProfileFinder, RefusesACandidateWithoutACodec) {
  auto p = profile::Lookup("archive");
  ASSERT_TRUE(p.has_value());
  // The rest of the profile stays valid, so the level count alone causes the refusal, and it comes
  // from New, before a picture is added.
  p->Levels = 3;
  auto f = ProfileFinder::New({*p});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "profile \"archive\": 3 amplitude levels, expected 2, 4 or 16");
}

}  // namespace
}  // namespace ferroglyph::codec

// The streaming forms of sealing and opening against the whole-bytes forms: the same container
// bytes under the same header and key, and the same refusals with the same messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "crypt/key_schedule.h"
#include "crypt/stream.h"
#include "platform/threads.h"
#include "testutil.h"

namespace ferroglyph::crypt {
namespace {

using testing::Msg;
using testing::Pattern;

// A reader over bytes that hands out at most `step` bytes a call, as a pipe might.
ReadFn readerOf(const Bytes& b, size_t step) {
  auto at = std::make_shared<size_t>(0);
  return [&b, at, step](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min({buf.size(), b.size() - *at, step});
    if (n != 0) std::memcpy(buf.data(), b.data() + *at, n);
    *at += n;
    return n;
  };
}

// A reader that notes which threads call it, for a check that the lanes are no more than
// FERROGLYPH_THREADS asks for (ctest runs these tests again with 1, 3 and 8).
struct ReaderThreads {
  std::mutex m;
  std::set<std::thread::id> ids;
  ReadFn watch(ReadFn in) {
    return [this, in](std::span<uint8_t> buf) {
      {
        std::lock_guard hold(m);
        ids.insert(std::this_thread::get_id());
      }
      return in(buf);
    };
  }
  void expectWithinTheSetting() {
    if (const auto n = platform::ThreadSetting()) {
      EXPECT_LE(ids.size(), *n);
      if (*n == 1) {
        EXPECT_TRUE(ids == std::set{std::this_thread::get_id()});
      }
    }
  }
};

WriteFn appendTo(Bytes& out) {
  return [&out](ByteView b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  };
}

NewHeader headerFor(uint32_t chunk) {
  auto nh = newPassphraseHeader(AsBytes(std::string_view("correct horse")), chunk, 1, 8192, 1);
  EXPECT_TRUE(nh) << Msg(nh);
  return std::move(*nh);
}

// Chunks are sealed in batches of about 4 MiB: 4096 chunks of 1 KiB.
constexpr size_t kBatch1K = 4096;

TEST(StreamForms, SealStreamGivesTheBytesSealGives) {
  struct Case {
    const char* name;
    uint32_t chunk;
    size_t size;
  } cases[] = {
      {"empty", 1024, 0},
      {"one byte", 1024, 1},
      {"a chunk less one", 1024, 1023},
      {"one chunk", 1024, 1024},
      {"a chunk and a byte", 1024, 1025},
      {"a batch less one", 1024, kBatch1K * 1024 - 1},
      {"one batch", 1024, kBatch1K * 1024},
      {"a batch and a byte", 1024, kBatch1K * 1024 + 1},
      {"two batches and a bit", 1024, 2 * kBatch1K * 1024 + 777},
      {"default chunk, several batches", 65536, (size_t{9} << 20) + 5},
      {"largest chunk", 16777216, 16777216 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NewHeader nh = headerFor(c.chunk);
    const Bytes plain = Pattern(c.size);
    auto whole = sealWith(plain, nh);
    ASSERT_TRUE(whole) << Msg(whole);
    Bytes streamed;
    ReaderThreads sealing, opening;
    auto n = sealStreamWith(sealing.watch(readerOf(plain, 100003)), plain.size(), nh,
                            appendTo(streamed));
    ASSERT_TRUE(n) << Msg(n);
    EXPECT_EQ(*n, streamed.size());
    EXPECT_TRUE(streamed == *whole);
    sealing.expectWithinTheSetting();

    Bytes back;
    auto opened = OpenStream(opening.watch(readerOf(streamed, 65537)),
                             AsBytes(std::string_view("correct horse")), nullptr, appendTo(back));
    ASSERT_TRUE(opened) << Msg(opened);
    EXPECT_EQ(*opened, plain.size());
    EXPECT_TRUE(back == plain);
    opening.expectWithinTheSetting();
  }
}

TEST(StreamForms, SealStreamRefusesAReaderThatDisagreesWithTheSize) {
  const NewHeader nh = headerFor(1024);
  const Bytes plain = Pattern(5000);
  Bytes out;
  auto shortRead = sealStreamWith(readerOf(plain, 4096), 6000, nh, appendTo(out));
  EXPECT_EQ(Msg(shortRead), "crypt: the plaintext ended after 5000 of 6000 bytes");
  out.clear();
  auto longRead = sealStreamWith(readerOf(plain, 4096), 4000, nh, appendTo(out));
  EXPECT_EQ(Msg(longRead), "crypt: the plaintext runs past its 4000 bytes");
}

// Every damage Open reports is reported by OpenStream with the same message, wherever it falls
// among the batches, and nothing of the plaintext is handed out past a damaged chunk.
TEST(StreamForms, OpenStreamRefusesWhatOpenRefuses) {
  const std::string_view pass = "correct horse";
  const Bytes plain = Pattern(2 * kBatch1K * 1024 + 5000);
  auto sealed = Seal(plain, testing::PassphraseOptions(pass, 1024));
  ASSERT_TRUE(sealed) << Msg(sealed);
  const Bytes good = *sealed;
  const size_t header = good.size() - (2 * kBatch1K * 1024 + 5000) - 20 * (2 * kBatch1K + 5);
  const size_t chunks = 2 * kBatch1K + 5;
  auto at = [&](size_t i) { return header + i * (1024 + 20); };  // chunk i's length field

  // Three batches: chunks 0-4095, 4096-8191 and the five last. A batch goes out whole once all
  // of it has opened and nothing before it failed, so what was handed out is 0, 1 or 2 batches.
  constexpr size_t kOne = kBatch1K * 1024, kTwo = 2 * kOne;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t handedOut;  // plaintext bytes given to the writer
  } cases[] = {
      {"intact", [](Bytes&) {}, plain.size()},
      {"first chunk flipped", [&](Bytes& b) { b[at(0) + 10] ^= 1; }, 0},
      {"last chunk of a batch flipped", [&](Bytes& b) { b[at(kBatch1K - 1) + 10] ^= 1; }, 0},
      {"first chunk of the next batch flipped", [&](Bytes& b) { b[at(kBatch1K) + 10] ^= 1; }, kOne},
      {"final chunk flipped", [&](Bytes& b) { b[b.size() - 1] ^= 1; }, kTwo},
      {"header flipped", [&](Bytes& b) { b[20] ^= 1; }, 0},
      {"cut at a chunk boundary", [&](Bytes& b) { b.resize(at(kBatch1K)); }, kOne},
      {"cut inside a chunk", [&](Bytes& b) { b.resize(at(kBatch1K + 1) + 100); }, kOne},
      {"cut inside a length", [&](Bytes& b) { b.resize(at(kBatch1K + 1) + 3); }, kOne},
      {"one byte appended", [&](Bytes& b) { b.push_back(0); }, kTwo},
      {"a megabyte appended", [&](Bytes& b) { b.resize(b.size() + (1 << 20)); }, kTwo},
      // Read ahead by the other lanes as batches of their own before the end is known.
      {"ten megabytes appended", [&](Bytes& b) { b.resize(b.size() + (10 << 20)); }, kTwo},
      {"length below the tag", [&](Bytes& b) { StoreBE32(&b[at(kBatch1K + 2)], 15); }, kOne},
      {"length above the maximum", [&](Bytes& b) { StoreBE32(&b[at(3)], 1024 + 17); }, 0},
      {"middle chunk removed",
       [&](Bytes& b) {
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(at(kBatch1K + 3)),
                 b.begin() + static_cast<std::ptrdiff_t>(at(kBatch1K + 4)));
       },
       kOne},
      {"final chunk removed", [&](Bytes& b) { b.resize(at(chunks - 1)); }, kTwo},
      {"chunks swapped",
       [&](Bytes& b) {
         std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(at(5)),
                          b.begin() + static_cast<std::ptrdiff_t>(at(6)),
                          b.begin() + static_cast<std::ptrdiff_t>(at(6)));
       },
       0},
      {"only the header", [&](Bytes& b) { b.resize(header); }, 0},
      {"half a header", [&](Bytes& b) { b.resize(header / 2); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = good;
    c.damage(damaged);
    auto whole = Open(damaged, AsBytes(pass), nullptr);
    Bytes out;
    auto streamed = OpenStream(readerOf(damaged, 300007), AsBytes(pass), nullptr, appendTo(out));
    EXPECT_EQ(Msg(streamed), Msg(whole));
    if (whole) {
      EXPECT_TRUE(out == *whole);
    }
    // What was handed out before the failure is whole chunks in order, none at or past it.
    EXPECT_EQ(out.size(), c.handedOut);
    EXPECT_TRUE(out.size() <= plain.size() && std::equal(out.begin(), out.end(), plain.begin()));
  }
  Bytes out;
  auto wrong = OpenStream(readerOf(good, 1 << 20), AsBytes(std::string_view("wrong horse")),
                          nullptr, appendTo(out));
  EXPECT_EQ(Msg(wrong), "crypt: authentication failed: chunk 0");
  EXPECT_TRUE(out.empty());
}

TEST(StreamForms, OpenStreamStopsOnAWriterError) {
  const std::string_view pass = "correct horse";
  auto sealed = Seal(Pattern(10 << 20), testing::PassphraseOptions(pass));
  ASSERT_TRUE(sealed) << Msg(sealed);
  size_t calls = 0;
  auto r = OpenStream(readerOf(*sealed, 1 << 20), AsBytes(pass), nullptr, [&](ByteView) -> Status {
    ++calls;
    return Fail(Errorf("write out: no space left on device"));
  });
  EXPECT_EQ(Msg(r), "write out: no space left on device");
  EXPECT_EQ(calls, 1u);
}

// A reader that fails part-way: its fault is the one reported, by both forms, and nothing past
// the batches before it is handed out.
TEST(StreamForms, AReadersFaultIsReported) {
  const std::string_view pass = "correct horse";
  const Bytes plain = Pattern(3 * kBatch1K * 1024 + 10);
  const NewHeader nh = headerFor(1024);
  auto sealed = sealWith(plain, nh);
  ASSERT_TRUE(sealed) << Msg(sealed);
  auto failingAfter = [](const Bytes& b, size_t limit) -> ReadFn {
    auto at = std::make_shared<size_t>(0);
    return [&b, at, limit](std::span<uint8_t> buf) -> Result<size_t> {
      if (*at >= limit) return Fail(Errorf("read in: input/output error"));
      const size_t n = std::min({buf.size(), b.size() - *at, limit - *at});
      std::memcpy(buf.data(), b.data() + *at, n);
      *at += n;
      return n;
    };
  };
  for (size_t limit : {size_t{100}, kBatch1K * 1024 + 7, 2 * kBatch1K * 1024}) {
    SCOPED_TRACE(limit);
    Bytes out;
    auto s = sealStreamWith(failingAfter(plain, limit), plain.size(), nh, appendTo(out));
    EXPECT_EQ(Msg(s), "read in: input/output error");
    out.clear();
    auto o = OpenStream(failingAfter(*sealed, limit), AsBytes(pass), nullptr, appendTo(out));
    EXPECT_EQ(Msg(o), "read in: input/output error");
    EXPECT_LE(out.size(), limit);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
  }
}

TEST(StreamForms, OpenStreamOfAHybridContainer) {
  const Bytes plain = Pattern(300000);
  SealOptions o;
  o.Recipient = &testing::Alice().Public;
  auto sealed = Seal(plain, o);
  ASSERT_TRUE(sealed) << Msg(sealed);
  Bytes back;
  auto r = OpenStream(readerOf(*sealed, 4096), {}, &testing::Alice(), appendTo(back));
  ASSERT_TRUE(r) << Msg(r);
  EXPECT_TRUE(back == plain);
  auto other = OpenStream(readerOf(*sealed, 4096), {}, &testing::Bob(), appendTo(back));
  EXPECT_EQ(Msg(other), Msg(Open(*sealed, {}, &testing::Bob())));
}

}  // namespace
}  // namespace ferroglyph::crypt

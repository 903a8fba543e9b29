/*
 * Turns a file into a payload block and a streamed block back into file bytes. Packing settles the
 * body first, raw or gzipped, because the head in front of it carries the body's length; a signer
 * then takes head and body once before the reader streams them out past it again. On the way in,
 * Write collects the head, announces the metadata and passes body bytes on, through zlib if
 * compressed, while remembering faults instead of returning them. Finish gives the verdict, and
 * for a signed block it checks the signature before it reports trouble in the name length, sizes
 * or body.
 */
#include "container/file_block.h"

#include <zlib.h>

#include <cstring>

#include "base/format.h"
#include "base/secure.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/safewrite.h"

namespace ferroglyph::container {

namespace {

constexpr char kMagic[4] = {'F', 'G', 'P', 'L'};
constexpr uint8_t kVersion = 1;
// The one flag bit the reader accepts; a block with other bits set is refused as unsupported.
constexpr uint8_t kFlagSigned = 0x01;

// Integers are big-endian. With a 5-byte name the head is 38 bytes: magic at 0, version at 4,
// compression at 5, flags at 6, name length at 7, name at 9, time at 14, file size at 22, body
// length at 30. BlockReader::Write parses the same offsets, so the two must change together.
Bytes blockHead(const std::string& name, Time modTime, Compression stored, bool isSigned,
                uint64_t fileSize, uint64_t bodyLen) {
  Bytes h(kFixedSize + name.size());
  uint8_t* w = h.data();
  std::memcpy(w, kMagic, sizeof kMagic);
  w[4] = kVersion;
  w[5] = stored;
  w[6] = isSigned ? kFlagSigned : 0;
  StoreBE16(w + 7, static_cast<uint16_t>(name.size()));
  if (!name.empty()) std::memcpy(w + kPrefixSize, name.data(), name.size());
  w += kPrefixSize + name.size();
  StoreBE64(w, static_cast<uint64_t>(modTime.time_since_epoch().count()));
  StoreBE64(w + 8, fileSize);
  StoreBE64(w + 16, bodyLen);
  return h;
}

Error changed(const std::string& path) {
  return Errorf("{} changed while it was being sealed", path);
}

// Exactly `size` bytes of the file at `path`: one that ends early or goes on is refused.
crypt::ReadFn exactly(std::shared_ptr<platform::File> f, const std::string& path, uint64_t size) {
  // The count is held by pointer so that copies of the returned function, which share the open
  // file and its position, also share what is left to read.
  auto left = std::make_shared<uint64_t>(size);
  return [f, path, left](std::span<uint8_t> buf) -> Result<size_t> {
    // All expected bytes are out. One more byte is asked for, and only a real end of file gives 0
    // here; a file that grew from 100 to 101 bytes fails at this point.
    if (*left == 0) {
      uint8_t probe[1];
      auto r = f->Read(probe);
      if (!r) return Fail(r.error());
      if (*r != 0) return Fail(changed(path));
      return size_t{0};
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), *left));
    auto r = f->Read(buf.first(want));
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(changed(path));
    *left -= *r;
    return *r;
  };
}

// The pieces a block's bytes are read back in.
constexpr size_t kSpoolPiece = size_t{1} << 20;

// Hands every byte of the file at `path`, `size` bytes long, to `to`.
Status readThrough(const std::string& path, uint64_t size, const std::function<void(ByteView)>& to) {
  auto f = platform::File::OpenRead(path);
  if (!f) return Fail(f.error());
  auto read = exactly(std::make_shared<platform::File>(std::move(*f)), path, size);
  // One buffer serves the whole file, so memory use does not depend on `size`.
  SecureBytes buf(kSpoolPiece);
  for (;;) {
    auto n = read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    to(ByteView(buf.data(), *n));
  }
}

// Compresses the file at `path`, `size` bytes long, handing the gzip member to `out` as it is
// made; gives the member's length when the body is to be stored compressed, nothing when
// compression gave up or would not make the body shorter.
Result<std::optional<uint64_t>> compressBody(const std::string& path, uint64_t size,
                                             const crypt::WriteFn& out) {
  auto in = platform::File::OpenRead(path);
  if (!in) return Fail(in.error());
  auto read = exactly(std::make_shared<platform::File>(std::move(*in)), path, size);
  auto z = gzipStream(read, size, out);
  if (!z) return Fail(z.error());
  if (!z->has_value()) return std::optional<uint64_t>();
  // Nothing may follow what was compressed.
  uint8_t probe[1];
  // gzipStream has taken its `size` bytes, so this read reaches the end-of-file probe in
  // `exactly`, which fails if the file has grown.
  if (auto r = read(probe); !r) return Fail(r.error());
  // Equal length counts as no gain. A 10-byte file can never win, since the gzip header and
  // trailer alone take 18 bytes; an empty file is likewise stored as it is.
  if (**z >= size) return std::optional<uint64_t>();
  return *z;
}

}  // namespace

FileBlock::~FileBlock() {
  if (!spool_.empty()) {
    (void)platform::RemoveFile(spool_);
    platform::ForgetOnInterrupt(spool_);
  }
}

// The returned function keeps `this`, so the block must outlive it. Each call goes through head,
// body and trailer in turn and returns bytes from one of them only, so short reads at the joints
// are normal.
crypt::ReadFn FileBlock::Reader() {
  auto at = std::make_shared<size_t>(0);
  crypt::ReadFn body;
  Bytes trailer;
  bool bodyDone = false;
  size_t trailerAt = 0;
  // The signer's second pass starts here, not at the first read, and has to see the same bytes in
  // the same order as in PackFile: head, then body. A second call of Reader on a signed block
  // would feed it the head twice.
  if (signer_) signer_->Write(head_);
  return [this, at, body, trailer, bodyDone, trailerAt](
             std::span<uint8_t> buf) mutable -> Result<size_t> {
    if (*at < head_.size()) {
      const size_t n = std::min(buf.size(), head_.size() - *at);
      std::memcpy(buf.data(), head_.data() + *at, n);
      *at += n;
      return n;
    }
    if (!bodyDone) {
      if (!body) {
        auto f = platform::File::OpenRead(bodyPath_);
        if (!f) return Fail(f.error());
        body = exactly(std::make_shared<platform::File>(std::move(*f)), bodyPath_, bodySize_);
      }
      auto n = body(buf);
      if (!n) return n;
      // For an unsigned block a read of 0 is the end of the stream and is passed on. For a signed
      // one it only ends the body, and control falls through to build the trailer.
      if (!signer_ || *n != 0) {
        if (signer_) signer_->Write(ByteView(buf.data(), *n));
        return n;
      }
      // The body has ended where it should: the signature over what was read, then its trailer.
      bodyDone = true;
      auto sig = signer_->Finish();
      if (!sig) {
        // The signer noticed that the second pass differed from the first. The message names the
        // packed file, even when the bytes came from the spool.
        if (sig.error().Is(crypt::ErrPayloadChanged)) return Fail(changed(name_));
        return Fail(sig.error());
      }
      trailer = pub_;
      trailer.insert(trailer.end(), sig->begin(), sig->end());
    }
    // Once the trailer is used up this gives 0, which ends the stream; later calls land here again
    // and keep giving 0.
    const size_t n = std::min(buf.size(), trailer.size() - trailerAt);
    if (n != 0) std::memcpy(buf.data(), trailer.data() + trailerAt, n);
    trailerAt += n;
    return n;
  };
}

Result<std::unique_ptr<FileBlock>> PackFile(const std::string& path, uint64_t size,
                                            const PackOptions& options,
                                            const std::string& spoolBeside) {
  auto fb = std::make_unique<FileBlock>();
  fb->name_ = path;
  fb->bodyPath_ = path;
  fb->bodySize_ = size;
  if (options.Compression != CompressionNone) {
    auto tmp = platform::CreateTempBeside(spoolBeside);
    if (!tmp) return Fail(tmp.error());
    // Recorded before anything is written, so that on each later failure the destructor of `fb`
    // removes the file.
    fb->spool_ = tmp->Path();
    auto z = compressBody(path, size, [&](ByteView b) { return tmp->Write(b); });
    if (!z) return Fail(z.error());
    // Closed before the path is opened again for signing or reading, and a failure to close counts
    // as a failure to pack.
    if (auto st = tmp->Close(); !st) return Fail(st.error());
    if (z->has_value()) {
      fb->bodyPath_ = fb->spool_;
      fb->bodySize_ = **z;
      fb->stored_ = CompressionGzip;
    } else {
      (void)platform::RemoveFile(fb->spool_);
      platform::ForgetOnInterrupt(fb->spool_);
      fb->spool_.clear();
    }
  }
  const bool isSigned = options.Signer != nullptr;
  // The head needs both lengths. A 1000-byte file that gzips to 400 is recorded as file size 1000
  // and body length 400; stored raw, both are 1000.
  fb->head_ = blockHead(SanitiseName(options.Name), options.ModTime, fb->stored_, isSigned, size,
                        fb->bodySize_);
  if (isSigned) {
    auto signer = crypt::PayloadSigner::Make(options.Signer, options.RecipientFingerprint,
                                             options.SigningRandom);
    if (!signer) return Fail(signer.error());
    // First of the signer's two passes, head before body. Rewind then readies it for the second,
    // which Reader drives, so the head and the body file must not change from here on.
    signer->Write(fb->head_);
    if (auto st = readThrough(fb->bodyPath_, fb->bodySize_,
                              [&](ByteView b) { signer->Write(b); });
        !st) {
      return Fail(st.error());
    }
    if (auto st = signer->Rewind(); !st) return Fail(st.error());
    // An engaged signer is also what makes Size count the trailer and Reader produce it.
    fb->signer_.emplace(std::move(*signer));
    fb->pub_ = options.Signer->Public.Bytes();
  }
  return fb;
}

// Runs the same compression as PackFile with the output thrown away, so it costs a full read and
// deflate. Unsigned and uncompressed, a 1000-byte file with a 5-byte sanitised name gives 38 +
// 1000 = 1038.
Result<uint64_t> PackedFileSize(const std::string& path, uint64_t size,
                                const PackOptions& options) {
  uint64_t body = size;
  Compression stored = CompressionNone;
  if (options.Compression != CompressionNone) {
    auto z = compressBody(path, size, [](ByteView) -> Status { return {}; });
    if (!z) return Fail(z.error());
    if (z->has_value()) {
      body = **z;
      stored = CompressionGzip;
    }
  }
  const bool isSigned = options.Signer != nullptr;
  const Bytes head =
      blockHead(SanitiseName(options.Name), options.ModTime, stored, isSigned, size, body);
  return head.size() + body + (isSigned ? kSignatureTrailerSize : 0);
}

// The bounded inflater of gzipDecompress, fed piece by piece.
struct BlockReader::inflater {
  // zlib keeps pointers to the stream and to the header record, so this object must stay at one
  // address; BlockReader therefore holds it on the heap.
  z_stream zs{};
  gz_header head{};
  bool live = false;
  bool first = true;     // still in the first member
  bool ended = false;    // the last member read ended with the input so far
  bool expanded = false;  // more than the declared size came out
  std::optional<Error> err;
  // One byte more than declared is let through, enough to tell a body that fits exactly from one
  // that is too long.
  uint64_t limit = 0;  // declared size + 1
  uint64_t consumed = 0;
  uint8_t piece[65536];

  ~inflater() {
    if (live) inflateEnd(&zs);
  }
  Error fail(std::string_view what) const {
    // zlib sets `done` to 1 once the first member's header is complete. Until then an error is
    // blamed on the header, afterwards on the body.
    if (first && head.done != 1) return Wrapf(ErrMalformedPayload, "{}: gzip header: {}", what);
    return Wrapf(ErrMalformedPayload, "{}: gzip body: {}", what);
  }
};

BlockReader::BlockReader(const crypt::Digest& recipientFingerprint, BeginFn begin,
                         crypt::WriteFn body, RereadFn reread, std::string spoolBeside)
    : fingerprint_(recipientFingerprint),
      begin_(std::move(begin)),
      body_(std::move(body)),
      reread_(std::move(reread)),
      spoolBeside_(std::move(spoolBeside)) {}

BlockReader::~BlockReader() {
  Wipe(head_);
  // Covers a reader that is destroyed without reaching Finish; after a Finish that already dropped
  // the spool this does nothing.
  dropSpool();
}

void BlockReader::dropSpool() {
  if (spoolPath_.empty()) return;
  (void)spool_.Close();
  (void)platform::RemoveFile(spoolPath_);
  platform::ForgetOnInterrupt(spoolPath_);
  spoolPath_.clear();
}

Status BlockReader::fault(Error e) {
  // Only the first fault is kept, and success is returned so that the carrier goes on delivering
  // pieces.
  if (!fault_) fault_ = std::move(e);
  return {};
}

void BlockReader::keepTail(ByteView piece) {
  // The trailer is the block's last bytes: keep at least that many, trimming now and then.
  if (piece.size() >= kSignatureTrailerSize) {
    // A piece at least as long as the trailer replaces everything kept before.
    tail_.assign(piece.end() - kSignatureTrailerSize, piece.end());
  } else {
    tail_.insert(tail_.end(), piece.begin(), piece.end());
    // Trimming only past twice the trailer's size spares a move on every small piece. With a
    // 6573-byte trailer and 4096-byte pieces, the tail grows to 12288, reaches 16384 with the
    // fourth piece and is cut to 6573.
    if (tail_.size() > 2 * kSignatureTrailerSize) {
      tail_.erase(tail_.begin(), tail_.end() - kSignatureTrailerSize);
    }
  }
}

Status BlockReader::spool(ByteView piece) {
  if (piece.empty()) return {};
  // The file is made on the first byte that needs it, so a non-empty path means that a spool
  // exists.
  if (spoolPath_.empty()) {
    auto f = platform::CreateTempBeside(spoolBeside_);
    if (!f) return Fail(f.error());
    spool_ = std::move(*f);
    spoolPath_ = spool_.Path();
  }
  return spool_.Write(piece);
}

Status BlockReader::Write(ByteView piece) {
  // Counted before any early return, because finishSigned works out from this total where the
  // signed part ends.
  total_ += piece.size();
  if (fault_) return {};
  if (signed_) {
    keepTail(piece);
    if (stopped_) return spool(piece);
  }
  while (!started_) {
    // The head: the prefix first, then the name and the metadata.
    const size_t need = head_.size() < kPrefixSize ? kPrefixSize : kFixedSize + nameLen_;
    const size_t take = std::min(piece.size(), need - head_.size());
    head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
    if (head_.size() < need) return {};
    const uint8_t* b = head_.data();
    if (need == kPrefixSize) {
      if (std::memcmp(b, kMagic, sizeof kMagic) != 0) {
        return fault(Wrapf(ErrMalformedPayload, "{}: bad magic"));
      }
      if (b[4] != kVersion) {
        return fault(Wrapf(ErrUnsupportedPayload, "{}: payload version {}, this build reads {}",
                           unsigned{b[4]}, unsigned{kVersion}));
      }
      if (b[5] > CompressionGzip) {
        return fault(Wrapf(ErrUnsupportedPayload, "{}: compression {}", unsigned{b[5]}));
      }
      if ((b[6] & ~kFlagSigned) != 0) {
        return fault(
            Wrapf(ErrUnsupportedPayload, "{}: unknown payload flags {}", HexPrefixed(b[6])));
      }
      if ((b[6] & kFlagSigned) != 0) {
        signed_ = true;
        // On entry the block was not yet known to be signed, so the tail missed these bytes. The
        // prefix, perhaps gathered over several calls, and the rest of this piece are added now;
        // later pieces are added at the top of Write.
        keepTail(head_);
        keepTail(piece);
      }
      nameLen_ = LoadBE16(b + 7);
      if (nameLen_ > kMaxNameSize) {
        // A signed block reports it only after its signature (Finish).
        if (signed_) {
          // The head cannot be parsed further, but the signature still has to be checked over the
          // whole block. The prefix stays in head_ and everything after it goes to the spool, so
          // no byte is lost.
          stopped_ = true;
          return spool(piece);
        }
        return fault(Wrapf(ErrMalformedPayload, "{}: name length {} exceeds {}", nameLen_,
                           kMaxNameSize));
      }
      continue;
    }
    // Only the announced name is sanitised; head_ keeps the bytes as they came, since those are
    // what was signed.
    meta_.Name = SanitiseName(AsText(ByteView(b + kPrefixSize, nameLen_)));
    const uint8_t* m = b + kPrefixSize + nameLen_;
    // Read as signed, so times before the epoch survive the round trip.
    meta_.ModTime = Time(std::chrono::seconds(static_cast<int64_t>(LoadBE64(m))));
    meta_.Size = LoadBE64(m + 8);
    bodyLen_ = LoadBE64(m + 16);
    meta_.Compression = static_cast<Compression>(b[5]);
    // Checked before `begin` hears of the block and before 1 is added to the size for the
    // inflater's limit.
    if (bodyLen_ > kMaxDeclaredSize || meta_.Size > kMaxDeclaredSize) {
      if (signed_) {
        stopped_ = true;
        return spool(piece);
      }
      return fault(Wrapf(ErrMalformedPayload, "{}: declared size exceeds the {} byte ceiling",
                         kMaxDeclaredSize));
    }
    started_ = true;
    if (meta_.Compression == CompressionGzip) {
      z_ = std::make_unique<inflater>();
      // 15 asks for the full 32 KiB window and the added 16 for a gzip wrapper. A failure here is
      // stored rather than returned, so Finish reports it like other faults in the body.
      if (inflateInit2(&z_->zs, 16 + 15) != Z_OK) {
        z_->err = Wrapf(ErrMalformedPayload, "{}: gzip header: {}", "cannot initialise inflate");
      } else {
        z_->live = true;
        inflateGetHeader(&z_->zs, &z_->head);
      }
      z_->limit = meta_.Size + 1;
    }
    if (auto st = begin_(meta_); !st) return st;
  }
  return bodyBytes(piece);
}

Status BlockReader::bodyBytes(ByteView b) {
  // With 100 bytes declared and 90 seen, a 30-byte piece has room for 10: those go to the body and
  // 20 are past it. Once the count has passed the declared length the room stays 0 rather than
  // wrapping.
  const uint64_t room = bodyLen_ > bodySeen_ ? bodyLen_ - bodySeen_ : 0;
  bodySeen_ += b.size();
  // Bytes past the declared length are only counted: the length check reports them. In a
  // signed block they are kept (the trailer is among them), and so is a compressed body, which
  // the output does not hold as it came.
  ByteView past;
  if (b.size() > room) {
    past = b.subspan(static_cast<size_t>(room));
    b = b.first(static_cast<size_t>(room));
  }
  if (!b.empty()) {
    if (signed_ && z_) {
      // Spooled before inflating, because the inflater may stop early on an error or on too much
      // output while the signature needs every compressed byte. Body bytes thus precede the ones
      // past them, in block order.
      if (auto st = spool(b); !st) return st;
    }
    if (auto st = toBody(b); !st) return st;
  }
  if (signed_) return spool(past);
  return {};
}

Status BlockReader::toBody(ByteView b) {
  if (!z_) {
    produced_ += b.size();
    return body_(b);
  }
  inflater& z = *z_;
  if (z.err || z.expanded) return {};
  z.zs.next_in = const_cast<Bytef*>(b.data());
  z.zs.avail_in = static_cast<uInt>(b.size());
  for (;;) {
    // The end of a member is acted on only when more input arrives, since the body may rightly end
    // there. The output count and its limit run on across members.
    if (z.ended) {
      // Another member follows.
      z.first = false;
      z.ended = false;
      inflateReset(&z.zs);
    }
    const uInt before = z.zs.avail_in;
    // Never 0, since the loop leaves once the limit is reached. With 100 bytes declared and all
    // 100 out, room is 1; if that byte gets filled the body is too long. `body` may thus receive
    // one byte too many before Finish refuses the block.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof z.piece, z.limit - produced_));
    z.zs.next_out = z.piece;
    z.zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z.zs, Z_NO_FLUSH);
    z.consumed += before - z.zs.avail_in;
    const size_t got = room - z.zs.avail_out;
    produced_ += got;
    if (got > 0) {
      if (auto st = body_(ByteView(z.piece, got)); !st) return st;
    }
    if (produced_ >= z.limit) {
      z.expanded = true;
      return {};
    }
    if (rc == Z_STREAM_END) {
      z.ended = true;
      if (z.zs.avail_in == 0) return {};
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible. A full output piece may leave more
    // output pending inside zlib even with no input left, so that case is tried first; otherwise
    // used-up input means waiting for the next Write.
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (z.zs.avail_out == 0) continue;  // needs room
      if (z.zs.avail_in == 0) return {};  // needs the next piece
      if (rc == Z_OK) continue;
    }
    if (rc == Z_MEM_ERROR) {
      z.err = z.fail("out of memory");
    } else {
      z.err = z.fail(z.zs.msg != nullptr ? z.zs.msg : zError(rc));
    }
    return {};
  }
}

Result<Payload> BlockReader::Finish() {
  if (fault_) return Fail(*fault_);
  if (signed_) {
    // The spool is needed until the signature has been checked, and is removed whatever the
    // outcome.
    auto p = finishSigned();
    dropSpool();
    return p;
  }
  if (!started_) {
    if (total_ <= 8) {
      return Fail(Wrapf(ErrMalformedPayload, "{}: {} bytes is shorter than the prefix", total_));
    }
    return Fail(Wrapf(ErrMalformedPayload, "{}: truncated metadata block"));
  }
  if (bodySeen_ != bodyLen_) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: body declares {} bytes, {} are present", bodyLen_,
                      bodySeen_));
  }
  return finishBody();
}

// The checks of Open after the body's length, on what went through the inflater.
Result<Payload> BlockReader::finishBody() {
  if (z_) {
    if (z_->err) return Fail(*z_->err);
    if (z_->expanded) {
      return Fail(Wrapf(ErrMalformedPayload,
                        "{}: compressed body expands past the declared {} bytes", meta_.Size));
    }
    // Without the end of a member the stream was cut off; "EOF" is for a compressed body from
    // which nothing was read at all.
    if (!z_->ended) return Fail(z_->fail(z_->consumed == 0 ? "EOF" : "unexpected EOF"));
  }
  if (produced_ != meta_.Size) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: recovered {} bytes, metadata declares {}",
                      produced_, meta_.Size));
  }
  Payload p;
  // Copies the metadata part alone, leaving Body and Signer for the caller to fill.
  static_cast<Metadata&>(p) = meta_;
  return p;
}

// A signed block in Open's order: the trailer, the signature over everything before it (read
// back from the spool), then the head and body checks on that shorter block.
Result<Payload> BlockReader::finishSigned() {
  if (!spoolPath_.empty()) {
    if (auto st = spool_.Close(); !st) return Fail(st.error());
  }
  // Makes the tail long enough for the trailer and keeps the subtractions below from wrapping.
  if (total_ < kPrefixSize + kSignatureTrailerSize) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: payload claims a signature but is too short"));
  }
  const ByteView trailer = ByteView(tail_).last(kSignatureTrailerSize);
  auto signer = crypt::publicIdentityFromBytes(trailer.first(crypt::kPublicIdentitySize));
  if (!signer) return Fail(signer.error());
  // Comes before the complaints below, so they are made only about a head whose signature has
  // verified.
  if (auto st = checkSignature(*signer, trailer.subspan(crypt::kPublicIdentitySize)); !st) {
    return Fail(st.error());
  }
  const uint64_t region = total_ - kSignatureTrailerSize;
  if (nameLen_ > kMaxNameSize) {
    return Fail(
        Wrapf(ErrMalformedPayload, "{}: name length {} exceeds {}", nameLen_, kMaxNameSize));
  }
  // A 5-byte name needs 29 bytes after the prefix: the name and three 8-byte fields. Passing this
  // also keeps `present` from wrapping.
  if (region - kPrefixSize < nameLen_ + 24) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: truncated metadata block"));
  }
  // The head lies inside the signed part, so what was read of it stands.
  if (bodyLen_ > kMaxDeclaredSize || meta_.Size > kMaxDeclaredSize) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: declared size exceeds the {} byte ceiling",
                      kMaxDeclaredSize));
  }
  // bodySeen_ will not do here, as it includes the trailer: for a 100-byte body it stands at 6673
  // while 100 are present.
  const uint64_t present = region - kFixedSize - nameLen_;
  if (bodyLen_ != present) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: body declares {} bytes, {} are present", bodyLen_,
                      present));
  }
  auto p = finishBody();
  if (!p) return p;
  p->Signer = std::move(*signer);
  return p;
}

// The signed part read once more, in order: the head from memory, the body as the output
// holds it (an uncompressed one), then the spool.
Status BlockReader::checkSignature(const crypt::PublicIdentity& signer, ByteView signature) {
  auto v = crypt::PayloadVerifier::Make(signer, fingerprint_, signature);
  if (!v) return Fail(v.error());
  uint64_t left = total_ - kSignatureTrailerSize;
  // In a short block the head may have swallowed bytes of the trailer, so it is cut at the end of
  // the signed part.
  const size_t h = static_cast<size_t>(std::min<uint64_t>(head_.size(), left));
  v->Write(ByteView(head_).first(h));
  left -= h;
  SecureBytes buf(kSpoolPiece);  // the file's bytes
  auto feed = [&](const crypt::ReadFn& from, uint64_t n, const std::string& what) -> Status {
    while (n > 0) {
      auto got = from(std::span<uint8_t>(
          buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n))));
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(Errorf("container: {} ended before the block did", what));
      v->Write(ByteView(buf.data(), *got));
      n -= *got;
      left -= *got;
    }
    return {};
  };
  // A compressed body is in the spool, since the output holds it inflated. The lower of the two
  // counts matters when the declared length reaches into the trailer: with 100 real body bytes and
  // 6673 declared, all 6673 went to the output but only 100 are signed.
  const uint64_t raw = std::min<uint64_t>(z_ ? 0 : produced_, left);
  if (raw > 0) {
    auto body = reread_();
    if (!body) return Fail(body.error());
    if (auto st = feed(*body, raw, "the output"); !st) return st;
  }
  if (left > 0) {
    auto f = platform::File::OpenRead(spoolPath_);
    if (!f) return Fail(f.error());
    crypt::ReadFn from = [&](std::span<uint8_t> b) { return f->Read(b); };
    // The spool runs on into the trailer; feeding exactly `left` bytes stops in front of it.
    if (auto st = feed(from, left, spoolPath_); !st) return st;
  }
  return v->Finish();
}

}  // namespace ferroglyph::container

/*
 * Turns form bodies into a Form while they arrive. Feed appends each chunk to buf_ and runs step
 * until it stops progressing; step is a state machine that finds delimiters, passes header blocks
 * to beginPart, content to emit and each part's end to endPart. Those three share field_, inFile_,
 * skipPart_ and memoryUsed_, and add to form_. Callers get the boundary from multipartBoundary,
 * call Feed for the chunks, then Finish, then Take. URL-encoded text goes through parseURLEncoded
 * instead, which needs the whole text at once.
 */
#include "webui/multipart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/io.h"
#include "base/secure.h"
#include "platform/file.h"

namespace ferroglyph::webui {

const Error ErrFileTooLarge = Error::Kind("multipart: file part too large");

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and other bytes compare
// exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  // This test must come before strchr, which also matches the terminating zero and would otherwise
  // find a NUL byte in the list.
  if (c <= ' ' || c >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// A media type's parameters: "; name=value" with token or quoted-string values.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (equalFold(k, name)) return v;
    }
    return std::nullopt;
  }
};

// Takes one parameter per round off the front of rest, which must then be empty or start with ';'.
// For form-data; name="a\"b" the type is form-data and the value of name is a"b. The type is
// lowercased, while parameter names and values keep their case.
Result<MediaType> parseMediaType(std::string_view s) {
  MediaType m;
  size_t semi = s.find(';');
  std::string_view t = TrimSpace(s.substr(0, semi));
  for (char c : t) m.type.push_back(lower(c));
  if (m.type.empty()) return Fail(Errorf("mime: no media type"));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  while (true) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail(Errorf("mime: expected ';' in the media parameters"));
    rest = TrimSpace(rest.substr(1));
    // A trailing ';' with nothing after it is accepted.
    if (rest.empty()) break;
    size_t i = 0;
    while (i < rest.size() && isTokenChar(rest[i])) ++i;
    std::string key(rest.substr(0, i));
    // The '=' must follow the name directly: "a =b" stops at the blank and fails.
    if (key.empty() || i >= rest.size() || rest[i] != '=') {
      return Fail(Errorf("mime: invalid media parameter"));
    }
    rest = rest.substr(i + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t j = 1;
      bool closed = false;
      while (j < rest.size()) {
        char c = rest[j];
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value. One that is the last byte has nothing to escape and is kept, and the value then
        // fails as unterminated.
        if (c == '\\' && j + 1 < rest.size()) {
          value.push_back(rest[j + 1]);
          j += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++j;
          break;
        }
        value.push_back(c);
        ++j;
      }
      if (!closed) return Fail(Errorf("mime: unterminated quoted media parameter"));
      rest = rest.substr(j);
    } else {
      size_t j = 0;
      while (j < rest.size() && isTokenChar(rest[j])) ++j;
      // An unquoted value needs at least one character; an empty one can only be written as "".
      if (j == 0) return Fail(Errorf("mime: invalid media parameter"));
      value = std::string(rest.substr(0, j));
      rest = rest.substr(j);
    }
    m.params.emplace_back(std::move(key), std::move(value));
  }
  return m;
}

// Searches bytes as text from an offset; a needle that cannot fit in what remains gives npos.
size_t find(ByteView hay, std::string_view needle, size_t from = 0) {
  if (hay.size() < needle.size() + from) return std::string::npos;
  std::string_view h(reinterpret_cast<const char*>(hay.data()), hay.size());
  return h.find(needle, from);
}

}  // namespace

Form::~Form() {
  for (auto& [k, v] : Values) Wipe(v);
}

std::string Form::Value(std::string_view field) const {
  for (const auto& [k, v] : Values) {
    if (k == field) return v;
  }
  return {};
}

bool Form::Has(std::string_view field) const {
  for (const auto& [k, v] : Values) {
    if (k == field) return true;
  }
  return false;
}

// The pointer refers to an element of Files, so adding to or clearing that vector invalidates it.
FilePart* Form::File(std::string_view field) {
  for (auto& f : Files) {
    if (f.Field == field) return &f;
  }
  return nullptr;
}

Result<WipedBytes> Form::ReadAll(FilePart& part) {
  // An empty spool path means the content never left memory. It is moved out rather than copied,
  // so such a part can be read only once.
  if (part.Spool.Path().empty()) return std::move(part.Memory);
  auto f = platform::File::OpenRead(part.Spool.Path());
  if (!f) return Fail(f.error());
  WipedBytes out(static_cast<size_t>(part.Size));
  auto got = ReadFull([&](std::span<uint8_t> b) { return f->Read(b); }, out);
  if (!got) return Fail(got.error());
  // Size was counted as the bytes arrived, so a file that has since shrunk is reported instead of
  // returned padded with zeros.
  if (*got != out.size()) return Fail(Errorf("read {}: the spooled part is short", part.Spool.Path()));
  return out;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto m = parseMediaType(contentType);
  if (!m || m->type != "multipart/form-data") {
    return Fail(Errorf("request Content-Type isn't multipart/form-data"));
  }
  auto b = m->param("boundary");
  // 70 characters is the longest boundary the MIME standard allows. It also keeps short the tail
  // that step must hold back while it searches.
  if (!b || b->empty() || b->size() > 70) return Fail(Errorf("no multipart boundary param in Content-Type"));
  return *b;
}

// The line break before a boundary belongs to the delimiter, so it never ends up in a part's
// content.
MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delim_("\r\n--" + boundary), lim_(std::move(limits)) {
  // The body starts as if after a line break, so that the first boundary needs no special case.
  buf_ = {'\r', '\n'};
}

MultipartParser::~MultipartParser() {
  Wipe(buf_);
  Wipe(value_);
}

// Returns true for "--" or for optional blanks and a line end, false for anything else, and
// nothing when more bytes are needed. More than 256 blanks count as content, so an undecided
// delimiter cannot make the buffer grow without limit.
std::optional<bool> MultipartParser::delimiterEnds(size_t from) const {
  if (from + 2 > buf_.size()) return std::nullopt;
  if (buf_[from] == '-' && buf_[from + 1] == '-') return true;
  size_t i = from;
  while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
  if (i - from > 256) return false;
  if (i + 2 > buf_.size()) return std::nullopt;
  return buf_[i] == '\r' && buf_[i + 1] == '\n';
}

// Shifts the remaining bytes to the front, so offsets and views into buf_ taken earlier are no
// longer valid.
void MultipartParser::consume(size_t n) {
  Wipe(buf_.data(), n);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n));
}

Status MultipartParser::Feed(ByteView chunk) {
  // Bytes after the closing boundary are ignored and still reported as success.
  if (state_ == State::Done) return {};
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
  bool progressed = true;
  // One chunk may hold several parts. Each round that reports progress has consumed bytes or
  // reached Done, so the loop ends.
  while (progressed && state_ != State::Done) {
    progressed = false;
    if (auto st = step(progressed); !st) return st;
  }
  if (state_ == State::Done) buf_.clear();
  return {};
}

Status MultipartParser::Finish() {
  if (state_ != State::Done) return Fail(Errorf("multipart: unexpected end of the body"));
  return {};
}

// Handles the current state once. Success with progressed left false means that the buffered bytes
// are not enough and the next Feed must bring more.
Status MultipartParser::step(bool& progressed) {
  switch (state_) {
    case State::Preamble: {
      size_t at = find(buf_, delim_);
      // Comparing with false skips only the rejected matches; an undecided one is an empty
      // optional and ends the loop.
      while (at != std::string::npos && delimiterEnds(at + delim_.size()) == false) {
        at = find(buf_, delim_, at + 1);
      }
      if (at != std::string::npos && !delimiterEnds(at + delim_.size())) {
        consume(at);
        return {};
      }
      if (at == std::string::npos) {
        // Keeps the last delim_.size() - 1 bytes, which may be the start of a delimiter cut by the
        // chunk's end. With boundary "ab" the delimiter has 6 bytes, so of 10 buffered bytes 5 are
        // dropped and 5 kept.
        if (buf_.size() >= delim_.size()) consume(buf_.size() - delim_.size() + 1);
        return {};
      }
      consume(at + delim_.size());
      state_ = State::AfterDelimiter;
      progressed = true;
      return {};
    }
    case State::AfterDelimiter: {
      if (buf_.size() < 2) return {};
      if (buf_[0] == '-' && buf_[1] == '-') {
        state_ = State::Done;
        progressed = true;
        return {};
      }
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (i + 2 > buf_.size()) {
        if (i > 256) return Fail(Errorf("multipart: malformed boundary line"));
        return {};
      }
      if (buf_[i] != '\r' || buf_[i + 1] != '\n') {
        return Fail(Errorf("multipart: malformed boundary line"));
      }
      consume(i + 2);
      state_ = State::Headers;
      progressed = true;
      return {};
    }
    case State::Headers: {
      size_t end;
      size_t skip;
      // A line break straight away means a part without headers. It needs its own case because the
      // search below looks for two line breaks in a row.
      if (buf_.size() >= 2 && buf_[0] == '\r' && buf_[1] == '\n') {
        end = 0;
        skip = 2;
      } else {
        end = find(buf_, "\r\n\r\n");
        if (end == std::string::npos) {
          // Checked while the end is still missing, so an endless header block cannot fill memory.
          // The check after this branch covers a block that arrived whole.
          if (buf_.size() > lim_.MaxHeaderBytes) return Fail(Errorf("multipart: part header too large"));
          return {};
        }
        skip = end + 4;
      }
      if (end > lim_.MaxHeaderBytes) return Fail(Errorf("multipart: part header too large"));
      // Copied because consume moves the buffer's bytes while beginPart still needs the text.
      std::string headers(reinterpret_cast<const char*>(buf_.data()), end);
      consume(skip);
      if (auto st = beginPart(headers); !st) return st;
      state_ = State::Body;
      progressed = true;
      return {};
    }
    case State::Body: {
      size_t from = 0;
      for (;;) {
        size_t at = find(buf_, delim_, from);
        if (at == std::string::npos) {
          // No delimiter yet: everything but a possible start of one is content.
          if (buf_.size() < delim_.size()) return {};
          size_t safe = buf_.size() - delim_.size() + 1;
          if (auto st = emit(ByteView(buf_.data(), safe)); !st) return st;
          consume(safe);
          return {};
        }
        // The delimiter ends the part only when "--" or a line end (after optional blanks)
        // follows it; otherwise the bytes are content that merely looks like it.
        auto real = delimiterEnds(at + delim_.size());
        // Undecided: the content before the delimiter is passed on and the delimiter moves to the
        // front of the buffer, where the next Feed finds it again at offset 0.
        if (!real) {
          if (at > 0) {
            if (auto st = emit(ByteView(buf_.data(), at)); !st) return st;
            consume(at);
          }
          return {};
        }
        // With boundary "ab", content holding "\r\n--abc" matches the delimiter but goes on with
        // "c". The search resumes one byte later, and the bytes stay buffered to be emitted as
        // content.
        if (!*real) {
          from = at + 1;
          continue;
        }
        if (auto st = emit(ByteView(buf_.data(), at)); !st) return st;
        consume(at + delim_.size());
        if (auto st = endPart(); !st) return st;
        state_ = State::AfterDelimiter;
        progressed = true;
        return {};
      }
    }
    case State::Done:
      return {};
  }
  return {};
}

// Decides how emit and endPart treat the coming content: skipped, a field value or a file. A part
// without a usable form-data disposition and a non-empty name is skipped, but still counts toward
// MaxParts.
Status MultipartParser::beginPart(std::string_view headers) {
  if (++parts_ > lim_.MaxParts) return Fail(Errorf("multipart: too many parts"));
  std::optional<MediaType> disposition;
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(Errorf("multipart: malformed part header {}", Quote(line)));
    }
    // The first Content-Disposition that parses is used; one that does not parse is passed over
    // without failing the form.
    if (equalFold(TrimSpace(line.substr(0, colon)), "Content-Disposition") && !disposition) {
      auto m = parseMediaType(line.substr(colon + 1));
      if (m) disposition = std::move(*m);
    }
  }
  field_.clear();
  skipPart_ = true;
  inFile_ = false;
  if (disposition && disposition->type == "form-data") {
    auto name = disposition->param("name");
    if (name && !name->empty()) {
      field_ = *name;
      skipPart_ = false;
      auto filename = disposition->param("filename");
      // Browsers send an empty filename for a file input left blank; such a part becomes an
      // ordinary field instead of a file.
      if (filename && !filename->empty()) {
        inFile_ = true;
        FilePart fp;
        fp.Field = field_;
        fp.FileName = *filename;
        form_.Files.push_back(std::move(fp));
      }
    }
  }
  Wipe(value_);
  value_.clear();
  return {};
}

Status MultipartParser::emit(ByteView data) {
  if (skipPart_ || data.empty()) return {};
  if (!inFile_) {
    // Values stay counted after their part ends, so the limit covers all fields together and not
    // each one alone.
    memoryUsed_ += static_cast<int64_t>(data.size());
    if (memoryUsed_ > lim_.MaxMemory) return Fail(Errorf("multipart: message too large"));
    value_.insert(value_.end(), data.begin(), data.end());
    return {};
  }
  FilePart& fp = form_.Files.back();
  // Checked before anything is stored, and returned unwrapped, unlike the spooling errors below.
  if (fp.Size + static_cast<int64_t>(data.size()) > lim_.MaxFileSize) {
    return Fail(ErrFileTooLarge);
  }
  fp.Size += static_cast<int64_t>(data.size());
  // Once the spool file is open, the rest of the part goes there even if memory becomes free,
  // which keeps the content in order. With a 32 MiB limit and 30 MiB used, a 3 MiB chunk does not
  // fit and starts the spool.
  if (!spool_.IsOpen() && memoryUsed_ + static_cast<int64_t>(data.size()) <= lim_.MaxMemory) {
    memoryUsed_ += static_cast<int64_t>(data.size());
    fp.Memory.insert(fp.Memory.end(), data.begin(), data.end());
    return {};
  }
  if (!spool_.IsOpen()) {
    auto path = createTempFile(lim_.SpoolPrefix, "", lim_.SpoolDir);
    if (!path) return Fail(Wrapf(path.error(), "multipart: spooling a file part: {}"));
    // The part takes charge of the temporary file before it is opened, so a failure below does not
    // leave it without an owner.
    fp.Spool = Removal(*path);
    auto f = platform::File::OpenWriteExisting(*path);
    if (!f) return Fail(Wrapf(f.error(), "multipart: spooling a file part: {}"));
    spool_ = std::move(*f);
    // The bytes already held go to the file first, ahead of the current chunk, and their share of
    // the budget is given back for later parts.
    memoryUsed_ -= static_cast<int64_t>(fp.Memory.size());
    if (auto st = spool_.Write(fp.Memory); !st) {
      return Fail(Wrapf(st.error(), "multipart: spooling a file part: {}"));
    }
    // Swapping with an empty buffer releases the storage; clear would keep the capacity allocated.
    WipedBytes().swap(fp.Memory);
  }
  if (auto st = spool_.Write(data); !st) {
    return Fail(Wrapf(st.error(), "multipart: spooling a file part: {}"));
  }
  return {};
}

Status MultipartParser::endPart() {
  if (skipPart_) return {};
  if (inFile_) {
    if (spool_.IsOpen()) {
      // A close can report a write error that was held back until then, so its status decides
      // whether the part succeeded. The handle is replaced either way, so the next file part
      // starts in memory again.
      auto st = spool_.Close();
      spool_ = platform::File();
      if (!st) return Fail(Wrapf(st.error(), "multipart: spooling a file part: {}"));
    }
    inFile_ = false;
    return {};
  }
  // A field with no content is still added, so Has can tell an empty field from an absent one.
  form_.Values.emplace_back(field_, std::string(value_.begin(), value_.end()));
  Wipe(value_);
  value_.clear();
  return {};
}

std::optional<std::string> unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hex(s[i + 1]);
      int l = hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are passed over, and so is a pair with an unescaped ';',
    // which is not taken as a separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of its name or value. A
    // pair without '=' gets an empty value.
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace ferroglyph::webui

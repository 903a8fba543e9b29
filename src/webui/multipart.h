// The interface's form reader: multipart/form-data bodies parsed as they stream in, without
// holding the whole body. Ordinary fields are kept in memory; uploaded files are kept in memory
// while they fit in the request's memory budget and spooled to an owner-only temporary file
// beyond it. A file part larger than the per-file cap stops the parse with ErrFileTooLarge.
// Also the URL-encoded form reader used where a page may post either kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "platform/file.h"
#include "webui/tempfiles.h"

namespace ferroglyph::webui {

// A file part went over the per-file cap.
extern const Error ErrFileTooLarge;

struct FilePart {
  std::string Field;     // the form name
  std::string FileName;  // as sent
  int64_t Size = 0;
  WipedBytes Memory;     // the content, while it is held in memory
  Removal Spool;         // the content's temporary file, once spooled
};

// A parsed form. Field values may hold passphrases and identities: they are wiped when the form
// goes away, and spooled files removed.
class Form {
 public:
  Form() = default;
  Form(Form&&) = default;
  Form& operator=(Form&&) = default;
  ~Form();

  // The first value of a field; the empty text when absent.
  std::string Value(std::string_view field) const;
  bool Has(std::string_view field) const;
  // The first file part of that name, or nullptr.
  FilePart* File(std::string_view field);
  // The whole content of a file part, read back from its spool file when it was spooled.
  static Result<WipedBytes> ReadAll(FilePart& part);

  std::vector<std::pair<std::string, std::string>> Values;
  std::vector<FilePart> Files;
};

struct MultipartLimits {
  int64_t MaxMemory = 32 << 20;    // field values plus files kept in memory
  int64_t MaxFileSize = INT64_MAX;  // bytes per file part; more gives ErrFileTooLarge
  int MaxParts = 1000;
  size_t MaxHeaderBytes = 16 << 10;  // one part's header block
  std::string SpoolPrefix = "ferroglyph-form-";
  std::string SpoolDir;  // empty: the system's temporary directory
};

// The boundary parameter of a multipart/form-data content type.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Takes the next bytes of the body, in pieces of any size.
  Status Feed(ByteView chunk);
  // The body has ended: fails unless the closing boundary was seen.
  Status Finish();
  // The form, after Finish succeeded.
  Form Take() { return std::move(form_); }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
  Status step(bool& progressed);
  Status beginPart(std::string_view headers);
  Status emit(ByteView data);
  Status endPart();
  void consume(size_t n);
  // Whether the delimiter whose end is at `from` closes a part: nothing while undecided.
  std::optional<bool> delimiterEnds(size_t from) const;

  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits lim_;
  State state_ = State::Preamble;
  WipedBytes buf_;
  Form form_;
  int parts_ = 0;
  int64_t memoryUsed_ = 0;
  bool inFile_ = false;
  bool skipPart_ = false;
  std::string field_;
  WipedBytes value_;
  platform::File spool_;
};

// Fields of an application/x-www-form-urlencoded body; "+" is a space, %XX escapes are decoded,
// a pair with a bad escape is skipped.
std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view body);
// Decodes %XX escapes (and "+" as a space when plus is true); nothing on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plus);

}  // namespace ferroglyph::webui

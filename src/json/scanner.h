// The text layer: a byte-at-a-time JSON state machine that validates input,
// finds where a value ends and drives compaction and indentation. It accepts
// RFC 8259 plus one trailing comma before a closing bracket or brace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/format/format.h"

namespace velkor::json {

// Scanner opcodes.
enum ScanOp : int {
  kScanContinue = 0,      // inside a literal, string or number
  kScanBeginLiteral = 1,  // string, number, true, false, null begins
  kScanBeginObject = 2,
  kScanObjectKey = 3,     // the ':' after a key
  kScanObjectValue = 4,   // the ',' after a member
  kScanEndObject = 5,
  kScanBeginArray = 6,
  kScanArrayValue = 7,    // the ',' after an element
  kScanEndArray = 8,
  kScanSkipSpace = 9,
  kScanEnd = 10,          // top-level value ended (reported one byte late)
  kScanError = 11,
};

inline constexpr int kMaxNestingDepth = 10000;

// A syntax error with the count of bytes consumed when it was found.
class SyntaxError : public common::exceptions::ErrorImpl {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Text() const override { return msg_; }
  int64_t Offset() const { return offset_; }

 private:
  std::string msg_;
  int64_t offset_;
};

Error NewSyntaxError(std::string msg, int64_t offset);

class Scanner {
 public:
  using Step = int (*)(Scanner&, unsigned char);

  Scanner() { Reset(); }
  void Reset();
  int Feed(unsigned char c) { return step(*this, c); }
  int Eof();
  const Error& Err() const { return err; }

  // Container expectations on the stack.
  enum : uint8_t { kParseObjectKey = 0, kParseObjectValue = 1, kParseArrayValue = 2 };

  Step step;
  bool endTop = false;
  std::vector<uint8_t> parseState;
  Error err;
  int64_t bytes = 0;
  size_t maxDepth = 0;  // deepest nesting seen since the reset

  int PushParseState(unsigned char c, uint8_t state, int success);
  void PopParseState();
  int SetError(unsigned char c, std::string_view context);
};

// Pooled scanners, reset on the way out of the pool.
Scanner* NewScanner();
void FreeScanner(Scanner* s);

// The step that expects the start of a value and the one inside a string
// (the latter lets callers skip plain string bytes quickly).
int StateBeginValue(Scanner& s, unsigned char c);
int StateInString(Scanner& s, unsigned char c);

// Validates a whole document.
Error CheckValid(std::string_view data, Scanner& scan);

// How a byte is shown in syntax error texts: 'x', '\n', '\x00', '\u0085'.
std::string QuoteChar(unsigned char c);
using common::format::AppendAsciiEscaped;

// Appends src without insignificant whitespace; with escape, <, >, & and
// U+2028/U+2029 become \u escapes. On error dst is left as it was.
Error AppendCompact(std::string& dst, std::string_view src, bool escape);
// Appends src indented; on error dst is left as it was.
Error AppendIndent(std::string& dst, std::string_view src, std::string_view prefix,
                   std::string_view indent);
void AppendHTMLEscape(std::string& dst, std::string_view src);

// Public forms of the rewriters.
Error Compact(std::string& dst, std::string_view src);
Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);
void HTMLEscape(std::string& dst, std::string_view src);
bool Valid(std::string_view data);

}  // namespace velkor::json

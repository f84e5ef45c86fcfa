/*
 * Checks JSON text byte by byte with a state machine, and uses the same machine to compact and
 * indent it. Callers feed each byte to the function held in step, which returns a scan code and
 * may install the next state, while parseState stacks the open objects and arrays. Eof must follow
 * the last byte, because a top-level number has no end mark of its own. An error stays in err and
 * blocks further input until Reset. Scanners come from a shared pool, so a NewScanner call needs a
 * matching FreeScanner.
 */
#include "json/scanner.h"

#include <memory>
#include <mutex>

namespace velkor::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool IsSpace(unsigned char c) {
  return c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

int StateEndValue(Scanner& s, unsigned char c);
int StateBeginValueOrEmpty(Scanner& s, unsigned char c);
int StateBeginStringOrEmpty(Scanner& s, unsigned char c);
int StateBeginString(Scanner& s, unsigned char c);
int StateEndTop(Scanner& s, unsigned char c);
int StateInStringEsc(Scanner& s, unsigned char c);
int StateInStringEscU(Scanner& s, unsigned char c);
int StateInStringEscU1(Scanner& s, unsigned char c);
int StateInStringEscU12(Scanner& s, unsigned char c);
int StateInStringEscU123(Scanner& s, unsigned char c);
int StateNeg(Scanner& s, unsigned char c);
int State1(Scanner& s, unsigned char c);
int State0(Scanner& s, unsigned char c);
int StateDot(Scanner& s, unsigned char c);
int StateDot0(Scanner& s, unsigned char c);
int StateE(Scanner& s, unsigned char c);
int StateESign(Scanner& s, unsigned char c);
int StateE0(Scanner& s, unsigned char c);
int StateT(Scanner& s, unsigned char c);
int StateTr(Scanner& s, unsigned char c);
int StateTru(Scanner& s, unsigned char c);
int StateF(Scanner& s, unsigned char c);
int StateFa(Scanner& s, unsigned char c);
int StateFal(Scanner& s, unsigned char c);
int StateFals(Scanner& s, unsigned char c);
int StateN(Scanner& s, unsigned char c);
int StateNu(Scanner& s, unsigned char c);
int StateNul(Scanner& s, unsigned char c);
// No transition leads out of this state; only Reset installs another one.
int StateError(Scanner& s, unsigned char c) { return kScanError; }

// Runs after '[' and also after a comma in an array, so "[1,]" is accepted. "[,]" still fails,
// because the comma reaches StateBeginValue, which wants a value.
int StateBeginValueOrEmpty(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  if (c == ']') return StateEndValue(s, c);
  return StateBeginValue(s, c);
}

int StateBeginStringOrEmpty(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  if (c == '}') {
    // The top of the stack still says a key is expected, both after '{' and after a comma.
    // StateEndValue accepts '}' only in the value state, so without this switch "{}" and a
    // trailing comma would be errors.
    s.parseState.back() = Scanner::kParseObjectValue;
    return StateEndValue(s, c);
  }
  return StateBeginString(s, c);
}

int StateBeginString(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  if (c == '"') {
    s.step = StateInString;
    return kScanBeginLiteral;
  }
  return s.SetError(c, "looking for beginning of object key string");
}

// Judges the first byte after a complete value or key, using the top of the stack to decide which
// separators are allowed. Number states forward their terminating byte here, since only that byte
// shows that the number is over.
int StateEndValue(Scanner& s, unsigned char c) {
  size_t n = s.parseState.size();
  if (n == 0) {
    s.step = StateEndTop;
    s.endTop = true;
    return StateEndTop(s, c);
  }
  if (IsSpace(c)) {
    // Needed after numbers: with State1 still installed, the 2 in "[1 2]" would be taken as
    // another digit of the same number.
    s.step = StateEndValue;
    return kScanSkipSpace;
  }
  switch (s.parseState[n - 1]) {
    case Scanner::kParseObjectKey:
      if (c == ':') {
        s.parseState[n - 1] = Scanner::kParseObjectValue;
        s.step = StateBeginValue;
        return kScanObjectKey;
      }
      return s.SetError(c, "after object key");
    case Scanner::kParseObjectValue:
      if (c == ',') {
        s.parseState[n - 1] = Scanner::kParseObjectKey;
        s.step = StateBeginStringOrEmpty;
        return kScanObjectValue;
      }
      if (c == '}') {
        s.PopParseState();
        return kScanEndObject;
      }
      return s.SetError(c, "after object key:value pair");
    case Scanner::kParseArrayValue:
      if (c == ',') {
        s.step = StateBeginValueOrEmpty;
        return kScanArrayValue;
      }
      if (c == ']') {
        s.PopParseState();
        return kScanEndArray;
      }
      return s.SetError(c, "after array element");
  }
  return s.SetError(c, "");
}

// Returns kScanEnd even for a bad byte. The error is recorded in err and shows up on the next step
// or in Eof, so a caller must not take kScanEnd alone as success.
int StateEndTop(Scanner& s, unsigned char c) {
  if (!IsSpace(c)) s.SetError(c, "after top-level value");
  return kScanEnd;
}

int StateInStringEsc(Scanner& s, unsigned char c) {
  switch (c) {
    case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
      s.step = StateInString;
      return kScanContinue;
    case 'u':
      s.step = StateInStringEscU;
      return kScanContinue;
  }
  return s.SetError(c, "in string escape code");
}

inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One hexadecimal digit of a \u escape, then the given state.
int HexDigitThen(Scanner& s, unsigned char c, Scanner::Step next) {
  if (IsHex(c)) {
    s.step = next;
    return kScanContinue;
  }
  return s.SetError(c, "in \\u hexadecimal character escape");
}

int StateInStringEscU(Scanner& s, unsigned char c) { return HexDigitThen(s, c, StateInStringEscU1); }
int StateInStringEscU1(Scanner& s, unsigned char c) { return HexDigitThen(s, c, StateInStringEscU12); }
int StateInStringEscU12(Scanner& s, unsigned char c) { return HexDigitThen(s, c, StateInStringEscU123); }
int StateInStringEscU123(Scanner& s, unsigned char c) { return HexDigitThen(s, c, StateInString); }

// A minus sign needs a digit after it. A zero leads to State0, which takes no more digits, so
// "-01" fails at the 1.
int StateNeg(Scanner& s, unsigned char c) {
  if (c == '0') {
    s.step = State0;
    return kScanContinue;
  }
  if (c >= '1' && c <= '9') {
    s.step = State1;
    return kScanContinue;
  }
  return s.SetError(c, "in numeric literal");
}
int State1(Scanner& s, unsigned char c) {
  if (c >= '0' && c <= '9') return kScanContinue;
  // Once the digits stop, the same things may follow as after a lone zero: a fraction, an exponent
  // or the end of the value.
  return State0(s, c);
}
int State0(Scanner& s, unsigned char c) {
  if (c == '.') {
    s.step = StateDot;
    return kScanContinue;
  }
  if (c == 'e' || c == 'E') {
    s.step = StateE;
    return kScanContinue;
  }
  return StateEndValue(s, c);
}
int StateDot(Scanner& s, unsigned char c) {
  if (c >= '0' && c <= '9') {
    s.step = StateDot0;
    return kScanContinue;
  }
  return s.SetError(c, "after decimal point in numeric literal");
}
int StateDot0(Scanner& s, unsigned char c) {
  if (c >= '0' && c <= '9') return kScanContinue;
  if (c == 'e' || c == 'E') {
    s.step = StateE;
    return kScanContinue;
  }
  return StateEndValue(s, c);
}
int StateE(Scanner& s, unsigned char c) {
  if (c == '+' || c == '-') {
    s.step = StateESign;
    return kScanContinue;
  }
  // The sign is optional but a digit is not, so the byte is judged again by the state that demands
  // one; "1e" and "1e+" are both incomplete.
  return StateESign(s, c);
}
int StateESign(Scanner& s, unsigned char c) {
  if (c >= '0' && c <= '9') {
    s.step = StateE0;
    return kScanContinue;
  }
  return s.SetError(c, "in exponent of numeric literal");
}
int StateE0(Scanner& s, unsigned char c) {
  if (c >= '0' && c <= '9') return kScanContinue;
  return StateEndValue(s, c);
}

// Generates one state per remaining letter of true, false and null. The last letter installs
// StateEndValue, so the byte after the word is still checked and "truex" is rejected.
#define VELKOR_JSON_LIT_STATE(fn, want, next, ctx) \
  int fn(Scanner& s, unsigned char c) {            \
    if (c == want) {                               \
      s.step = next;                               \
      return kScanContinue;                        \
    }                                              \
    return s.SetError(c, ctx);                     \
  }
VELKOR_JSON_LIT_STATE(StateT, 'r', StateTr, "in literal true (expecting 'r')")
VELKOR_JSON_LIT_STATE(StateTr, 'u', StateTru, "in literal true (expecting 'u')")
VELKOR_JSON_LIT_STATE(StateTru, 'e', StateEndValue, "in literal true (expecting 'e')")
VELKOR_JSON_LIT_STATE(StateF, 'a', StateFa, "in literal false (expecting 'a')")
VELKOR_JSON_LIT_STATE(StateFa, 'l', StateFal, "in literal false (expecting 'l')")
VELKOR_JSON_LIT_STATE(StateFal, 's', StateFals, "in literal false (expecting 's')")
VELKOR_JSON_LIT_STATE(StateFals, 'e', StateEndValue, "in literal false (expecting 'e')")
VELKOR_JSON_LIT_STATE(StateN, 'u', StateNu, "in literal null (expecting 'u')")
VELKOR_JSON_LIT_STATE(StateNu, 'l', StateNul, "in literal null (expecting 'l')")
VELKOR_JSON_LIT_STATE(StateNul, 'l', StateEndValue, "in literal null (expecting 'l')")
#undef VELKOR_JSON_LIT_STATE

struct ScannerPool {
  // Guards free, which holds idle scanners only; one in use belongs to its caller.
  std::mutex mu;
  std::vector<std::unique_ptr<Scanner>> free;
};
ScannerPool& Pool() {
  // Allocated once and not destroyed, so the pool remains usable while other static objects are
  // torn down at exit.
  static ScannerPool* pool = new ScannerPool();
  return *pool;
}

}  // namespace

int StateBeginValue(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  switch (c) {
    case '{':
      // The state is set before the push, because a push beyond the depth limit calls SetError,
      // whose StateError must be the one that remains.
      s.step = StateBeginStringOrEmpty;
      return s.PushParseState(c, Scanner::kParseObjectKey, kScanBeginObject);
    case '[':
      s.step = StateBeginValueOrEmpty;
      return s.PushParseState(c, Scanner::kParseArrayValue, kScanBeginArray);
    case '"':
      s.step = StateInString;
      return kScanBeginLiteral;
    case '-':
      s.step = StateNeg;
      return kScanBeginLiteral;
    case '0':
      s.step = State0;
      return kScanBeginLiteral;
    case 't':
      s.step = StateT;
      return kScanBeginLiteral;
    case 'f':
      s.step = StateF;
      return kScanBeginLiteral;
    case 'n':
      s.step = StateN;
      return kScanBeginLiteral;
  }
  if (c >= '1' && c <= '9') {
    s.step = State1;
    return kScanBeginLiteral;
  }
  return s.SetError(c, "looking for beginning of value");
}

int StateInString(Scanner& s, unsigned char c) {
  if (c == '"') {
    s.step = StateEndValue;
    return kScanContinue;
  }
  if (c == '\\') {
    s.step = StateInStringEsc;
    return kScanContinue;
  }
  // Control bytes must be written as escapes. Bytes from 0x80 up pass without a check, so
  // malformed UTF-8 is not an error at this level.
  if (c < 0x20) return s.SetError(c, "in string literal");
  return kScanContinue;
}

Error NewSyntaxError(std::string msg, int64_t offset) {
  return Error(std::make_shared<SyntaxError>(std::move(msg), offset));
}

// Leaves bytes alone, so offsets keep counting when one scanner reads several values in a row;
// NewScanner is what sets it to zero.
void Scanner::Reset() {
  step = StateBeginValue;
  parseState.clear();
  err = Error();
  endTop = false;
  maxDepth = 0;
}

int Scanner::Eof() {
  if (err) return kScanError;
  if (endTop) return kScanEnd;
  // A space ends a pending number: for "12" it moves State1 through StateEndValue and sets endTop.
  // Inside an open string or array endTop stays false. For "tru" the space itself is the error,
  // and that more exact message is kept.
  step(*this, ' ');
  if (endTop) return kScanEnd;
  if (!err) err = NewSyntaxError("unexpected end of JSON input", bytes);
  return kScanError;
}

int Scanner::PushParseState(unsigned char c, uint8_t state, int success) {
  parseState.push_back(state);
  // Records the deepest level since the last Reset; popping does not lower it.
  if (parseState.size() > maxDepth) maxDepth = parseState.size();
  // A depth equal to the limit is still accepted, and the next level is the first to fail.
  if (parseState.size() <= static_cast<size_t>(kMaxNestingDepth)) return success;
  return SetError(c, "exceeded max depth");
}

void Scanner::PopParseState() {
  parseState.pop_back();
  if (parseState.empty()) {
    step = StateEndTop;
    // A top-level object or array is complete at its closing bracket, without waiting for another
    // byte as a number must.
    endTop = true;
  } else {
    step = StateEndValue;
  }
}

int Scanner::SetError(unsigned char c, std::string_view context) {
  step = StateError;
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += ' ';
  msg += context;
  err = NewSyntaxError(std::move(msg), bytes);
  return kScanError;
}

Scanner* NewScanner() {
  auto& pool = Pool();
  Scanner* s = nullptr;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      // Ownership leaves the pool here, and the raw pointer is the caller's until it is given back
      // through FreeScanner.
      s = pool.free.back().release();
      pool.free.pop_back();
    }
  }
  if (s == nullptr) s = new Scanner();
  s->bytes = 0;
  s->Reset();
  return s;
}

void FreeScanner(Scanner* s) {
  // One deep document must not keep a large stack alive in the pool.
  if (s->parseState.capacity() > 1024) std::vector<uint8_t>().swap(s->parseState);
  // Drops the error so that an idle scanner does not hold on to it. Callers must therefore copy
  // err before freeing, as AppendCompact and AppendIndent do.
  s->err = Error();
  auto& pool = Pool();
  std::lock_guard lock(pool.mu);
  // At most 64 idle scanners are kept; a burst beyond that is deleted.
  if (pool.free.size() < 64) {
    pool.free.emplace_back(s);
  } else {
    delete s;
  }
}

Error CheckValid(std::string_view data, Scanner& scan) {
  scan.Reset();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (size_t i = 0; i < n; i++) {
    // Plain string bytes change no state: take them in one run.
    if (scan.step == StateInString) {
      // The run's condition must mirror StateInString: it may skip only bytes that leave the state
      // unchanged. The byte that ends the run goes through step as usual, and running out of data
      // inside the string is left for Eof to report.
      size_t j = i;
      while (j < n && p[j] >= 0x20 && p[j] != '"' && p[j] != '\\') j++;
      scan.bytes += static_cast<int64_t>(j - i);
      i = j;
      if (i == n) break;
    }
    // Counted before the step, so an error offset includes the offending byte: in "[x" a fresh
    // scanner reports 2.
    scan.bytes++;
    if (scan.step(scan, p[i]) == kScanError) return scan.err;
  }
  if (scan.Eof() == kScanError) return scan.err;
  return Error();
}

bool Valid(std::string_view data) {
  Scanner* s = NewScanner();
  bool ok = !CheckValid(data, *s);
  FreeScanner(s);
  return ok;
}

// Shows a single byte as a quoted character for messages, even if it was part of a longer UTF-8
// sequence.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  if (c < 0x80) {
    AppendAsciiEscaped(out, c);
  } else if (c < 0xa1 || c == 0xad) {
    // C1 controls, the no-break space and the soft hyphen are not printable.
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    // Treats the byte as the code point of the same value and writes it as two UTF-8 bytes: 0xe9
    // becomes 0xc3 0xa9.
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  out += '\'';
  return out;
}

// Copies src in runs, where start marks the first byte not yet written, and flushes a run whenever
// a byte is dropped or replaced. On error dst is cut back to its former length. src must not point
// into dst, since growing dst can move its buffer.
Error AppendCompact(std::string& dst, std::string_view src, bool escape) {
  size_t orig = dst.size();
  Scanner* scan = NewScanner();
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size();
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (escape && (c == '<' || c == '>' || c == '&')) {
      if (start < i) dst.append(src.data() + start, i - start);
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xf];
      start = i + 1;
    }
    // Matches the UTF-8 form of U+2028 and U+2029, whose last bytes 0xa8 and 0xa9 differ only in
    // the lowest bit. The low four bits, 8 or 9, supply the final digit. The loop still feeds the
    // other two bytes to the scanner, while start already lies past them.
    if (escape && c == 0xe2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] & ~1u) == 0xa8) {
      if (start < i) dst.append(src.data() + start, i - start);
      dst += "\\u202";
      dst += kHex[p[i + 2] & 0xf];
      start = i + 3;
    }
    int v = scan->step(*scan, c);
    // Relies on the numeric order of the scan codes: a byte whose code is kScanSkipSpace or higher
    // is left out of the output.
    if (v >= kScanSkipSpace) {
      if (v == kScanError) break;
      if (start < i) dst.append(src.data() + start, i - start);
      start = i + 1;
    }
  }
  // Catches both the break above and input that stops too early, since Eof returns kScanError
  // whenever err is set.
  if (scan->Eof() == kScanError) {
    Error err = scan->err;
    FreeScanner(scan);
    dst.resize(orig);
    return err;
  }
  FreeScanner(scan);
  if (start < n) dst.append(src.data() + start, n - start);
  return Error();
}

namespace {
// The prefix is written only after a line break, so the first line of the output carries none.
void AppendNewline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  dst += '\n';
  dst += prefix;
  for (int i = 0; i < depth; i++) dst += indent;
}
}  // namespace

Error AppendIndent(std::string& dst, std::string_view src, std::string_view prefix,
                   std::string_view indent) {
  size_t orig = dst.size();
  Scanner* scan = NewScanner();
  bool need_indent = false;
  int depth = 0;
  for (unsigned char c : src) {
    scan->bytes++;
    int v = scan->step(*scan, c);
    if (v == kScanSkipSpace) continue;
    if (v == kScanError) break;
    // The break after an opening bracket waits for the next token. With "[1]", '[' only sets the
    // flag, the 1 raises depth to 1 and starts a new line, and ']' brings depth back to 0 on a
    // line of its own.
    if (need_indent && v != kScanEndObject && v != kScanEndArray) {
      need_indent = false;
      depth++;
      AppendNewline(dst, prefix, indent, depth);
    }
    // Bytes within a literal are copied before the switch looks at them, so a comma or brace
    // inside a string is not taken for structure.
    if (v == kScanContinue) {
      dst += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        dst += static_cast<char>(c);
        break;
      case ',':
        dst += ',';
        AppendNewline(dst, prefix, indent, depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty container stays on one line
        } else {
          depth--;
          AppendNewline(dst, prefix, indent, depth);
        }
        dst += static_cast<char>(c);
        break;
      // Takes the first byte of each literal. Space after the top-level value also lands here,
      // because its code is kScanEnd, and is therefore kept.
      default:
        dst += static_cast<char>(c);
    }
  }
  if (scan->Eof() == kScanError) {
    Error err = scan->err;
    FreeScanner(scan);
    dst.resize(orig);
    return err;
  }
  FreeScanner(scan);
  return Error();
}

// Replaces bytes without running the scanner, so src should already be valid JSON, where these
// characters occur only inside strings. Nothing is reported if it is not.
void AppendHTMLEscape(std::string& dst, std::string_view src) {
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size();
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c == '<' || c == '>' || c == '&') {
      dst.append(src.data() + start, i - start);
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xf];
      start = i + 1;
    }
    if (c == 0xe2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] & ~1u) == 0xa8) {
      dst.append(src.data() + start, i - start);
      dst += "\\u202";
      dst += kHex[p[i + 2] & 0xf];
      start = i + 3;
    }
  }
  dst.append(src.data() + start, n - start);
}

Error Compact(std::string& dst, std::string_view src) { return AppendCompact(dst, src, false); }
Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  return AppendIndent(dst, src, prefix, indent);
}
void HTMLEscape(std::string& dst, std::string_view src) { AppendHTMLEscape(dst, src); }

}  // namespace velkor::json

#include "common/io/io.h"

#include "common/exceptions/exceptions.h"

namespace velkor::common::io {

using exceptions::ErrEOF;
using exceptions::ErrShortBuffer;
using exceptions::ErrShortWrite;
using exceptions::ErrUnexpectedEOF;

IoResult ReadAtLeast(Reader& r, Bytes dst, size_t min) {
  if (dst.size() < min) return {0, ErrShortBuffer()};
  size_t n = 0;
  Error err;
  // A reader that keeps returning 0 without an error would spin here; the
  // platform rule is the same, and every reader of ours reports progress or
  // an error.
  while (n < min && !err) {
    IoResult r1 = r.Read(dst.subspan(n));
    n += r1.n;
    err = r1.err;
  }
  if (n >= min) {
    err = Error();
  } else if (n > 0 && exceptions::Is(err, ErrEOF())) {
    err = ErrUnexpectedEOF();
  }
  return {n, err};
}

IoResult ReadFull(Reader& r, Bytes dst) { return ReadAtLeast(r, dst, dst.size()); }

IoResult WriteAll(Writer& w, ConstBytes src) {
  IoResult res = w.Write(src);
  if (!res.err && res.n < src.size()) res.err = ErrShortWrite();
  return res;
}

}  // namespace velkor::common::io

// Systematic Reed-Solomon erasure coder over GF(2^8) for D data and P parity
// shards. The encoding matrix is the S x D Vandermonde matrix (row r holds
// r^0 ... r^(D-1)) times the inverse of its top D x D square, so its top
// rows are the identity and any D rows are invertible. Both ends of a pipe
// must build the same matrix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "transport/vrn/fec/gf.h"

namespace velkor::transport::vrn::fec {

class ReedSolomon {
 public:
  // Fails unless data > 0, parity > 0 and data + parity <= 256.
  static Result<std::unique_ptr<ReedSolomon>> New(int data, int parity, Kernel kernel = BestKernel());

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  int TotalShards() const { return data_ + parity_; }

  // shards: TotalShards() ranges of one length; fills the parity ones from
  // the data ones.
  Error Encode(std::span<const common::io::Bytes> shards) const;

  // Rebuilds, in place, the data shards whose present flag is 0 from any
  // DataShards() present shards. Present ranges and missing data ranges
  // must have one length; missing parity ranges are not touched. Fails when fewer than DataShards() are present.
  Error ReconstructData(std::span<const common::io::Bytes> shards, std::span<const uint8_t> present) const;

  // Row r of the encoding matrix (for tests).
  std::span<const uint8_t> Row(int r) const { return {&matrix_[static_cast<size_t>(r) * data_], static_cast<size_t>(data_)}; }

 private:
  ReedSolomon(int data, int parity, Kernel kernel);
  // dst = sum over k of coef[k] * src[k].
  void Combine(uint8_t* dst, std::span<const uint8_t> coef, std::span<const uint8_t* const> src, size_t n) const;

  int data_;
  int parity_;
  const gf::Kernels& kernels_;
  std::vector<uint8_t> matrix_;  // TotalShards() x DataShards(), row-major
};

// Inverts the n x n matrix m in place; false when it is singular.
bool InvertMatrix(std::vector<uint8_t>& m, int n);

}  // namespace velkor::transport::vrn::fec

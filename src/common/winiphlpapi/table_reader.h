// Reads one extended table through a table call: ask for the size, then
// read, again with the new size for as long as the table keeps growing.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "common/winiphlpapi/iphlpapi_sys.h"

namespace velkor::common::winiphlpapi {

template <class Row>
Result<std::vector<Row>> ReadExtendedTable(ExtendedTableFunc fn, std::string_view name, uint32_t af,
                                           uint32_t table_class) {
  uint32_t size = 0;
  uint32_t code = fn(nullptr, &size, false, af, table_class, 0);
  if (code == winerror::kErrorSuccess) return std::vector<Row>{};
  std::vector<uint8_t> buf;
  while (code == winerror::kErrorInsufficientBuffer) {
    buf.assign(size, 0);
    code = fn(buf.data(), &size, false, af, table_class, 0);
  }
  if (code != winerror::kErrorSuccess) return exceptions::Cause(winerror::WinError(code), name);
  uint32_t count = 0;
  if (buf.size() >= 4) std::memcpy(&count, buf.data(), 4);
  // Never trust the count beyond what the buffer holds.
  size_t fits = buf.size() >= 4 ? (buf.size() - 4) / sizeof(Row) : 0;
  std::vector<Row> rows(std::min<size_t>(count, fits));
  if (!rows.empty()) std::memcpy(rows.data(), buf.data() + 4, rows.size() * sizeof(Row));
  return rows;
}

}  // namespace velkor::common::winiphlpapi

// Builders of buffer lists for tests and the fuzz target: multi-buffer lists,
// buffers over several descriptors, offsets into the first descriptor, list
// flags, unmappable descriptors. The builder owns everything it made.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lwf/ndis/types.h"

namespace velkor::lwf::ndis {

using Mac = std::array<uint8_t, 6>;

// An Ethernet frame: header, then `payload` bytes counting up from `fill`.
std::vector<uint8_t> EthernetFrame(const Mac& dst, const Mac& src, uint16_t type, size_t payload, uint8_t fill = 0);

struct BufferShape {
  std::vector<uint32_t> splits;  // sizes of the descriptors before the last
  uint32_t offset = 0;           // unused bytes before the data in the first descriptor
  bool unmappable = false;       // the first descriptor cannot be mapped
};

class TestLists {
 public:
  // One list with a net buffer per frame.
  NET_BUFFER_LIST* Make(const std::vector<std::vector<uint8_t>>& frames, uint32_t flags = 0,
                        const BufferShape& shape = {});
  // A list without any net buffer.
  NET_BUFFER_LIST* Empty(uint32_t flags = 0);

  static NET_BUFFER_LIST* Chain(std::initializer_list<NET_BUFFER_LIST*> lists);
  // The data a net buffer describes.
  static std::vector<uint8_t> Data(const NET_BUFFER* nb);
  static std::vector<std::vector<uint8_t>> Frames(const NET_BUFFER_LIST* l);

 private:
  std::deque<std::unique_ptr<NET_BUFFER_LIST>> lists_;
  std::deque<std::unique_ptr<NET_BUFFER>> nbs_;
  std::deque<std::unique_ptr<MDL>> mdls_;
  std::deque<std::vector<uint8_t>> data_;
};

}  // namespace velkor::lwf::ndis

/*
 * Builds Ethernet frames and buffer lists in memory and reads the frames back out of them. Make
 * copies the frame bytes into its own storage and links descriptors, net buffers and the list
 * through tail pointers; Data and Frames follow the same links to recover the bytes. Ownership
 * stays in the builder's deques, so the raw pointers it hands out are valid as long as the builder
 * lives.
 */
#include "lwf/ndis/test_lists.h"

#include <algorithm>
#include <cstring>

namespace velkor::lwf::ndis {

std::vector<uint8_t> EthernetFrame(const Mac& dst, const Mac& src, uint16_t type, size_t payload, uint8_t fill) {
  std::vector<uint8_t> f(14 + payload);
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  for (size_t i = 0; i < payload; i++) f[14 + i] = uint8_t(fill + i);
  return f;
}

NET_BUFFER_LIST* TestLists::Make(const std::vector<std::vector<uint8_t>>& frames, uint32_t flags,
                                 const BufferShape& shape) {
  auto* l = lists_.emplace_back(std::make_unique<NET_BUFFER_LIST>()).get();
  l->Flags = flags;
  NET_BUFFER** tail = &l->FirstNetBuffer;
  for (const auto& f : frames) {
    auto* nb = nbs_.emplace_back(std::make_unique<NET_BUFFER>()).get();
    MDL** mtail = &nb->MdlChain;
    size_t pos = 0;
    bool first = true;
    std::vector<uint32_t> sizes = shape.splits;
    for (size_t i = 0; i <= sizes.size(); i++) {
      // A 60-byte frame with splits {14, 20} and offset 2 gives descriptors of 16, 20 and 26
      // bytes: the offset enlarges the first one, and the extra last round takes what is left.
      size_t n = i < sizes.size() ? std::min<size_t>(sizes[i], f.size() - pos) : f.size() - pos;
      uint32_t off = first ? shape.offset : 0;
      auto& d = data_.emplace_back(off + n);
      if (n != 0) std::memcpy(d.data() + off, f.data() + pos, n);
      auto* m = mdls_.emplace_back(std::make_unique<MDL>()).get();
      m->MappedSystemVa = d.data();
      m->ByteCount = uint32_t(off + n);
      m->Unmappable = first && shape.unmappable;
      *mtail = m;
      mtail = &m->Next;
      pos += n;
      first = false;
      // Splits that would come out empty are skipped, except that a frame used up exactly by the
      // last split still gets a closing descriptor of zero bytes.
      if (pos == f.size() && i + 1 < sizes.size()) break;
    }
    nb->CurrentMdl = nb->MdlChain;
    nb->CurrentMdlOffset = shape.offset;
    nb->DataOffset = shape.offset;
    nb->DataLength = uint32_t(f.size());
    *tail = nb;
    tail = &nb->Next;
  }
  return l;
}

NET_BUFFER_LIST* TestLists::Empty(uint32_t flags) {
  auto* l = lists_.emplace_back(std::make_unique<NET_BUFFER_LIST>()).get();
  l->Flags = flags;
  return l;
}

NET_BUFFER_LIST* TestLists::Chain(std::initializer_list<NET_BUFFER_LIST*> lists) {
  NET_BUFFER_LIST* head = nullptr;
  NET_BUFFER_LIST** tail = &head;
  for (auto* l : lists) {
    // Overwrites an earlier link, so a list can be chained again.
    l->Next = nullptr;
    *tail = l;
    tail = &l->Next;
  }
  return head;
}

std::vector<uint8_t> TestLists::Data(const NET_BUFFER* nb) {
  std::vector<uint8_t> out;
  uint32_t left = nb->DataLength, off = nb->CurrentMdlOffset;
  for (const MDL* m = nb->CurrentMdl; m != nullptr && left > 0; m = m->Next) {
    // The offset applies to the first descriptor; a chain shorter than DataLength yields fewer
    // bytes.
    uint32_t n = std::min(left, m->ByteCount > off ? m->ByteCount - off : 0);
    out.insert(out.end(), m->MappedSystemVa + off, m->MappedSystemVa + off + n);
    left -= n;
    off = 0;
  }
  return out;
}

std::vector<std::vector<uint8_t>> TestLists::Frames(const NET_BUFFER_LIST* l) {
  std::vector<std::vector<uint8_t>> out;
  for (const NET_BUFFER* nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) out.push_back(Data(nb));
  return out;
}

}  // namespace velkor::lwf::ndis

#include "package/message_builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "package/sink.hpp"
#include "support/arena.hpp"
#include "support/pages.hpp"

namespace brelvane::wire {

namespace {

constexpr std::uint32_t bytes_per_word = sizeof(Word);

constexpr Word encode_pointer(std::uint32_t kind, std::uint32_t offset_words, std::uint32_t upper) {
  return (Word{upper} << 32) | (Word{offset_words} << 2) | kind;
}

// Every segment but the first (1,024 words) is mapped: see add_segment.
constexpr std::size_t mapped_segment_bytes = std::size_t{16} << 10;
// How far ahead of its last object a mapped segment's pages are populated, in one call: as far as
// the segment's buffer has grown already, from one page to 64 KiB. A segment that holds little
// besides referenced blobs stays small, and a busy one takes a call per 16 pages.
constexpr std::uint32_t page_words = page_bytes / sizeof(Word);
constexpr std::uint32_t min_populated_ahead_words = page_words;
constexpr std::uint32_t max_populated_ahead_words = (std::uint32_t{64} << 10) / sizeof(Word);

constexpr std::uint64_t words_for_bytes(std::uint64_t bytes) { return (bytes + bytes_per_word - 1) / bytes_per_word; }

// A mapping of its own: past its first 2 MiB, a buffer that does fill up is on transparent huge
// pages.
std::unique_ptr<Word[], FreeWords> mapped_words(std::size_t bytes) {
  const MappedPages pages = map_huge_aligned(bytes, huge_page_bytes);
  return {reinterpret_cast<Word*>(pages.bytes.data()), FreeWords{FreeWords::From::mapping, pages}};
}

// From the blocks that the process keeps until it ends, which share huge pages.
std::unique_ptr<Word[], FreeWords> kept_words(std::size_t bytes) {
  return {reinterpret_cast<Word*>(block_until_exit(bytes).data()), FreeWords{FreeWords::From::kept_until_exit, {}}};
}

}  // namespace

void FreeWords::operator()(Word* words) const {
  switch (from) {
    case From::heap:
      std::free(words);
      break;
    case From::mapping:
      unmap_pages(pages);
      break;
    case From::kept_until_exit:
      break;
  }
}

MessageBuilder::MessageBuilder() {
  segments_.reserve(8);
  add_segment(1);
  segments_[0].used = 1;  // the root pointer
  segments_[0].stored = 1;
}

std::uint32_t MessageBuilder::add_segment(std::uint32_t min_words) {
  const std::uint32_t capacity = std::max(min_words, next_segment_words_);
  const std::size_t bytes = std::size_t{capacity} * sizeof(Word);
  std::unique_ptr<Word[], FreeWords> words;
  std::uint32_t populated = capacity;
  if (bytes >= mapped_segment_bytes) {
    // Fresh anonymous memory is already zero, and its untouched part costs nothing: a buffer holds
    // only the structure, often a small fraction of the segment's capacity once its blobs are
    // referenced. The pages are populated a chunk at a time just ahead of the objects (see
    // allocate) instead of faulting in one by one as the objects are written. Once the process
    // keeps its blocks until it ends, a segment smaller than a huge page shares one with its other
    // blocks; a larger one, mostly untouched when it holds referenced blobs, is mapped on its own.
    // A kept segment's huge page is backed whole by its first touch, and needs no populating.
    const bool kept = blocks_kept_until_exit() && bytes < huge_page_bytes;
    words = kept ? kept_words(bytes) : mapped_words(bytes);
    populated = kept ? capacity : 0;
  } else {
    // calloc: every word starts zero.
    words = std::unique_ptr<Word[], FreeWords>(static_cast<Word*>(std::calloc(capacity, sizeof(Word))));
    if (!words) throw std::bad_alloc();
  }
  segments_.push_back(Segment{std::move(words), capacity, 0, 0, populated, {}});
  next_segment_words_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{next_segment_words_} + capacity, max_next_segment_words));
  return static_cast<std::uint32_t>(segments_.size() - 1);
}

void MessageBuilder::populate_ahead(Segment& segment) {
  // Ends on a page boundary, so that the next call starts on one: a page is populated whole or
  // not at all.
  const std::uint32_t ahead = std::clamp(segment.stored, min_populated_ahead_words, max_populated_ahead_words);
  const std::uint64_t wanted = (std::uint64_t{segment.stored} + ahead + page_words - 1) / page_words * page_words;
  const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, segment.capacity));
  const std::span<Word> words(segment.words.get() + segment.populated, end - segment.populated);
  populate_for_writing(std::as_writable_bytes(words));
  segment.populated = end;
}

MessageBuilder::Placed MessageBuilder::allocate(PointerSlot slot, std::uint32_t words, std::uint32_t stored,
                                                std::uint32_t kind, std::uint32_t upper) {
  Segment& home = segments_[slot.segment];
  // A zero-word object needs no room: it sits at the end of the used part even of a full segment.
  if (words == 0 || home.capacity - home.used >= words) {
    const Placed placed{slot.segment, home.words.get() + home.stored, home.used};
    home.used += words;
    home.stored += stored;
    if (home.stored > home.populated) populate_ahead(home);
    // The object lies behind its pointer: objects are only ever appended to a segment.
    *slot.word = encode_pointer(kind, placed.index - (slot.index + 1), upper);
    return placed;
  }

  const std::uint64_t with_pad = std::uint64_t{words} + 1;
  auto target = static_cast<std::uint32_t>(
      std::ranges::find_if(segments_, [&](const Segment& s) { return s.capacity - s.used >= with_pad; }) -
      segments_.begin());
  if (target == segments_.size()) target = add_segment(static_cast<std::uint32_t>(with_pad));
  Segment& chosen = segments_[target];
  const std::uint32_t pad_index = chosen.used;
  Word* pad = chosen.words.get() + chosen.stored;
  chosen.used += static_cast<std::uint32_t>(with_pad);
  chosen.stored += 1 + stored;
  if (chosen.stored > chosen.populated) populate_ahead(chosen);
  *pad = encode_pointer(kind, 0, upper);
  // A single far pointer: landing-pad position in bits 3..31, segment id in the upper half.
  *slot.word = (Word{target} << 32) | (Word{pad_index} << 3) | pointer_kind::far;
  return {target, pad + 1, pad_index + 1};
}

MessageBuilder::Placed MessageBuilder::allocate_list(PointerSlot slot, std::uint32_t element_size, std::uint64_t count,
                                                     std::uint64_t words, std::uint64_t stored) {
  const auto upper = static_cast<std::uint32_t>(element_size | (count << 3));
  return allocate(slot, static_cast<std::uint32_t>(words), static_cast<std::uint32_t>(stored), pointer_kind::list,
                  upper);
}

StructBuilder MessageBuilder::init_root(StructSize size) {
  return init_struct(PointerSlot{this, 0, segments_[0].words.get(), 0}, size);
}

StructBuilder MessageBuilder::init_struct(PointerSlot slot, StructSize size) {
  Placed placed = allocate(slot, size.words(), size.words(), pointer_kind::structure, struct_sizes(size));
  return {this, placed.segment, placed.words, placed.index, size};
}

U32ListBuilder MessageBuilder::init_u32_list(PointerSlot slot, std::size_t count) {
  if (count > max_list_count) {
    too_large_ = true;
    return {};
  }
  const std::uint64_t words = words_for_bytes(std::uint64_t{count} * 4);
  Placed placed = allocate_list(slot, element_size::four_bytes, count, words, words);
  return {reinterpret_cast<std::byte*>(placed.words), static_cast<std::uint32_t>(count)};
}

void MessageBuilder::set_bytes(PointerSlot slot, const void* bytes, std::size_t size, std::size_t count) {
  if (count > max_list_count) {
    too_large_ = true;
    return;
  }
  const std::uint64_t words = words_for_bytes(count);
  Placed placed = allocate_list(slot, element_size::byte, count, words, words);
  if (size != 0) std::memcpy(placed.words, bytes, size);
}

void MessageBuilder::set_text(PointerSlot slot, std::string_view text) {
  // The NUL is already there: new words are zero.
  set_bytes(slot, text.data(), text.size(), text.size() + 1);
}

void MessageBuilder::set_data(PointerSlot slot, std::span<const std::byte> bytes) {
  if (bytes.size() <= max_copied_data_bytes) return set_bytes(slot, bytes.data(), bytes.size(), bytes.size());
  if (bytes.size() > max_list_count) {
    too_large_ = true;
    return;
  }
  // The partial last word is copied: the rest of it is the padding, and the blob then adds one
  // buffer to the write rather than two.
  const std::size_t whole = bytes.size() - bytes.size() % bytes_per_word;
  const std::size_t tail = bytes.size() - whole;
  const Placed placed =
      allocate_list(slot, element_size::byte, bytes.size(), words_for_bytes(bytes.size()), tail != 0 ? 1 : 0);
  if (tail != 0) std::memcpy(placed.words, bytes.data() + whole, tail);
  Segment& segment = segments_[placed.segment];
  segment.blobs.push_back(
      Blob{static_cast<std::uint32_t>(placed.words - segment.words.get()), bytes.data(), whole, nullptr, 0});
  ++blob_count_;
}

void MessageBuilder::set_produced(PointerSlot slot, const BytesProducer& producer, std::uint64_t key,
                                  std::size_t size) {
  if (size > max_list_count) {
    too_large_ = true;
    return;
  }
  const std::uint64_t words = words_for_bytes(size);
  if (size <= max_copied_data_bytes) {
    // Made in place, into zero words: the padding is zero already.
    const Placed placed = allocate_list(slot, element_size::byte, size, words, words);
    auto made = producer.produce(key, {reinterpret_cast<std::byte*>(placed.words), size});
    if (!made && !production_failure_) production_failure_ = std::move(made.error());
    return;
  }
  // None of its words is in the buffer: the whole blob, padding included, is made when written.
  const Placed placed = allocate_list(slot, element_size::byte, size, words, 0);
  Segment& segment = segments_[placed.segment];
  segment.blobs.push_back(
      Blob{static_cast<std::uint32_t>(placed.words - segment.words.get()), nullptr, size, &producer, key});
  ++blob_count_;
}

namespace {

// Where produced blobs are made while a message is written: they wait there, with the buffers
// before them, until it fills and everything is handed to the sink. Small enough to stay in the
// processor's second-level cache, so that the bytes are still there when the kernel copies them.
class Staging {
 public:
  static constexpr std::size_t capacity = std::size_t{512} << 10;

  // Room for `size` bytes; empty when the buffers must be handed over first.
  std::span<std::byte> take(std::size_t size) {
    if (!arena_ || arena_->bytes().size() < size) {
      if (used_ != 0) return {};
      arena_.emplace(std::max(capacity, size));
    }
    if (arena_->bytes().size() - used_ < size) return {};
    const std::span<std::byte> room = arena_->bytes().subspan(used_, size);
    used_ += size;
    return room;
  }
  // Everything taken has been handed over.
  void reuse() { used_ = 0; }

 private:
  std::optional<Arena> arena_;
  std::size_t used_ = 0;
};

}  // namespace

std::expected<void, std::string> MessageBuilder::write(std::span<const std::byte> head, ByteSink& output) const {
  // Per blob at most a run of words before it and the blob.
  std::vector<std::span<const std::byte>> buffers;
  buffers.reserve(1 + segments_.size() + 2 * blob_count_);
  buffers.push_back(head);
  Staging staging;
  const auto hand_over = [&]() -> std::expected<void, std::string> {
    if (auto written = output.write(buffers); !written) return std::unexpected(written.error().message());
    buffers.clear();
    staging.reuse();
    return {};
  };
  for (const Segment& s : segments_) {
    const auto* words = reinterpret_cast<const std::byte*>(s.words.get());
    std::size_t done = 0;  // bytes of `words` handed over
    for (const Blob& blob : s.blobs) {
      const std::size_t at = std::size_t{blob.at} * bytes_per_word;
      if (at != done) buffers.emplace_back(words + done, at - done);
      done = at;
      if (blob.producer == nullptr) {
        buffers.emplace_back(blob.data, blob.size);
        continue;
      }
      const std::size_t padded = words_for_bytes(blob.size) * bytes_per_word;
      std::span<std::byte> room = staging.take(padded);
      if (room.empty()) {
        if (auto handed = hand_over(); !handed) return handed;
        room = staging.take(padded);
      }
      if (auto made = blob.producer->produce(blob.key, room.first(blob.size)); !made) return made;
      std::ranges::fill(room.subspan(blob.size), std::byte{0});
      buffers.push_back(room);
    }
    const std::size_t end = std::size_t{s.stored} * bytes_per_word;
    if (end != done) buffers.emplace_back(words + done, end - done);
  }
  return hand_over();
}

std::vector<std::uint32_t> MessageBuilder::segment_table() const {
  std::vector<std::uint32_t> table;
  table.reserve(segments_.size() + 2);
  table.push_back(static_cast<std::uint32_t>(segments_.size() - 1));
  for (const Segment& s : segments_) table.push_back(s.used);
  if (table.size() % 2 != 0) table.push_back(0);
  return table;
}

}  // namespace brelvane::wire

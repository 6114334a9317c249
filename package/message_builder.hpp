#pragma once
// A Cap'n Proto message builder whose allocation rules are fixed, so that a message's bytes depend
// only on the order in which its objects are created. Objects go to the end of the segment that
// holds their pointer; one that does not fit goes, behind a landing pad, to the first segment with
// room counting from segment 0, else to a new segment (1024 words first, then the next size, which
// grows by each new segment's capacity up to 2^29 words). Every object is allocated once and never
// moved; a segment is one zeroed buffer allocated once with its final capacity.
//
// Data blobs longer than `max_copied_data_bytes` are not copied: their words are counted in their
// segment exactly as if they were (so every pointer, offset and segment size is the same), but the
// segment's buffer keeps only the structure around them and each blob's last, partial word (its
// tail bytes and the zero padding), and the writer hands the caller's whole words to the sink in
// their place. The message holds only structure in memory; the blob's bytes must outlive it.
// Produced blobs (package/produced_bytes.hpp) of that length are made only as the message is
// written, into a staging buffer that is handed to the sink and reused whenever it fills; shorter
// ones are made in place when they are set.
//
// The official builder cannot serve here: for an object that does not fit its pointer's segment it
// only considers its most recent segment, and it grows segments 1024, 1024, 2048, ... words, so the
// same content would land elsewhere and the bytes would differ.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/produced_bytes.hpp"
#include "support/assert.hpp"
#include "support/pages.hpp"

namespace brelvane {
class ByteSink;
}

namespace brelvane::wire {

static_assert(std::endian::native == std::endian::little, "words are written in host order");

using Word = std::uint64_t;

inline constexpr std::uint32_t first_segment_words = 1024;
inline constexpr std::uint32_t max_next_segment_words = std::uint32_t{1} << 29;
// Element and word counts of list pointers have 29 bits.
inline constexpr std::uint64_t max_list_count = (std::uint64_t{1} << 29) - 1;

struct StructSize {
  std::uint16_t data_words;
  std::uint16_t pointers;
  constexpr std::uint32_t words() const { return std::uint32_t{data_words} + pointers; }
};

class MessageBuilder;

// Blobs of at most this many bytes are copied into their segment: a few words cost less to copy
// than the two extra buffers that a referenced blob adds to the write.
inline constexpr std::size_t max_copied_data_bytes = 256;

// A pointer word inside the message, with the segment that holds it and its index there (which
// counts the words of the referenced blobs before it).
struct PointerSlot {
  MessageBuilder* message;
  std::uint32_t segment;
  Word* word;
  std::uint32_t index;
};

// A struct allocated in the message: data words followed by pointer words.
class StructBuilder {
 public:
  // `words` is the struct in its segment's buffer, `index` its first word's index in the segment.
  StructBuilder(MessageBuilder* message, std::uint32_t segment, Word* words, std::uint32_t index, StructSize size)
      : message_(message), segment_(segment), words_(words), index_(index), size_(size) {}

  void set_u32(std::uint32_t byte_offset, std::uint32_t value) const { store(byte_offset, value); }
  void set_u64(std::uint32_t byte_offset, std::uint64_t value) const { store(byte_offset, value); }
  PointerSlot pointer(std::uint16_t pointer) const {
    const std::uint32_t at = std::uint32_t{size_.data_words} + pointer;
    return {message_, segment_, words_ + at, index_ + at};
  }
  MessageBuilder& message() const { return *message_; }

 private:
  template <class T>
  void store(std::uint32_t byte_offset, T value) const {
    std::memcpy(reinterpret_cast<std::byte*>(words_) + byte_offset, &value, sizeof value);
  }

  MessageBuilder* message_;
  std::uint32_t segment_;
  Word* words_;
  std::uint32_t index_;
  StructSize size_;
};

// The elements of an inline-composite list, seen through the typed view `View`.
template <class View>
class StructListBuilder {
 public:
  StructListBuilder() = default;
  StructListBuilder(MessageBuilder* message, std::uint32_t segment, Word* first, std::uint32_t first_index,
                    std::uint32_t count)
      : message_(message), segment_(segment), first_(first), first_index_(first_index), count_(count) {}

  // Zero when the list could not be encoded (see MessageBuilder::too_large).
  std::uint32_t size() const { return count_; }
  View operator[](std::uint32_t index) const {
    BRELVANE_ASSERT(index < count_, "an element of the list");
    // The list fits its segment, whose word indices are below 2^32.
    const auto offset = static_cast<std::uint32_t>(std::size_t{index} * View::size.words());
    return View(StructBuilder(message_, segment_, first_ + offset, first_index_ + offset, View::size));
  }

 private:
  MessageBuilder* message_ = nullptr;
  std::uint32_t segment_ = 0;
  Word* first_ = nullptr;
  std::uint32_t first_index_ = 0;
  std::uint32_t count_ = 0;
};

class U32ListBuilder {
 public:
  U32ListBuilder() = default;
  U32ListBuilder(std::byte* elements, std::uint32_t count) : elements_(elements), count_(count) {}

  std::uint32_t size() const { return count_; }
  void set(std::uint32_t index, std::uint32_t value) const {
    BRELVANE_ASSERT(index < count_, "an element of the list");
    std::memcpy(elements_ + std::size_t{index} * sizeof value, &value, sizeof value);
  }

 private:
  std::byte* elements_ = nullptr;
  std::uint32_t count_ = 0;
};

// Releases a segment's buffer: a calloc block, or pages of the page allocator, which keeps them
// if the process keeps its blocks until it ends; a block kept until then needs nothing.
struct FreeWords {
  enum class From { heap, mapping, kept_until_exit };
  From from = From::heap;
  MappedPages pages;
  void operator()(Word* words) const;
};

class MessageBuilder {
 public:
  MessageBuilder();

  // Allocates the root struct; the root pointer takes word 0 of segment 0.
  StructBuilder init_root(StructSize size);

  StructBuilder init_struct(PointerSlot slot, StructSize size);
  template <class View>
  StructListBuilder<View> init_struct_list(PointerSlot slot, std::size_t count);
  U32ListBuilder init_u32_list(PointerSlot slot, std::size_t count);
  // A byte list of the text's bytes and a NUL.
  void set_text(PointerSlot slot, std::string_view text);
  // A byte list of the bytes, without terminator. A blob longer than `max_copied_data_bytes` is
  // referenced, not copied: its bytes must stay unchanged until the message has been written.
  void set_data(PointerSlot slot, std::span<const std::byte> bytes);
  // The same for `size` bytes that `producer` makes for `key`; it must outlive the message.
  void set_produced(PointerSlot slot, const BytesProducer& producer, std::uint64_t key, std::size_t size);

  // True once a list was asked for that its pointer cannot describe (more than 2^29 - 1 elements or
  // words); that list was left unallocated and its slot null, so the message must not be written.
  bool too_large() const { return too_large_; }
  // The first failure of a producer that made a blob in place, if any: the message must not be
  // written then either.
  const std::optional<std::string>& production_failure() const { return production_failure_; }

  std::uint32_t segment_count() const { return static_cast<std::uint32_t>(segments_.size()); }
  // Writes `head` (the stream framing's segment table), then the used words of every segment, in
  // order: runs of the segments' own words interleaved with the referenced blobs and the produced
  // ones, each padded with zeros to a whole word. Fails with the sink's or a producer's text;
  // what was handed to the sink before stays written.
  std::expected<void, std::string> write(std::span<const std::byte> head, ByteSink& output) const;
  // The stream framing's segment table: count - 1, each segment's word count, padding to a word.
  std::vector<std::uint32_t> segment_table() const;

 private:
  // A blob whose words are not in the buffer: they go between its first `at` words and the rest.
  // Referenced: `size` bytes at `data`, its whole words (its partial last word is in the buffer).
  // Produced: `producer` makes its `size` bytes for `key`, and zeros pad them to a whole word.
  struct Blob {
    std::uint32_t at;
    const std::byte* data;
    std::size_t size;
    const BytesProducer* producer;
    std::uint64_t key;
  };
  struct Segment {
    std::unique_ptr<Word[], FreeWords> words;
    std::uint32_t capacity;
    std::uint32_t used;       // words of the segment, referenced blobs included
    std::uint32_t stored;     // words in `words`: the used ones less the referenced blobs'
    std::uint32_t populated;  // words of `words` whose pages are backed already
    std::vector<Blob> blobs;  // in the segment's order
  };
  // An object's place: its segment, its words in the segment's buffer and its index there.
  struct Placed {
    std::uint32_t segment;
    Word* words;
    std::uint32_t index;
  };

  std::uint32_t add_segment(std::uint32_t min_words);
  // Backs the pages of `segment` from its populated words to a chunk past its stored ones.
  void populate_ahead(Segment& segment);
  // Finds `words` zero words for the object that `slot` will point at and sets the slot: a near
  // pointer when the object lands in the slot's segment, else a far pointer to a landing pad that
  // holds the near pointer and is followed by the object. `kind` and `upper` are the pointer's
  // type bits and its upper half. Only the object's last `stored` words take room in the buffer:
  // all of them, or for a referenced blob its partial last word if any. `words` points there.
  Placed allocate(PointerSlot slot, std::uint32_t words, std::uint32_t stored, std::uint32_t kind, std::uint32_t upper);
  // Sets `slot` to a list of `count` elements of `element_size` that fill `words` words, the last
  // `stored` of them in the buffer.
  Placed allocate_list(PointerSlot slot, std::uint32_t element_size, std::uint64_t count, std::uint64_t words,
                       std::uint64_t stored);
  void set_bytes(PointerSlot slot, const void* bytes, std::size_t size, std::size_t count);

  std::vector<Segment> segments_;
  std::size_t blob_count_ = 0;
  std::uint32_t next_segment_words_ = first_segment_words;
  bool too_large_ = false;
  std::optional<std::string> production_failure_;
};

namespace pointer_kind {
inline constexpr std::uint32_t structure = 0;
inline constexpr std::uint32_t list = 1;
inline constexpr std::uint32_t far = 2;
}  // namespace pointer_kind

namespace element_size {
inline constexpr std::uint32_t byte = 2;
inline constexpr std::uint32_t four_bytes = 4;
inline constexpr std::uint32_t inline_composite = 7;
}  // namespace element_size

// The upper half of a struct pointer, and of an inline-composite list's tag word.
constexpr std::uint32_t struct_sizes(StructSize size) {
  return std::uint32_t{size.data_words} | (std::uint32_t{size.pointers} << 16);
}

template <class View>
StructListBuilder<View> MessageBuilder::init_struct_list(PointerSlot slot, std::size_t count) {
  const std::uint64_t body = std::uint64_t{count} * View::size.words();
  if (count > max_list_count || body > max_list_count) {
    too_large_ = true;
    return {};
  }
  Placed placed = allocate_list(slot, element_size::inline_composite, body, body + 1, body + 1);
  // The tag word has the shape of a struct pointer whose offset field holds the element count.
  placed.words[0] = (Word{struct_sizes(View::size)} << 32) | (Word{count} << 2) | pointer_kind::structure;
  return {this, placed.segment, placed.words + 1, placed.index + 1, static_cast<std::uint32_t>(count)};
}

}  // namespace brelvane::wire

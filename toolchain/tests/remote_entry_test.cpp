/*
 * Encodes a small cache entry as one remote object and checks that decoding returns the same
 * files, or refuses the object with the expected reason. The damage table starts from a fresh,
 * valid object for each case, changes it and looks for the reason in the error. A change that
 * should get past the digest is followed by `reseal`, so that a later check has to catch it. The
 * remaining tests cover an object stored under another key and one too large to encode.
 */
#include "toolchain/remote_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "support/little_endian.hpp"
#include "support/testing/process.hpp"
#include "toolchain/kernel_cache.hpp"

namespace brelvane {
namespace {

using testing::bytes_of;

const std::string entry_key(64, 'a');
const std::string other_key(64, 'b');

EntryFiles fixture_files() {
  // The first two files are 13 bytes each, a length that the offset of kernel.o in the damage
  // table relies on. The third is a real object file, since decoding inspects it.
  return EntryFiles{bytes_of("graph program"), bytes_of("{\"kernel\": 1}"),
                    bytes_of(testing::read_file(TOOLCHAIN_FIXTURE_OBJECT))};
}

// The digest of an object recomputed after a change, so that only the change is wrong.
void reseal(std::vector<std::byte>& object) {
  Sha256 digest;
  // The digest covers everything but its own last 32 bytes, so the object must be at least that
  // long.
  digest.update(std::span(object).first(object.size() - 32));
  auto sealed = digest.finish();
  ASSERT_TRUE(sealed);
  std::copy(sealed->begin(), sealed->end(), object.end() - 32);
}

TEST(RemoteEntry, RoundTripsTheThreeFiles) {
  const EntryFiles files = fixture_files();
  auto object = encode_remote_entry(entry_key, files);
  ASSERT_TRUE(object) << object.error();
  // 100 bytes of header, the three files, then 32 bytes of digest.
  EXPECT_EQ(object->size(), 100 + files.graph_program.size() + files.metadata.size() + files.object.size() + 32);
  EXPECT_EQ(std::memcmp(object->data(), "BRVKENT\n", 8), 0);
  auto decoded = decode_remote_entry(*object, entry_key);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->graph_program, files.graph_program);
  EXPECT_EQ(decoded->metadata, files.metadata);
  EXPECT_EQ(decoded->object, files.object);
}

TEST(RemoteEntry, RefusesEveryDamagedObject) {
  struct Case {
    const char* what;
    // Changes the encoded object in place. The header and digest alone take 100 + 32 = 132 bytes,
    // so cutting an object to 131 makes it too short whatever its files are.
    std::function<void(std::vector<std::byte>&)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"one byte short", [](auto& o) { o.pop_back(); }, "file lengths do not add up"},
      {"one byte more", [](auto& o) { o.push_back(std::byte{0}); }, "file lengths do not add up"},
      {"a flipped bit", [](auto& o) { o[o.size() / 2] ^= std::byte{0x10}; }, "digest mismatch"},
      {"a flipped digest bit", [](auto& o) { o.back() ^= std::byte{1}; }, "digest mismatch"},
      {"no header", [](auto& o) { o.resize(131); }, "too short"},
      {"another magic", [](auto& o) { o[0] = std::byte{'X'}; }, "not a kernel cache entry"},
      {"format 2", [](auto& o) { store_le<std::uint32_t>(o.data() + 8, 2); }, "entry format 2 is not format 1"},
      {"lengths that wrap",
       [](auto& o) {
         store_le<std::uint64_t>(o.data() + 76, ~std::uint64_t{0});
         store_le<std::uint64_t>(o.data() + 84, load_le<std::uint64_t>(o.data() + 84) + 1);
         reseal(o);
       },
       "file lengths do not add up"},
      {"a kernel.o that is no object",
       [](auto& o) {
         // kernel.o starts at offset 126, after the 100-byte header and two files of 13 bytes;
         // changing the fixture texts would move it.
         o[100 + 13 + 13] = std::byte{0};  // the first byte of its ELF magic
         // Without a new digest the object would fail as a digest mismatch and never show that
         // kernel.o is inspected.
         reseal(o);
       },
       "kernel.o fails inspection"},
      {"over the limit", [](auto& o) { o.resize(remote_entry_limit + 1); }, "over the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = encode_remote_entry(entry_key, fixture_files());
    ASSERT_TRUE(object);
    c.damage(*object);
    auto decoded = decode_remote_entry(*object, entry_key);
    ASSERT_FALSE(decoded);
    // Looks for a part of the message, so that further detail around the reason does not matter.
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
}

TEST(RemoteEntry, RefusesAnotherKeysEntry) {
  // The object is whole and its digest matches, so the key in its header is the only thing wrong.
  auto object = encode_remote_entry(other_key, fixture_files());
  ASSERT_TRUE(object);
  auto decoded = decode_remote_entry(*object, entry_key);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "entry is for another key (" + other_key + ")");
}

TEST(RemoteEntry, AnEntryOverTheLimitIsNotEncoded) {
  EntryFiles files = fixture_files();
  // The metadata alone fills the limit of 64 << 20 = 67108864 bytes, so the header, the other
  // files and the digest push the object over it.
  files.metadata.resize(remote_entry_limit);
  auto object = encode_remote_entry(entry_key, files);
  ASSERT_FALSE(object);
  EXPECT_NE(object.error().find("over the limit of 67108864 bytes"), std::string::npos) << object.error();
}

}  // namespace
}  // namespace brelvane

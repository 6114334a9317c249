// The compiler's SHA-256 and base64: the digests of FIPS 180-4's examples and of messages whose
// padding falls on each side of a block's end, as other implementations give them.

#include "inspect/constant_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brelvane {
namespace {

std::string_view text_of(const std::array<char, 44>& text) { return {text.data(), text.size()}; }

TEST(ConstantDigest, KnownDigests) {
  const struct {
    std::string message;
    std::string_view digest;
  } cases[] = {
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE="},
      // The length fits after the one bit in the block (55), needs a block of its own (56, 63),
      // or follows a full block (64); a message of two blocks and of many.
      {std::string(55, 'a'), "n0OQ+NMMLdkuyfCVtl4rmumwqSWlJY4kHJ8ekQ9zQxg="},
      {std::string(56, 'a'), "s1Q5pKxvCUi21vnjxq8PX1kM4g8b3nCQ73lwaG7Gc4o="},
      {std::string(63, 'a'), "fT50oF19sVvOStnsBljqmOPwbu7PFrTG//LaRX3cLzQ="},
      {std::string(64, 'a'), "/+BU/nrgy23GXDr5th1SCfQ5hR20PQulmXM33xVGaOs="},
      {std::string(119, 'a'), "MeulHDE6XAgiat8Y1KNZz9/Y0ugWsT9K+VL36mWE3Ps="},
      {std::string(1000, 'a'), "Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM="},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(base64(sha256(c.message))), c.digest) << c.message.size();
  // As the compiler computes it for the page.
  static_assert(base64(sha256("abc"))[0] == 'u' && base64(sha256("abc"))[43] == '=');
}

}  // namespace
}  // namespace brelvane

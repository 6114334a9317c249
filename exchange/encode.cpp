#include "exchange/encode.hpp"

#include <fmt/format.h>

namespace brelvane {

std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", number_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", number_, max_count);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", operand_);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", number_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  return {};
}

}  // namespace brelvane

/*
 * Renders an encoder error as text naming the offending operand.
 */
#include "exchange/encode.hpp"

#include <fmt/format.h>

namespace brelvane {

std::string ExchangeError::message() const { return fmt::format("exchange schedule is not encodable: {}", operand_); }

}  // namespace brelvane

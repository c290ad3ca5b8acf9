// SHA-256 of a byte string, as lowercase hex (the form sha256sum prints).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zembrel::cli::test {

std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace zembrel::cli::test

// The salvage reading's fuzz target, for the tests that drive it without
// libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace salvagefuzz {

// Reads the input (a flag and count byte, then each extent as a 32-bit
// little-endian length and its bytes, the last without one) as the fuzz
// target does and tells what is wrong afterwards; "" when nothing is.
std::string salvage_problem(const uint8_t* data, size_t size);

}  // namespace salvagefuzz

#pragma once
// Standard base64 (RFC 4648, with padding), as the DevTools protocol carries bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace compat::browser {

std::string Base64Encode(const uint8_t* data, size_t size);
// False on any character outside the alphabet or a bad length or padding.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace compat::browser

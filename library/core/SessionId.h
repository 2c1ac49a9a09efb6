#pragma once
// The process-wide session identifier sent with every request.

#include <string>

namespace Rovanel {

std::string GetSessionId();
void SetSessionId(const std::string& id);

}  // namespace Rovanel

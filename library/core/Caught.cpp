#include "core/Caught.h"

#include <exception>
#include <new>
#include <string>

namespace Rovanel {

void LogCaught(const char* category, Logger::LoggerLevel level) noexcept {
  const char* what = "an exception of an unknown kind";
  try {
    if (std::exception_ptr caught = std::current_exception()) std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Not a standard exception: it has no text to give.
  }
  try {
    Logger::Log(category, ("Stopped by an exception: " + std::string(what)).c_str(), level);
  } catch (...) {
    // No memory for the line: the short form has none to take.
    Logger::Log(category, "Stopped by an exception", level);
  }
}

}  // namespace Rovanel

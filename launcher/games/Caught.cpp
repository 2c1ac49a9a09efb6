/*
 * Rethrows the exception in flight to learn its type, picks a text for it and logs that as a
 * warning; with no exception in flight the unknown-kind text stays.
 */
#include "games/Caught.h"

#include <exception>
#include <new>
#include <string>

#include "Logger.h"

void LogCaught(const char* category) noexcept {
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
    Rovanel::Logger::Log(category, ("Stopped by an exception: " + std::string(what)).c_str(),
                         Rovanel::Logger::Warning);
  } catch (...) {
    // Building the longer message may itself run out of memory, so this one is a plain literal.
    Rovanel::Logger::Log(category, "Stopped by an exception", Rovanel::Logger::Warning);
  }
}

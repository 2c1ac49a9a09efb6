#include "os/FailureLog.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace compat {
namespace {

std::atomic<FailureLogFunction> gLog{nullptr};

}  // namespace

void SetFailureLog(FailureLogFunction log) { gLog.store(log); }

void LogFailure(std::string_view what, std::exception_ptr caught) noexcept {
  try {
    std::string text(what);
    if (caught) {
      try {
        std::rethrow_exception(caught);
      } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
      } catch (...) {
        // Not a standard exception: the line has no text of it.
      }
    }
    if (FailureLogFunction log = gLog.load()) {
      log(text.c_str());
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  } catch (...) {
    // Out of memory while saying so: the short form still goes out.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  }
}

}  // namespace compat

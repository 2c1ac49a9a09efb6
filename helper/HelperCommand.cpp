/*
 * Splits a command by a small form table: FormOf gives one letter for each argument of the
 * keyword, and ParseHelperCommand walks the text along those letters. Each argument takes exactly
 * one blank before it. The result is built in a local and moved to out only at the end, so a
 * refused text leaves out as it was.
 */
#include "HelperCommand.h"

#include <cstring>

namespace {

// 'q' a quoted argument, 'b' a bare one, 'r' the rest of the text.
const char* FormOf(const std::string& keyword) {
  static const struct {
    const char* keyword;
    const char* form;
  } kForms[] = {
      {"-install", "qbqqqq"}, {"-uninstall", "q"}, {"-addfwprog", "qq"}, {"-remfwprog", "qq"},
      {"-runprog", "qqqr"},    {"-importreg", "qb"}, {"-kill", ""},
  };
  for (const auto& form : kForms) {
    if (keyword == form.keyword) return form.form;
  }
  return nullptr;
}

}  // namespace

bool ParseHelperCommand(const std::string& text, HelperCommand& out) {
  size_t blank = text.find(' ');
  HelperCommand command;
  command.keyword = text.substr(0, blank);
  const char* form = FormOf(command.keyword);
  if (form == nullptr) return false;
  size_t at = blank == std::string::npos ? text.size() : blank;
  for (const char* kind = form; *kind != '\0'; ++kind) {
    if (at >= text.size() || text[at] != ' ') return false;
    ++at;
    if (*kind == 'r') {
      command.arguments.push_back(text.substr(at));
      at = text.size();
    } else if (*kind == 'q') {
      if (at >= text.size() || text[at] != '"') return false;
      size_t close = text.find('"', at + 1);
      if (close == std::string::npos) return false;
      command.arguments.push_back(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      if (end == at) return false;
      command.arguments.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  // Text left after the last argument is refused: "-kill now" has an empty form, so at stays at 5
  // of 9.
  if (at != text.size()) return false;
  out = std::move(command);
  return true;
}

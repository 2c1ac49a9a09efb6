#pragma once
// The bridge's value rules, shared by both hosts: what a page argument becomes
// on its way in, and what a reply value becomes on its way out to the page.

#include "browser/Value.h"

namespace compat::browser {

// One page argument: strings, numbers and booleans stay; a list keeps only
// such elements (others leave a null gap, trailing ones go); a dictionary keeps
// only keys with such values; anything else becomes null.
Value PageArgumentValue(const Value& argument);

// A reply value as the page receives it: dictionaries lose their null and
// binary entries at every depth, lists show binary entries as null.
Value PageReplyValue(const Value& reply);

}  // namespace compat::browser

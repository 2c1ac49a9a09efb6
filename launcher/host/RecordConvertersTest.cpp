// The records as the page receives them, as golden JSON.

#include "host/RecordConverters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "browser/Json.h"

using compat::browser::ListValue;
using compat::browser::Value;
using compat::browser::WriteJson;

namespace {

// Takes dictionaries and lists alike, by value, so that the argument can be moved into the Value
// that is written.
template <typename T>
std::string Json(T value) {
  return WriteJson(Value(std::move(value)));
}

TEST(RecordConverters, BranchDictionaries) {
  // An untouched record pins the defaults: both "available" and "download_enabled" start as true.
  Rovanel::BranchSpecification empty;
  EXPECT_EQ(Json(BranchSpecificationToDictionary(empty)),
            R"({"id":"0","active_build_id":"0","current_build_id":"0","product_id":"0","preload_build_id":"0",)"
            R"("name":"","preload_live_time":"","delta_encoding_type":0,"type":0,"available":true,)"
            R"("preload":false,"download_enabled":true})");

  Rovanel::BranchSpecification branch;
  // The largest 64-bit value, which would show as -1 if it were converted as signed.
  branch.id = 18446744073709551615u;
  branch.build = 12;
  branch.current_build_id = 11;
  branch.project = 7;
  branch.preload_product_id = 13;
  std::memset(branch.name, 'n', sizeof(branch.name));  // no terminator: the field's end stops it
  std::strcpy(branch.preload_live_time, "2026-12-24T00:00:00Z");
  branch.diff_type = 2;
  branch.branch_type = 3;
  branch.available = false;
  branch.preload = true;
  branch.download_enabled = false;
  // The 260 letters are the whole name field: reading must stop at its end and not run on into the
  // next field.
  EXPECT_EQ(Json(BranchSpecificationToDictionary(branch)),
            R"({"id":"18446744073709551615","active_build_id":"12","current_build_id":"11","product_id":"7",)"
            R"("preload_build_id":"13","name":")" + std::string(260, 'n') +
                R"(","preload_live_time":"2026-12-24T00:00:00Z","delta_encoding_type":2,"type":3,)"
                R"("available":false,"preload":true,"download_enabled":false})");

  EXPECT_EQ(Json(BranchListToList(nullptr, 0)), "[]");
  Rovanel::BranchSpecification two[2];
  two[1].id = 5;
  ListValue list = BranchListToList(two, 2);
  // Stops the test before the next line follows a pointer to an entry that may not be there.
  ASSERT_EQ(list.GetSize(), 2u);
  EXPECT_EQ(list.GetDictionary(1)->GetString("id"), "5");
}

TEST(RecordConverters, AccountDocumentAndCachedStrings) {
  Rovanel::UserAccount account;
  std::strcpy(account.id, "acc-1");
  // The quotes must come out escaped in the JSON.
  std::strcpy(account.username, "Player \"One\"");
  std::strcpy(account.email_address, "p@example.com");
  std::strcpy(account.avatar, "https://cdn.test/a.png");
  EXPECT_EQ(Json(UserAccountToDictionary(account)),
            R"({"account_id":"acc-1","username":"Player \"One\"","email":"p@example.com",)"
            R"("avatar":"https://cdn.test/a.png"})");

  // The id is 2^53 + 1. As a double it would round to 9007199254740992, so the last digit proves
  // that it travels as text.
  LegalDocumentView document{"eula", "End User Licence", 9007199254740993u, "https://legal.test/eula"};
  EXPECT_EQ(Json(LegalDocumentToDictionary(&document)),
            R"({"doctype":"eula","full_name":"End User Licence","id":"9007199254740993","url":"https://legal.test/eula"})");
  EXPECT_EQ(Json(LegalDocumentToDictionary(nullptr)), "{}");

  // The entries are given as "b", "a" and come out sorted, because std::map orders its keys. The
  // line break is written as an escape.
  EXPECT_EQ(Json(CachedStringsToDictionary({{"b", "2"}, {"a", "x\ny"}})), R"({"a":"x\ny","b":"2"})");
}

TEST(RecordConverters, CopyListValueLeavesNullEntriesToTheDestination) {
  ListValue source;
  source.SetInt(0, 5);
  source.SetNull(1);
  source.SetString(2, "x");
  // Index 1 is skipped, and setting index 2 then fills the gap with null, so a fresh list looks
  // like the source.
  ListValue fresh;
  CopyListValue(fresh, source);
  EXPECT_EQ(Json(fresh), R"([5,null,"x"])");
  ListValue used;
  // Setting index 1 first makes the list [null,true]. The copy replaces index 0, leaves true where
  // the source has null, and appends "x".
  used.SetBool(1, true);
  CopyListValue(used, source);
  EXPECT_EQ(Json(used), R"([5,true,"x"])");
  ListValue nested;
  // The inner list is copied as one entry, so its own null survives: skipping applies to the top
  // level only.
  nested.SetList(0, source);
  nested.SetNull(1);  // a trailing null is not copied at all
  ListValue copy;
  CopyListValue(copy, nested);
  EXPECT_EQ(Json(copy), R"([[5,null,"x"]])");
}

}  // namespace

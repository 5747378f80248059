// Where the host check finds the host's callback in the first argument of
// Load: at the ABI's offset, or at the other ABI's offset when only that one
// points into code.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hostcheck/callback_offset.h"

namespace nk {
namespace hostcheck {
namespace {

int32_t Answer(const HostRequest*, HostResult*) {
  return 0;
}

const void* CodeOf(HostCallback callback) {
  const void* address = nullptr;
  std::memcpy(&address, &callback, sizeof address);
  return address;
}

TEST(CallbackOffsetTest, TheCallbackIsTakenWhereTheAbiPutsItUnlessOnlyTheOtherPlaceHoldsCode) {
  const size_t right = offsetof(HostLoadArgs, callback);
  const size_t other = OtherAbiCallbackOffset();
  HostCallback callback = &Answer;
  struct Case {
    const char* name;
    size_t at;       // where the host writes the callback
    bool isCode;     // whether the check's probe knows the callback as code
    size_t foundAt;  // where the check takes it from
    bool misplaced;
  } cases[] = {
      {"at the ABI's offset", right, true, right, false},
      // A callback made at run time (a closure of a scripting language) lies
      // in no loaded object: it is still taken from the ABI's offset.
      {"at the ABI's offset, in no loaded object", right, false, right, false},
      {"at the other ABI's offset", other, true, other, other != right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char args[sizeof(HostLoadArgs) + 8] = {};
    std::memcpy(args + c.at, &callback, sizeof callback);
    std::set<const void*> code;
    if (c.isCode) code.insert(CodeOf(callback));
    CallbackPlace place =
        FindCallback(args, [&](const void* address) { return code.count(address) != 0; });
    EXPECT_EQ(place.offset, c.foundAt);
    EXPECT_EQ(place.misplaced, c.misplaced);
    if (c.isCode) {
      EXPECT_EQ(CodeOf(place.callback), CodeOf(callback));
    }
  }
}

TEST(CallbackOffsetTest, DladdrKnowsTheCodeOfThisProgramAndNotAStackAddress) {
  int local = 0;
  EXPECT_TRUE(InLoadedObject(CodeOf(&Answer)));
  EXPECT_FALSE(InLoadedObject(&local));
  EXPECT_FALSE(InLoadedObject(nullptr));
}

}  // namespace
}  // namespace hostcheck
}  // namespace nk

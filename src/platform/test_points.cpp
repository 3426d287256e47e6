/*
 * Hands each point's name to one process-wide hook, when one is set.
 */
#include "platform/test_points.h"

namespace {
TestPointHook g_hook = nullptr;
}  // namespace

void TestPoint(const char* point) {
  if (g_hook != nullptr) g_hook(point);
}

void SetTestPointHookForTesting(TestPointHook hook) { g_hook = hook; }

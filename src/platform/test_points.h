// Named points in the steps that change a base, where tests can step in: to
// kill the process there (crash tests), or to play another program that
// changes the base at the worst moment. Without a hook they cost a test of a
// null pointer.
#ifndef PLATFORM_TEST_POINTS_H_
#define PLATFORM_TEST_POINTS_H_

typedef void (*TestPointHook)(const char* point);

// Called by the code at each point.
void TestPoint(const char* point);

// Null removes the hook.
void SetTestPointHookForTesting(TestPointHook hook);

#endif  // PLATFORM_TEST_POINTS_H_

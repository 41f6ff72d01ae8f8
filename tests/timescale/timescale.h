#pragma once

// The bound of a test's wait for something that should happen, in milliseconds: `ms` as
// written for an ordinary build, times the VX_TEST_TIME_SCALE that the test environment sets
// (cmake/VxTest.cmake sets it above 1 for ThreadSanitizer, which runs everything several times
// slower). Not for timings a test asserts (an answer sooner than a timer, a state that still
// holds a while later): those stay as written.
int scaledBoundMs(int ms);

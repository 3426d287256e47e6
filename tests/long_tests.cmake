# Read by ctest after the list of the tests of drav_tests. These take seconds
# where the others take milliseconds, much of it waiting (a lock held for its
# whole wait, runs killed at random moments, a sweep over every file call):
# ctest starts them first, so that the short ones run beside them rather than
# leave one core idle at the end. A build that ran its tests before has their
# timings and goes by those; a fresh one has only these costs.
foreach(test IN LISTS drav_tests_TESTS)
  if(test MATCHES "^(LiveSystemE2e\\.RunsKilled|JamLiveE2e\\.PacksKilled)")
    set_tests_properties(${test} PROPERTIES COST 100)
  elseif(test MATCHES "^(LiveSystemE2e|JamLiveE2e|FaultSweep|DamagedBase|PackCrashTest|SquishWriterTest|BaseFilesTest)\\.")
    set_tests_properties(${test} PROPERTIES COST 10)
  elseif(test MATCHES "^(LinkPass\\.MatchesTheNestedLoops|SquishArea\\.LargeBase|CompactorTest\\.Many)")
    set_tests_properties(${test} PROPERTIES COST 5)
  endif()
endforeach()

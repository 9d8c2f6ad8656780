# Each test program runs whole, in one process, in a shuffled order (the seed
# is printed): faults that one test leaves for another only show that way.
# Run single tests with the program's own --gtest_filter.
function(orvo_openni_test_program target label)
  add_test(NAME ${target} COMMAND $<TARGET_FILE:${target}> --gtest_shuffle --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES LABELS ${label})
endfunction()

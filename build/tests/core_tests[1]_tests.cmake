add_test([=[Smoke.StatusRoundTrip]=]  /work/main/build/tests/core_tests [==[--gtest_filter=Smoke.StatusRoundTrip]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Smoke.StatusRoundTrip]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/tests SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
set(  core_tests_TESTS Smoke.StatusRoundTrip)

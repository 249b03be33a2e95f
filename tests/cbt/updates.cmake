# The update steps' tests, added to cbt_test by tests/cbt/CMakeLists.txt.
set(CBT_UPDATE_TESTS
  update_errors_test.cpp
  update_layout_test.cpp
  update_random_test.cpp
  update_storage_test.cpp
)

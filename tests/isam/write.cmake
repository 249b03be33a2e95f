set(ISAM_WRITE_TESTS
  write_create_test.cpp
)

set(ISAM_WRITE_TESTS
  write_create_test.cpp
  write_records_test.cpp
  write_damage_test.cpp
  write_copy_test.cpp
  write_random_test.cpp
)
